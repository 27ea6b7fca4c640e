import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { deleteSession, loadAtoms, loadSkiaLinks, saveAtoms, saveSession } from '../data/db'
import type { Atom, Snapshot } from '../data/types'
import { useTestDatabase } from '../testing/database'
import { makeAtom, makeSession } from '../testing/records'
import { useAtomsStore } from './atoms'
import { useHistoryStore } from './history'
import { useSkiaStore } from './skia'

const sqlite = useTestDatabase()
beforeEach(() => setActivePinia(createPinia()))

const at = (id: string, parent: string | null, x: number | null, y: number | null, more: Partial<Atom> = {}) =>
  makeAtom({ id, parent_id: parent, session_id: 's1', ...(x === null || y === null ? {} : { x, y }), ...more })

const settle = () => new Promise((resolve) => setTimeout(resolve, 20))

/** Stores the sessions and atoms, then opens them the way start-up does: add, one snapshot. */
async function startWith(atoms: Atom[], sessionIds = ['s1']) {
  for (const id of sessionIds) await saveSession(makeSession({ id }))
  await saveAtoms(atoms)
  const store = useAtomsStore()
  store.addAtoms(atoms.map((a) => ({ ...a })))
  store.pushSnapshot()
  return store
}

/** What the session list does when a session is opened. */
async function openSession(sessionId: string) {
  const store = useAtomsStore()
  const loaded = await loadAtoms(sessionId)
  store.clearSession(sessionId)
  store.addAtoms(loaded, { stored: true })
}

/** A chat turn's batch: added, saved, then one history step. */
async function chatTurn(atoms: Atom[]) {
  const store = useAtomsStore()
  store.addAtoms(atoms)
  await saveAtoms(atoms)
  useHistoryStore().push(store.atoms, store.positions)
}

async function undo(delta = -1) {
  const snapshot = useHistoryStore().travel(delta)
  expect(snapshot).not.toBeNull()
  await useAtomsStore().applySnapshot(snapshot!)
}

const rows = async (session = 's1') => new Map((await loadAtoms(session)).map((a) => [a.id, a]))
const storedIds = async (session = 's1') => [...(await rows(session)).keys()].sort()
const memoryIds = () => useAtomsStore().atoms.map((a) => a.id)
const snapshotCount = () => useHistoryStore()._stack.length
const row = (a: Atom | undefined) => a && { parent: a.parent_id, depth: a.depth, x: a.x, y: a.y }

