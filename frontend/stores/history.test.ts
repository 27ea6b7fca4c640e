import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import type { Atom, PositionMap } from '../data/types'
import { makeAtom } from '../testing/records'
import { useHistoryStore } from './history'

beforeEach(() => setActivePinia(createPinia()))

// A snapshot whose one atom's title tells which push made it.
const state = (n: number): [Atom[], PositionMap] => [
  [makeAtom({ session_id: 's', title: `t${n}` })],
  { a: { x: n, y: -n } },
]
const title = (snapshot: { atoms: Atom[] } | null) => snapshot?.atoms[0]?.title

describe('history store', () => {
  it('cannot undo with one entry', () => {
    const h = useHistoryStore()
    expect(h.travel(-1)).toBeNull()
    h.push(...state(0))
    expect([h.canUndo, h.canRedo, h._cursor]).toEqual([false, false, 0])
    expect(h.travel(-1)).toBeNull()
    expect(h.travel(1)).toBeNull()
    expect(h._cursor).toBe(0)
  })

  it('keeps the newest 50 of 51 pushes; 49 undos reach the oldest kept, a 50th returns null', () => {
    const h = useHistoryStore()
    for (let i = 1; i <= 51; i++) h.push(...state(i))
    expect(h._stack).toHaveLength(50)
    expect(title(h._stack[0]!)).toBe('t2')
    let last = null
    for (let i = 0; i < 49; i++) last = h.travel(-1)
    expect(title(last)).toBe('t2')
    expect(h.canUndo).toBe(false)
    expect(h.travel(-1)).toBeNull()
    expect(h._cursor).toBe(0)
  })

  it('a push after two undos discards the redo tail', () => {
    const h = useHistoryStore()
    for (let i = 1; i <= 4; i++) h.push(...state(i))
    expect(title(h.travel(-1))).toBe('t3')
    expect(title(h.travel(-1))).toBe('t2')
    expect(h.canRedo).toBe(true)
    expect(title(h.travel(1))).toBe('t3')
    h.travel(-1)
    h.push(...state(9))
    expect(h._stack.map(title)).toEqual(['t1', 't2', 't9'])
    expect([h.canUndo, h.canRedo]).toEqual([true, false])
    expect(h.travel(1)).toBeNull()
    expect(h._cursor).toBe(2)
  })

  it('snapshots are copies: later changes to live atoms and positions do not reach them', () => {
    const h = useHistoryStore()
    const [atoms, positions] = state(1)
    h.push(atoms, positions)
    atoms[0]!.title = 'changed'
    atoms.push(makeAtom({ session_id: 's' }))
    positions.a!.x = 999
    positions.b = { x: 1, y: 1 }
    const stored = h._stack[0]!
    expect(stored.atoms).toHaveLength(1)
    expect(title(stored)).toBe('t1')
    expect(stored.positions).toEqual({ a: { x: 1, y: -1 } })
  })
})
