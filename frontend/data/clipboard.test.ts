import { describe, expect, it } from 'vitest'
import { subtreeFamily as family } from '../testing/fixtures'
import { makeAtom } from '../testing/records'
import { buildFromEntry, childPastePoint, copySubtree } from './clipboard'
import type { PositionMap } from './types'

describe('copySubtree', () => {
  it('copies breadth-first with parent indexes, relative depths and offsets', () => {
    const entry = copySubtree(...family(), 'R', 1234)!
    expect(entry.rootTitle).toBe('Root')
    expect(entry.timestamp).toBe(1234)
    expect(entry.atoms.map((a) => [a.parentIndex, a.depth, a.relX, a.relY])).toEqual([
      [null, 0, 0, 0],
      [0, 1, -100, 130],
      [0, 1, 210, 130],
      [1, 2, -105, 260],
      // G2 has no position: it counts as (0, 0).
      [2, 2, -100, -50],
    ])
    expect(Object.keys(entry.atoms[2]!)).toEqual([
      'title',
      'body',
      'raw_content',
      'children_parsed',
      'noise',
      'relevant',
      'unstructured',
      'depth',
      'parentIndex',
      'relX',
      'relY',
    ])
    expect(entry.atoms[2]).toMatchObject({ body: 'b2', raw_content: 'raw2' })
  })

  it('gives null for an unknown atom and stops at a parent cycle', () => {
    const atoms = [
      makeAtom({ id: 'A', session_id: 's', parent_id: 'B' }),
      makeAtom({ id: 'B', session_id: 's', parent_id: 'A' }),
    ]
    expect(copySubtree(atoms, {}, 'missing')).toBeNull()
    expect(copySubtree(atoms, {}, 'A')!.atoms.map((a) => a.parentIndex)).toEqual([null, 0])
  })
})

describe('buildFromEntry', () => {
  it('builds an independent tree without colour, marks kept, timestamps in breadth-first order', () => {
    const entry = copySubtree(...family(), 'R')!
    const before = Date.now()
    const first = buildFromEntry(entry, 'target', { x: 1000, y: -20 }, null, 0)
    const second = buildFromEntry(entry, 'target', { x: 0, y: 0 }, null, 0)
    expect(first.map((a) => [a.x, a.y])).toEqual([
      [1000, -20],
      [900, 110],
      [1210, 110],
      [895, 240],
      [900, -70],
    ])
    expect(first.map((a) => a.parent_id)).toEqual([null, first[0]!.id, first[0]!.id, first[1]!.id, first[2]!.id])
    expect(first.map((a) => a.depth)).toEqual([0, 1, 1, 2, 2])
    expect(first.every((a) => a.session_id === 'target' && a.color === undefined)).toBe(true)
    expect(first[0]!.relevant).toBe(true)
    expect(first[1]).toMatchObject({ unstructured: true, noise: true })
    expect('relevant' in first[2]!).toBe(false)
    expect(first[3]!.children_parsed).toBe(true)
    const t = first[0]!.timestamp
    expect(t).toBeGreaterThanOrEqual(before)
    expect(first.map((a) => a.timestamp - t)).toEqual([0, 1, 2, 3, 4])
    const ids = new Set([...first, ...second].map((a) => a.id))
    expect(ids.size).toBe(10)
    expect([...ids].some((id) => ['R', 'C1', 'C2', 'G1', 'G2'].includes(id))).toBe(false)
  })

  it('puts a pasted child tree under the parent at the parent depth + 1', () => {
    const entry = copySubtree(...family(), 'C1')!
    const pasted = buildFromEntry(entry, 's', { x: 5, y: 6 }, 'P', 4)
    expect(pasted.map((a) => [a.parent_id, a.depth, a.x, a.y])).toEqual([
      ['P', 4, 5, 6],
      [pasted[0]!.id, 5, 0, 136],
    ])
  })
})

describe('childPastePoint', () => {
  it.each([
    ['without children: straight below the parent', [], 400],
    ['right of the right-most child', [900, 200], 1210],
    ['a child without a position counts as the parent x', [undefined, 300], 710],
    ['children all left of the parent', [-500, -900], -190],
  ])('%s', (_, kids: (number | undefined)[], x) => {
    const positions: PositionMap = { P: { x: 400, y: 200 } }
    const children = kids.map((kx, i) => {
      if (kx !== undefined) positions[`K${i}`] = { x: kx, y: 0 }
      return makeAtom({ id: `K${i}`, session_id: 's', parent_id: 'P' })
    })
    const atoms = [makeAtom({ id: 'P', session_id: 's' }), ...children]
    expect(childPastePoint(atoms, positions, 'P')).toEqual({ x, y: 330 })
  })

  it('uses (0, 0) for a parent without a position', () => {
    expect(childPastePoint([makeAtom({ id: 'P', session_id: 's' })], {}, 'P')).toEqual({ x: 0, y: 130 })
  })
})