describe('inserts', () => {
  it('insertAtomAbove puts a blank atom in the place of the atom and moves the subtree one row down', async () => {
    const store = await startWith([
      at('P', null, 100, 70),
      at('A', 'P', 100, 200, { depth: 1 }),
      at('C', 'A', 100, 330, { depth: 2 }),
      at('G', 'C', null, null, { depth: 3 }),
    ])
    delete store.positions.G
    await store.insertAtomAbove('A')
    const n = store.atoms[store.atoms.length - 1]!
    expect(n).toMatchObject({ title: 'New atom', body: '', parent_id: 'P', depth: 1, children_parsed: true })
    expect([store.expandedAtomId, store.insertingAtomId]).toEqual([n.id, n.id])
    const stored = await rows()
    expect([n.id, 'A', 'C', 'G'].map((id) => row(stored.get(id)))).toEqual([
      { parent: 'P', depth: 1, x: 100, y: 200 },
      { parent: n.id, depth: 2, x: 100, y: 330 },
      { parent: 'A', depth: 3, x: 100, y: 460 },
      // Without a position it is passed through, not placed.
      { parent: 'C', depth: 4, x: undefined, y: undefined },
    ])
    expect(store.positions.G).toBeUndefined()
    expect(snapshotCount()).toBe(1)
  })

  it.each([
    ['a childless atom: right under it', [], { x: 100, y: 330 }],
    [
      'children at 100 and 410: right of the right-most',
      [at('C1', 'A', 100, 330), at('C2', 'A', 410, 330)],
      { x: 720, y: 330 },
    ],
    [
      'a noise child without a position counts at the parent x',
      [at('C1', 'A', -500, 330, { noise: true }), at('C2', 'A', null, null)],
      { x: 410, y: 330 },
    ],
  ])('insertAtomChild on %s', async (_, children, expected) => {
    const store = await startWith([at('A', null, 100, 200, { depth: 2 }), ...children])
    // The layout would place a child that came without a position; here it is to stand nowhere.
    for (const c of children) if (c.x === undefined) delete store.positions[c.id]
    await store.insertAtomChild('A')
    const n = store.atoms[store.atoms.length - 1]!
    expect(n).toMatchObject({ parent_id: 'A', depth: 3 })
    expect(store.positions[n.id]).toEqual(expected)
    expect(row((await rows()).get(n.id))).toEqual({ parent: 'A', depth: 3, ...expected })
    expect(store.insertingAtomId).toBe(n.id)
  })

  it('an atom without a position counts as standing at (60, 60)', async () => {
    const store = useAtomsStore()
    await saveSession(makeSession({ id: 's1' }))
    store.atoms.push(at('A', null, null, null))
    await store.insertAtomChild('A')
    expect(store.positions[store.atoms[1]!.id]).toEqual({ x: 60, y: 190 })
  })

  it('intercalateAtom puts a blank atom over the middle of the children and moves them one row down', async () => {
    const store = await startWith([
      at('A', null, 100, 200),
      at('C1', 'A', 100, 330, { depth: 1 }),
      at('C2', 'A', 410, 330, { depth: 1 }),
      at('G', 'C2', 410, 460, { depth: 2 }),
    ])
    await store.intercalateAtom('A')
    const n = store.atoms[store.atoms.length - 1]!
    const stored = await rows()
    expect([n.id, 'C1', 'C2', 'G'].map((id) => row(stored.get(id)))).toEqual([
      { parent: 'A', depth: 1, x: 255, y: 330 },
      { parent: n.id, depth: 2, x: 100, y: 460 },
      { parent: n.id, depth: 2, x: 410, y: 460 },
      { parent: 'C2', depth: 3, x: 410, y: 590 },
    ])
    expect(store.expandedAtomId).toBe(n.id)
  })

  it('intercalateAtom on a childless atom and every insert on an unknown id do nothing', async () => {
    const store = await startWith([at('A', null, 100, 200)])
    const before = sqlite().statements.length
    await store.intercalateAtom('A')
    await store.insertAtomAbove('nope')
    await store.insertAtomChild('nope')
    await store.intercalateAtom('nope')
    expect(memoryIds()).toEqual(['A'])
    expect(sqlite().statements.length).toBe(before)
    expect(store.insertingAtomId).toBeNull()
  })

  it('insertRootAtom adds a stored blank root in a new row and opens it, without a history step', async () => {
    const store = await startWith([at('A', null, 100, 200)])
    const n = await store.insertRootAtom('s1')
    expect(store.positions[n.id]).toEqual({ x: 60, y: 354 })
    expect(row((await rows()).get(n.id))).toEqual({ parent: null, depth: 0, x: 60, y: 354 })
    expect([store.expandedAtomId, store.insertingAtomId]).toEqual([n.id, n.id])
    expect(snapshotCount()).toBe(1)
  })

  it('the inserts pass a failed save on to the caller', async () => {
    const store = await startWith([at('A', null, 100, 200)])
    sqlite().failStatements('INSERT OR REPLACE INTO atoms', 'disk full')
    await expect(store.insertAtomChild('A')).rejects.toBe('disk full')
    await expect(store.insertRootAtom('s1')).rejects.toBe('disk full')
    expect(store.atoms).toHaveLength(3)
  })
})

describe('createIndependentAtom', () => {
  it('stores a root whose title is the first 60 characters, and records one step', async () => {
    const store = await startWith([at('A', null, 0, 0)])
    const made = await store.createIndependentAtom('s1', 'x'.repeat(100), 'the answer')
    expect(made).toMatchObject({
      title: 'x'.repeat(60),
      body: 'the answer',
      parent_id: null,
      depth: 0,
      raw_content: '',
    })
    const stored = (await rows()).get(made.id)!
    expect(stored).toMatchObject({ title: 'x'.repeat(60), children_parsed: true, noise: false, x: 60, y: 154 })
    expect(snapshotCount()).toBe(2)
  })
})

