import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import type { Atom, PositionMap } from '../data/types'
import { makeAtom } from '../testing/records'
import { atomChanged, HistoryEntry, positionChanged, trackPositions, useHistoryStore } from './history'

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

  it('a step copies only the atoms changed since the last push; the others keep the copies they had', () => {
    const h = useHistoryStore()
    const atoms = Array.from({ length: 300 }, (_, i) => makeAtom({ session_id: 's', title: `a${i}` }))
    const positions: PositionMap = { [atoms[0]!.id]: { x: 1, y: 1 } }
    h.push(atoms, positions)
    atoms[3]!.title = 'changed'
    atomChanged(atoms[3]!)
    // A position record changed in place is copied again, whatever its identity.
    positions[atoms[0]!.id]!.x = 5
    h.push(atoms, positions)
    expect(h._stack.map((s) => s.positions[atoms[0]!.id])).toEqual([
      { x: 1, y: 1 },
      { x: 5, y: 1 },
    ])
    const [before, after] = h._stack.map((s) => s.atoms)
    after!.forEach((copy, i) => (i === 3 ? expect(copy).not.toBe(before![i]) : expect(copy).toBe(before![i])))
    expect([before![3]!.title, after![3]!.title]).toEqual(['a3', 'changed'])
    // Shared, so they must not be changed by anyone, and they are not the live records.
    expect(after!.every((copy, i) => Object.isFrozen(copy) && copy !== atoms[i])).toBe(true)
  })

  it('fifty steps of one change each hold one copy per content and share the unchanged chunks', () => {
    const h = useHistoryStore()
    const atoms = Array.from({ length: 2000 }, () => makeAtom({ session_id: 's' }))
    const positions: PositionMap = Object.fromEntries(atoms.map((a, i) => [a.id, { x: i, y: 0 }]))
    for (let step = 0; step < 50; step++) {
      const atom = atoms[step * 37]!
      atom.body = `step ${step}`
      atomChanged(atom)
      positions[atoms[step * 40]!.id] = { x: -step, y: 1 }
      h.push(atoms, positions)
    }
    const entries = h._stack as HistoryEntry[]
    const copies = new Set(entries.flatMap((e) => e.atoms))
    expect(copies.size).toBe(2000 + 49)
    const chunks = entries.map((e) => e.atomChunks)
    const distinct = new Set(chunks.flat())
    // Each step brings at most one chunk of its own beside the first step's.
    expect(distinct.size).toBeLessThanOrEqual(chunks[0]!.length + 49)
    const positionChunks = new Set(entries.flatMap((e) => e.positionChunks))
    expect(positionChunks.size).toBeLessThanOrEqual(entries[0]!.positionChunks.length + 49)
    // What each step holds is still the whole state at its push.
    expect(entries[10]!.atoms[370]!.body).toBe('step 10')
    expect(entries[9]!.atoms[370]!.body).toBe('')
    expect(entries[9]!.positions[atoms[400]!.id]).toEqual({ x: 400, y: 0 })
    expect(entries[10]!.positions[atoms[400]!.id]).toEqual({ x: -10, y: 1 })
  })

  it('over a tracked map a step holds each reported change: moved, deleted, added again, added new', () => {
    const h = useHistoryStore()
    const atoms = Array.from({ length: 1000 }, () => makeAtom({ session_id: 's' }))
    const positions: PositionMap = Object.fromEntries(atoms.map((a, i) => [a.id, { x: i, y: 0 }]))
    trackPositions(positions)
    const expected: PositionMap[] = []
    const push = () => {
      h.push(atoms, positions)
      expected.push(JSON.parse(JSON.stringify(positions)))
    }
    const change = (id: string, p: { x: number; y: number } | null) => {
      if (p) positions[id] = p
      else delete positions[id]
      positionChanged(positions, id)
    }
    const [a, b, c] = [atoms[10]!.id, atoms[500]!.id, atoms[990]!.id]
    push()
    change(a, { x: -1, y: -1 })
    push()
    change(b, null)
    push()
    change(b, { x: 5, y: 5 })
    change(a, { x: -1, y: -1 })
    push()
    change('new', { x: 9, y: 9 })
    change(c, { x: 0, y: 1 })
    push()
    // An atom's change does not make its position look changed, nor the other way round.
    atoms[3]!.title = 'changed'
    atomChanged(atoms[3]!)
    push()
    const entries = h._stack as HistoryEntry[]
    expect(entries.map((e) => e.positions)).toEqual(expected)
    expect(entries[5]!.atoms[3]!.title).toBe('changed')
    // A move is one chunk of its own; the others stay the previous step's.
    const fresh = entries[1]!.positionChunks.filter((chunk) => !entries[0]!.positionChunks.includes(chunk))
    expect(fresh).toHaveLength(1)
    expect(entries[5]!.positionChunks.every((chunk, i) => chunk === entries[4]!.positionChunks[i])).toBe(true)
  })

  it('an insert or a delete in the middle of the list leaves the chunks away from it shared', () => {
    const h = useHistoryStore()
    const atoms = Array.from({ length: 3000 }, () => makeAtom({ session_id: 's' }))
    h.push(atoms, {})
    atoms.splice(1500, 1, makeAtom({ session_id: 's' }), makeAtom({ session_id: 's' }))
    h.push(atoms, {})
    const [first, second] = h._stack as HistoryEntry[]
    const old = new Set(first!.atomChunks)
    expect(second!.atomChunks.filter((c) => !old.has(c)).length).toBeLessThanOrEqual(2)
    expect(second!.atoms.map((a) => a.id)).toEqual(atoms.map((a) => a.id))
  })
})
