import { describe, expect, it } from 'vitest'
import { makeAtom } from '../../testing/records'
import { cardTowards, focusHeir, type Direction } from './card-keys'

// A parent with two children in a column below it, a neighbour root to the right
// and one card far down-right.
const positions = {
  root: { x: 0, y: 0 },
  c1: { x: 0, y: 130 },
  c2: { x: 0, y: 260 },
  side: { x: 310, y: 0 },
  far: { x: 620, y: 400 },
}
const ids = Object.keys(positions)

describe('cardTowards', () => {
  it.each<[string, Direction, string | null]>([
    ['root', 'down', 'c1'],
    ['c1', 'down', 'c2'],
    ['c2', 'up', 'c1'],
    ['root', 'right', 'side'],
    ['side', 'left', 'root'],
    // Within 45° of the direction first, though further.
    ['side', 'down', 'far'],
    ['c2', 'right', 'side'],
    ['far', 'left', 'c2'],
    ['root', 'up', null],
    ['root', 'left', null],
  ])('from %s going %s: %s', (from, direction, expected) => {
    expect(cardTowards(from, direction, ids, positions)).toBe(expected)
  })

  it('prefers the card in line to a nearer one aside', () => {
    const p = { a: { x: 0, y: 0 }, inLine: { x: 0, y: 400 }, aside: { x: 300, y: 150 } }
    expect(cardTowards('a', 'down', Object.keys(p), p)).toBe('inLine')
  })
})

describe('focusHeir', () => {
  const before = [
    makeAtom({ id: 'root', parent_id: null, session_id: 's' }),
    makeAtom({ id: 'mid', parent_id: 'root', session_id: 's' }),
    makeAtom({ id: 'leaf', parent_id: 'mid', session_id: 's' }),
    makeAtom({ id: 'other', parent_id: null, session_id: 's' }),
  ]
  const p = { root: { x: 0, y: 0 }, mid: { x: 0, y: 130 }, leaf: { x: 0, y: 260 }, other: { x: 900, y: 260 } }

  it('hands the focus to the parent, or the nearest ancestor still shown', () => {
    expect(focusHeir('leaf', before, ['root', 'mid', 'other'], p, p.leaf)).toBe('mid')
    expect(focusHeir('leaf', before, ['root', 'other'], p, p.leaf)).toBe('root')
  })

  it('without an ancestor shown, to the card nearest where it stood; with none left, to nothing', () => {
    expect(focusHeir('root', before, ['other'], p, p.root)).toBe('other')
    expect(focusHeir('root', before, [], p, p.root)).toBeNull()
  })
})