describe('edits', () => {
  it('an edit after a drag stores the dragged position, then records one step', async () => {
    const store = await startWith([at('A', null, 10, 10)])
    sqlite().failStatements('UPDATE atoms SET x', 'busy')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    store.setPosition('A', 444, -55)
    await store.commitAtomEdit('A', 'Edited', 'new body')
    error.mockRestore()
    expect((await rows()).get('A')).toMatchObject({ title: 'Edited', body: 'new body', x: 444, y: -55 })
    expect(snapshotCount()).toBe(3)
    expect(useHistoryStore()._stack[2]!.atoms[0]).toMatchObject({ title: 'Edited' })
  })

  it('a failed save is logged, memory keeps the edit and a step is still recorded', async () => {
    const store = await startWith([at('A', null, 10, 10)])
    sqlite().failStatements('INSERT OR REPLACE INTO atoms', 'disk full')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await store.commitAtomEdit('A', 'Edited', '')
    expect(error).toHaveBeenCalledWith('[lumeq:db] commitAtomEdit', 'disk full')
    error.mockRestore()
    expect(store.atoms[0]!.title).toBe('Edited')
    expect(snapshotCount()).toBe(2)
  })

  it('updateAtom changes memory only; unknown ids are ignored', async () => {
    const store = await startWith([at('A', null, 10, 10)])
    const before = sqlite().statements.length
    store.updateAtom('A', 'T', 'B')
    store.updateAtom('nope', 'T', 'B')
    await store.commitAtomEdit('nope', 'T', 'B')
    expect(store.atoms[0]).toMatchObject({ title: 'T', body: 'B' })
    expect(sqlite().statements.length).toBe(before)
    expect(snapshotCount()).toBe(1)
  })
})

describe('deletes', () => {
  const family = () => [
    at('R', null, 0, 0),
    at('M', 'R', 0, 130, { depth: 1 }),
    at('C1', 'M', 0, 260, { depth: 2 }),
    at('C2', 'M', 310, 260, { depth: 2 }),
    at('G', 'C2', 310, 390, { depth: 3 }),
    at('O', null, 900, 0),
  ]

  async function withLinks() {
    const store = await startWith(family())
    const skia = useSkiaStore()
    await skia.createLink('G', 'O', 's1')
    await skia.createLink('R', 'O', 's1')
    await skia.createLink('C1', 'R', 's1')
    await skia.createLink('M', 'O', 's1')
    return store
  }

  const linkEnds = async () => (await loadSkiaLinks('s1')).map((l) => `${l.from_id}>${l.to_id}`).sort()

  it('deleteAtomWithDescendants removes the subtree, its view state and every link touching it', async () => {
    const store = await withLinks()
    store.setHead('C2')
    store.setExpanded('C2')
    store.toggleCollapse('M')
    store.toggleCluster('O')
    store.toggleCluster('G')
    store.deleteAtomWithDescendants('M')
    expect(memoryIds()).toEqual(['R', 'O'])
    expect(Object.keys(store.positions).sort()).toEqual(['O', 'R'])
    expect([store.headAtomId, store.activeAtomId, store.expandedAtomId]).toEqual([null, null, null])
    expect([...store.collapsedAtomIds, ...store.clusterAtomIds]).toEqual(['O'])
    await settle()
    expect(await storedIds()).toEqual(['O', 'R'])
    expect(await linkEnds()).toEqual(['R>O'])
    expect(useSkiaStore().links.map((l) => `${l.from_id}>${l.to_id}`)).toEqual(['R>O'])
    expect(snapshotCount()).toBe(2)
  })

  it('deleteAtomKeepChain hangs the children under the parent, in place, also after a restart', async () => {
    const store = await withLinks()
    store.deleteAtomKeepChain('M')
    expect(memoryIds()).toEqual(['R', 'C1', 'C2', 'G', 'O'])
    expect(snapshotCount()).toBe(2)
    await settle()
    expect(useSkiaStore().links.some((l) => l.from_id === 'M')).toBe(false)
    setActivePinia(createPinia())
    const restarted = useAtomsStore()
    restarted.addAtoms(await loadAtoms('s1'))
    const byId = new Map(restarted.atoms.map((a) => [a.id, a]))
    expect(['C1', 'C2', 'G'].map((id) => row(byId.get(id)))).toEqual([
      { parent: 'R', depth: 1, x: 0, y: 260 },
      { parent: 'R', depth: 1, x: 310, y: 260 },
      { parent: 'C2', depth: 2, x: 310, y: 390 },
    ])
    expect(byId.has('M')).toBe(false)
    expect(await linkEnds()).toEqual(['C1>R', 'G>O', 'R>O'])
  })

  it('deleteAtom removes one atom and its links, and leaves its children pointing at it', async () => {
    const store = await withLinks()
    store.deleteAtom('M')
    expect(memoryIds()).toEqual(['R', 'C1', 'C2', 'G', 'O'])
    await settle()
    expect(await storedIds()).toEqual(['C1', 'C2', 'G', 'O', 'R'])
    expect((await rows()).get('C1')!.parent_id).toBe('M')
    expect(await linkEnds()).toEqual(['C1>R', 'G>O', 'R>O'])
    expect(snapshotCount()).toBe(2)
  })

  it('unknown ids: the two plain deletes still run and record a step, keep chain does nothing', async () => {
    const store = await startWith([at('A', null, 0, 0)])
    const deletes = () =>
      sqlite().statements.filter((s) => s.query.startsWith('DELETE FROM atoms') && s.values.includes('nope')).length
    store.deleteAtomKeepChain('nope')
    expect([deletes(), snapshotCount()]).toEqual([0, 1])
    store.deleteAtom('nope')
    store.deleteAtomWithDescendants('nope')
    await settle()
    expect([deletes(), snapshotCount()]).toEqual([2, 3])
    expect(memoryIds()).toEqual(['A'])
  })

  it('failed database and link deletions are logged, not thrown', async () => {
    const store = await withLinks()
    sqlite().failStatements('DELETE FROM atoms', 'locked')
    sqlite().failStatements('DELETE FROM skia_links', 'locked too')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    store.deleteAtomWithDescendants('C1')
    await settle()
    expect(error).toHaveBeenCalledWith('[lumeq:db] deleteAtoms', 'locked')
    expect(error).toHaveBeenCalledWith('[lumeq:skia] deleteLinksForAtom', 'locked too')
    error.mockRestore()
    expect(memoryIds()).not.toContain('C1')
    expect(snapshotCount()).toBe(2)
  })
})

