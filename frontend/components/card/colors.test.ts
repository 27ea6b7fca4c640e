import { describe, expect, it } from 'vitest'
import { makeAtom } from '../../testing/records'
import { colorChannels, fadedShade, propagatedColors } from './colors'

describe('colorChannels', () => {
  it.each([
    ['#2b7fd4', [43, 127, 212]],
    ['#FFFFFF', [255, 255, 255]],
    ['rgba(43,127,212,0.72)', [43, 127, 212]],
    ['rgb(1, 2,  3)', [1, 2, 3]],
    ['shade rgba(10,20,30,0.5) and rgb(1,2,3)', [10, 20, 30]],
    ['#abc', null],
    ['#zzzzzz', null],
    ['rgb( 1,2,3)', null],
    ['rgb(1 ,2,3)', null],
    ['hsl(10, 20%, 30%)', null],
    ['red', null],
  ])('%j gives %j', (color, expected) => {
    expect(colorChannels(color)).toEqual(expected)
  })
})

describe('fading', () => {
  it.each([
    [1, '0.72'],
    [2, '0.52'],
    [3, '0.37'],
    [4, '0.27'],
    [5, '0.19'],
    [6, '0.14'],
    [7, '0.12'],
    [20, '0.12'],
  ])('level %i has alpha %s', (level, alpha) => {
    expect(fadedShade([43, 127, 212], level)).toBe(`rgba(43,127,212,${alpha})`)
  })

  it('walks depth first in list order and takes each atom once when parent links loop', () => {
    const atom = (id: string, parent: string | null) => makeAtom({ id, parent_id: parent, session_id: 's' })
    const atoms = [atom('C2', 'R'), atom('R', 'G1'), atom('C1', 'R'), atom('G1', 'C1'), atom('G2', 'C2')]
    expect(propagatedColors(atoms, 'R', 'rgba(43,127,212,0.72)')).toEqual([
      { id: 'C2', color: 'rgba(43,127,212,0.72)' },
      { id: 'G2', color: 'rgba(43,127,212,0.52)' },
      { id: 'C1', color: 'rgba(43,127,212,0.72)' },
      { id: 'G1', color: 'rgba(43,127,212,0.52)' },
    ])
    expect(propagatedColors(atoms, 'C2', 'not a colour')).toEqual([{ id: 'G2', color: null }])
  })
})
