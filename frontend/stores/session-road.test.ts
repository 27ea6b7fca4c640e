// Opening a session over the real stores and the real SQLite adapter: what
// memory holds once it is open, when the person acts while it is being read.

import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import * as db from '../data/db'
import type { Atom } from '../data/types'
import { useTestDatabase } from '../testing/database'
import { makeAtom, makeSession } from '../testing/records'
import { useAtomsStore } from './atoms'
import { openSession, removeSession } from './session-road'
import { useSessionsStore } from './sessions'
import { useSkiaStore } from './skia'

useTestDatabase()
beforeEach(() => setActivePinia(createPinia()))

/** A stored session of n atoms, each placed, two of them linked; the sessions store lists it. */
async function storedSession(title: string, n: number): Promise<{ id: string; atoms: Atom[] }> {
  const session = makeSession({ title })
  await db.saveSession(session)
  const atoms = Array.from({ length: n }, (_, i) =>
    makeAtom({ session_id: session.id, parent_id: null, x: 10 * i, y: 5 * i, title: `${title} ${i}` }),
  )
  await db.saveAtoms(atoms)
  await db.saveSkiaLink({
    id: `${session.id}-link`,
    from_id: atoms[0]!.id,
    to_id: atoms[1]!.id,
    session_id: session.id,
  })
  useSessionsStore().sessions.push(session)
  return { id: session.id, atoms }
}

const inMemory = (sessionId: string) =>
  useAtomsStore()
    .atoms.filter((a) => a.session_id === sessionId)
    .map((a) => a.id)

describe('opening a session', () => {
  it('brings a session of several pages into memory as it is stored: every atom in order, positions, links', async () => {
    const { id, atoms } = await storedSession('Big', 2 * db.atomPageSize + 7)
    await openSession(id)
    const store = useAtomsStore()
    expect(useSessionsStore().activeSessionId).toBe(id)
    expect(inMemory(id)).toEqual(atoms.map((a) => a.id))
    expect(atoms.every((a) => store.positions[a.id]?.x === a.x && store.positions[a.id]?.y === a.y)).toBe(true)
    expect(useSkiaStore().sessionLinks.map((l) => l.id)).toEqual([`${id}-link`])
  })

  it('shows the session opened last when another is opened during the first, with its atoms alone', async () => {
    const first = await storedSession('First', 3 * db.atomPageSize)
    const second = await storedSession('Second', 5)
    const opening = openSession(first.id)
    await openSession(second.id)
    await opening
    expect(useSessionsStore().activeSessionId).toBe(second.id)
    expect(inMemory(second.id)).toEqual(second.atoms.map((a) => a.id))
    // The first opening stopped at its next page and changed nothing.
    expect(inMemory(first.id)).toEqual([])
  })

  it('keeps what the person does while a session is read', async () => {
    const { id, atoms } = await storedSession('Open', db.atomPageSize + 3)
    const store = useAtomsStore()

    // The session is not in memory yet: a card made in it meanwhile stays.
    const opening = openSession(id)
    const made = await store.insertRootAtom(id)
    await opening
    expect(inMemory(id)).toEqual([...atoms.map((a) => a.id), made.id])

    // Opened again while it is in memory: an edit, a move and a deletion made meanwhile stay.
    const [edited, moved, deleted] = atoms
    const again = openSession(id)
    await store.commitAtomEdit(edited!.id, 'Edited meanwhile', 'new body')
    store.setPosition(moved!.id, 999, 888)
    store.deleteAtom(deleted!.id)
    await again
    expect(store.atoms.find((a) => a.id === edited!.id)?.title).toBe('Edited meanwhile')
    expect(store.positions[moved!.id]).toEqual({ x: 999, y: 888 })
    expect(inMemory(id)).not.toContain(deleted!.id)
    expect(inMemory(id)).toHaveLength(atoms.length)
    // Memory equals what is now stored.
    await new Promise((r) => setTimeout(r, 0))
    const stored = await db.loadAtoms(id)
    expect(stored.map((a) => a.id).sort()).toEqual(inMemory(id).sort())
    expect(stored.find((a) => a.id === edited!.id)?.title).toBe('Edited meanwhile')
  })

  it('does not bring back a session deleted while it is read', async () => {
    const { id } = await storedSession('Gone', db.atomPageSize + 3)
    const opening = openSession(id)
    removeSession(id)
    await opening
    expect(inMemory(id)).toEqual([])
    expect(useSessionsStore().sessions.some((s) => s.id === id)).toBe(false)
  })
})