describe('parent cycles', () => {
  it('inserts and deletes on atoms whose parent links form a cycle end, each atom taken once', async () => {
    const store = await startWith([at('X', 'Z', 0, 0), at('Y', 'X', 0, 130), at('Z', 'Y', 0, 260), at('S', 'S', 5, 5)])
    await store.intercalateAtom('X')
    await store.insertAtomAbove('Y')
    expect(store.atoms).toHaveLength(6)
    store.deleteAtomKeepChain('S')
    store.deleteAtomKeepChain('Z')
    expect(memoryIds().slice(0, 2)).toEqual(['X', 'Y'])
    store.deleteAtomWithDescendants('X')
    expect(memoryIds()).toEqual([])
    await settle()
    expect(await storedIds()).toEqual([])
  })
})

describe('applySnapshot', () => {
  it('undo right after a deletion brings the atoms back in memory and database, without their links', async () => {
    const store = await startWith([at('R', null, 5, 6), at('C', 'R', -7, 8, { depth: 1 }), at('O', null, 0, 0)])
    await useSkiaStore().createLink('C', 'O', 's1')
    store.setPosition('C', -70, 80)
    store.deleteAtomWithDescendants('R')
    await settle()
    expect(await storedIds()).toEqual(['O'])
    await undo()
    expect(memoryIds()).toEqual(['R', 'C', 'O'])
    expect(store.positions.C).toEqual({ x: -70, y: 80 })
    expect(row((await rows()).get('C'))).toEqual({ parent: 'R', depth: 1, x: -70, y: 80 })
    expect(await storedIds()).toEqual(['C', 'O', 'R'])
    expect(await loadSkiaLinks('s1')).toEqual([])
  })

  it('undo right after a chat turn deletes the turn’s atoms from the database', async () => {
    const store = await startWith([at('A', null, 0, 0)])
    await chatTurn([at('T', null, null, null), at('T1', 'T', null, null)])
    expect(await storedIds()).toEqual(['A', 'T', 'T1'])
    await undo()
    expect(memoryIds()).toEqual(['A'])
    expect(await storedIds()).toEqual(['A'])
    expect(store.positions.T).toBeUndefined()
    await undo(+1)
    expect(await storedIds()).toEqual(['A', 'T', 'T1'])
  })

  it('keeps a session opened after the snapshot, in the database and in memory', async () => {
    await saveSession(makeSession({ id: 's2' }))
    await saveAtoms([at('B1', null, 1, 1, { session_id: 's2' }), at('B2', 'B1', null, null, { session_id: 's2' })])
    const store = await startWith([at('A', null, 0, 0)])
    await openSession('s2')
    await chatTurn([at('T', null, null, null)])
    await undo()
    expect(memoryIds()).toEqual(['A', 'B1', 'B2'])
    expect(store.positions.B2).toEqual({ x: 1, y: 131 })
    expect(await storedIds('s2')).toEqual(['B1', 'B2'])
    expect(await storedIds()).toEqual(['A'])
  })

  it('keeps an opened session whose atoms arrive after an await, and an imported file’s atoms', async () => {
    await saveSession(makeSession({ id: 's2' }))
    await saveAtoms([at('B1', null, 1, 1, { session_id: 's2' })])
    const store = await startWith([at('A', null, 0, 0)])
    store.setPosition('A', 5, 5)
    store.clearSession('s2')
    const loaded = await loadAtoms('s2')
    await settle()
    store.addAtoms(loaded, { stored: true })
    // A session file's atoms: added, then written, with no history step.
    await saveSession(makeSession({ id: 's3' }))
    const imported = [
      at('I1', null, null, null, { session_id: 's3' }),
      at('I2', 'I1', null, null, { session_id: 's3' }),
    ]
    store.addAtoms(imported, { stored: true })
    await saveAtoms(imported)
    await undo()
    expect(memoryIds()).toEqual(['A', 'B1', 'I1', 'I2'])
    expect(store.positions.A).toEqual({ x: 0, y: 0 })
    expect(await storedIds('s2')).toEqual(['B1'])
    expect(await storedIds('s3')).toEqual(['I1', 'I2'])
  })

  it('still deletes atoms of an opened session that a later step removed, and atoms made after the snapshot', async () => {
    await saveSession(makeSession({ id: 's2' }))
    await saveAtoms([at('B1', null, 1, 1, { session_id: 's2' }), at('B2', 'B1', 1, 131, { session_id: 's2' })])
    const store = await startWith([at('A', null, 0, 0)])
    await openSession('s2')
    store.setPosition('B1', 2, 2)
    store.deleteAtom('B2')
    await undo()
    expect(await storedIds('s2')).toEqual(['B1', 'B2'])
    await undo(+1)
    expect(memoryIds()).toEqual(['A', 'B1'])
    expect(await storedIds('s2')).toEqual(['B1'])

    // Made after the first snapshot, then loaded again by opening its session: not protected.
    await chatTurn([at('T', null, null, null)])
    await openSession('s1')
    const history = useHistoryStore()
    await store.applySnapshot(history._stack[0]!)
    expect(await storedIds()).toEqual(['A'])
    expect(await storedIds('s2')).toEqual(['B1'])
  })

  it('replaces memory with copies, clears the view state and keeps the history entry intact', async () => {
    const store = await startWith([at('A', null, 0, 0, { relevant: true, unstructured: true }), at('B', 'A', 0, 130)])
    store.toggleRelevant('A')
    store.setHead('B')
    store.setExpanded('A')
    store.toggleCollapse('A')
    store.toggleCluster('A')
    store.skiaActive = true
    await store.applySnapshot(useHistoryStore()._stack[0]!)
    expect(store.atoms[0]).toMatchObject({ relevant: true, unstructured: true })
    expect([store.activeAtomId, store.expandedAtomId, store.headAtomId]).toEqual([null, null, null])
    expect([store.collapsedAtomIds.size, store.clusterAtomIds.size, store.skiaActive]).toEqual([0, 0, true])
    store.atoms[0]!.title = 'changed'
    store.positions.A!.x = 999
    const entry = useHistoryStore()._stack[0]!
    expect(entry.atoms[0]!.title).not.toBe('changed')
    expect(entry.positions.A).toEqual({ x: 0, y: 0 })
  })

  it('ends with the error when a snapshot atom’s session row is gone behind the store’s back, memory already replaced', async () => {
    await saveSession(makeSession({ id: 's2' }))
    const store = await startWith([at('A', null, 0, 0), at('Z', null, 0, 0, { session_id: 's2' })], ['s1'])
    await chatTurn([at('T', null, null, null)])
    // Changed since the snapshot, so the undo writes it back.
    await store.commitAtomEdit('Z', 'Edited', '')
    await deleteSession('s2')
    await expect(store.applySnapshot(useHistoryStore()._stack[0]!)).rejects.toMatch(/FOREIGN KEY/)
    expect(memoryIds()).toEqual(['A', 'Z'])
    // Written all or nothing: the database keeps what it had.
    expect(await storedIds()).toEqual(['A', 'T'])
  })
})

describe('what an undo writes', () => {
  const many = () => Array.from({ length: 200 }, (_, i) => at(`n${i}`, i === 0 ? null : 'n0', i * 10, 130))
  const writtenSince = (before: number) =>
    sqlite()
      .statements.slice(before)
      .map((s) => s.query.split(/\s/).slice(0, 3).join(' '))
  const savedIds = (before: number) =>
    sqlite()
      .statements.slice(before)
      .filter((s) => s.query.startsWith('INSERT OR REPLACE INTO atoms'))
      .flatMap((s) => s.values.filter((_, i) => i % 13 === 0))

  it('writes only the atoms and positions that differ, in memory and in the database', async () => {
    const store = await startWith(many())
    await store.commitAtomEdit('n5', 'Edited', '')
    store.setPosition('n7', 5000, 5000)
    await settle()
    let before = sqlite().statements.length
    await undo()
    expect(writtenSince(before)).toEqual(['UPDATE atoms SET'])
    expect(row((await rows()).get('n7'))).toMatchObject({ x: 70, y: 130 })
    before = sqlite().statements.length
    await undo()
    expect(savedIds(before)).toEqual(['n5'])
    expect((await rows()).get('n5')?.title).not.toBe('Edited')
    before = sqlite().statements.length
    await undo(+1)
    await undo(+1)
    expect(savedIds(before)).toEqual(['n5'])
    expect((await rows()).get('n5')?.title).toBe('Edited')
    expect(row((await rows()).get('n7'))).toMatchObject({ x: 5000, y: 5000 })
    expect(store.positions.n7).toEqual({ x: 5000, y: 5000 })
  })

  it('an undo whose write failed is written again by the next one', async () => {
    const store = await startWith(many())
    await store.commitAtomEdit('n5', 'Edited', '')
    store.setPosition('n7', 5000, 5000)
    await settle()
    sqlite().failNthStatement(1, 'busy', 'UPDATE atoms SET x')
    await expect(store.applySnapshot(useHistoryStore().travel(-1)!)).rejects.toBe('busy')
    expect(row((await rows()).get('n7'))).toMatchObject({ x: 5000, y: 5000 })
    await undo()
    const stored = await rows()
    expect(stored.get('n5')?.title).not.toBe('Edited')
    expect(row(stored.get('n7'))).toMatchObject({ x: 70, y: 130 })
  })

  // Enough atoms for many chunks, so that steps and restores share most of them.
  const thousand = () => Array.from({ length: 1000 }, (_, i) => at(`m${i}`, i === 0 ? null : 'm0', i * 10, 130))
  const whole = (s: Snapshot) =>
    JSON.parse(JSON.stringify({ atoms: s.atoms.map(({ x, y, ...rest }) => rest), positions: s.positions }))
  /** The database holds what memory holds: each stored field of each atom, and its position. */
  async function storedAsInMemory() {
    const store = useAtomsStore()
    const stored = await rows()
    const fields = (a: Atom) => [a.title, a.body, a.color ?? null, a.parent_id, a.depth]
    for (const atom of store.atoms) {
      const rowOf = stored.get(atom.id)
      expect(rowOf && fields(rowOf)).toEqual(fields(atom))
      const p = store.positions[atom.id]
      expect(rowOf && { x: rowOf.x, y: rowOf.y }).toEqual({ x: p?.x, y: p?.y })
    }
    expect([...stored.keys()].sort()).toEqual(store.atoms.map((a) => a.id).sort())
  }

  it('undo and redo over many chunks bring back every step, also a chunk shared by steps and then changed', async () => {
    const store = await startWith(thousand())
    const history = useHistoryStore()
    const steps = [whole(store)]
    const record = () => steps.push(whole(store))
    await store.commitAtomEdit('m10', 'first', '')
    record()
    // The same chunk again, by a move and then by the same atom.
    store.setPosition('m11', -1, -1)
    record()
    await store.commitAtomEdit('m10', 'second', 'b')
    record()
    store.paintAtoms([{ id: 'm600', color: '#00ff00' }])
    record()
    // Changed in memory without a step: the undo still brings the step's atom back.
    store.toggleRelevant('m12')
    store.setAtomColor('m601', '#123456')
    await store.commitAtomEdit('m900', 'third', '')
    record()
    expect(history._stack.map(whole)).toEqual(steps)
    for (let i = steps.length - 2; i >= 0; i--) {
      await undo()
      expect(whole(store)).toEqual(steps[i])
      await settle()
      await storedAsInMemory()
    }
    for (let i = 1; i < steps.length; i++) {
      await undo(+1)
      expect(whole(store)).toEqual(steps[i])
    }
    await settle()
    await storedAsInMemory()
    // What memory holds after all that are its own records, never the history's copies.
    expect(store.atoms.some((a) => Object.isFrozen(a))).toBe(false)
    const kept = new Set(history._stack.flatMap((s) => s.atoms))
    expect(store.atoms.some((a) => kept.has(a))).toBe(false)
  })

  it('an undo restores positions the store moved without a step, and the step after it holds them', async () => {
    const store = await startWith(thousand())
    store.setPosition('m400', 7, 7)
    // An insert moves the subtree at once and records its step only when the text is committed.
    await store.insertAtomAbove('m1')
    expect(store.positions.m1).toEqual({ x: 10, y: 130 + 130 })
    await undo()
    expect(whole(store)).toEqual(whole(useHistoryStore()._stack[0]!))
    expect(store.positions.m1).toEqual({ x: 10, y: 130 })
    await settle()
    await storedAsInMemory()
    store.setPosition('m1', 3, 3)
    const history = useHistoryStore()
    expect(history._stack).toHaveLength(2)
    expect(history._stack[1]!.positions.m1).toEqual({ x: 3, y: 3 })
    expect(history._stack[1]!.positions.m400).toEqual({ x: 4000, y: 130 })
    await undo()
    expect(store.positions.m1).toEqual({ x: 10, y: 130 })
  })

  it('every step holds memory as it was, whatever action made it', async () => {
    const store = await startWith([
      at('A', null, 0, 0),
      at('B', 'A', 0, 130),
      at('C', 'B', 0, 260, { unstructured: true, body: 'note' }),
      at('D', 'A', 310, 130),
    ])
    const history = useHistoryStore()
    // The records' own x and y follow the positions when stored (the saving rule), so the positions tell where.
    const plain = (s: Snapshot = store) =>
      JSON.parse(JSON.stringify({ atoms: s.atoms.map(({ x, y, ...rest }) => rest), positions: s.positions }))
    const steps: unknown[] = [plain()]
    const record = () => steps.push(plain())
    await store.commitAtomEdit('B', 'B edited', 'body')
    record()
    store.paintAtoms([{ id: 'C', color: '#ff0000' }])
    record()
    await store.insertAtomAbove('B')
    await store.commitAtomEdit(store.insertingAtomId!, 'Above', '')
    record()
    await store.intercalateAtom('A')
    await store.commitAtomEdit(store.insertingAtomId!, 'Between', '')
    record()
    store.toggleRelevant('D')
    store.dismissUnstructured('C')
    store.setPosition('D', 999, 1)
    record()
    store.deleteAtomKeepChain('B')
    record()
    store.updateAtom('D', 'D in memory', '')
    store.pushSnapshot()
    record()
    expect(history._stack.map((s) => plain(s))).toEqual(steps)
    // And each undo brings exactly that back.
    for (let i = steps.length - 2; i >= 0; i--) {
      await undo()
      expect(plain()).toEqual(steps[i])
    }
  })
})
