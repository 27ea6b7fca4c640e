import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { computed } from 'vue'
import { loadAtoms, saveAtoms, saveSession } from '../data/db'
import type { Atom, Position } from '../data/types'
import { useTestDatabase } from '../testing/database'
import { makeAtom, makeSession } from '../testing/records'
import { useAtomsStore } from './atoms'
import { useHistoryStore } from './history'

const sqlite = useTestDatabase()
beforeEach(() => setActivePinia(createPinia()))

const at = (id: string, parent: string | null = null, more: Partial<Atom> = {}) =>
  makeAtom({ id, parent_id: parent, session_id: 's1', ...more })

const placesOf = (ids: string[]): Record<string, Position | undefined> => {
  const { positions } = useAtomsStore()
  return Object.fromEntries(ids.map((id) => [id, positions[id] ? { ...positions[id] } : undefined]))
}

/** Lets the background writes started by an action reach the database. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 20))

async function storedSession(atoms: Atom[] = [], id = 's1') {
  await saveSession(makeSession({ id }))
  if (atoms.length > 0) await saveAtoms(atoms)
}

const storedPlace = async (id: string, session = 's1') => {
  const atom = (await loadAtoms(session)).find((a) => a.id === id)
  return atom ? { x: atom.x, y: atom.y } : undefined
}

describe('addAtoms and its readers', () => {
  it('tells the readers of the list, the lookups by id and the positions once the atoms are in, placed or not', () => {
    const store = useAtomsStore()
    store.addAtoms([at('P', null, { x: 10, y: 20 })])
    const count = computed(() => store.atoms.length)
    const found = computed(() => store.breadcrumb.length)
    const place = computed(() => (store.positions['A'] ? { ...store.positions['A'] } : null))
    const kids = computed(() => store.visibleAtoms.map((a) => a.id))
    store.setActive('A')
    expect([count.value, found.value, place.value, kids.value]).toEqual([1, 0, null, []])

    store.addAtoms([at('R', null, { title: 'Root' }), at('A', 'R'), at('B', 'R', { x: 5, y: 6 })])
    expect(count.value).toBe(4)
    expect(found.value).toBe(1)
    expect(place.value).not.toBeNull()
    expect(kids.value).toEqual(['R', 'A'])
    expect(store.positions['B']).toEqual({ x: 5, y: 6 })
  })
})

describe('addAtoms layout', () => {
  const xy = (x: number, y: number) => ({ x, y })

  it.each<[string, () => Atom[][], Record<string, Position | undefined>]>([
    [
      'a first batch in an empty session: children in a row, the root over their middle',
      () => [[at('R'), at('A', 'R'), at('B', 'R'), at('C', 'R')]],
      { R: xy(370, 60), A: xy(60, 190), B: xy(370, 190), C: xy(680, 190) },
    ],
    [
      'a second batch below the lowest row of the session plus the batch gap',
      () => [
        [at('R'), at('A', 'R')],
        [at('R2'), at('D', 'R2'), at('E', 'R2')],
      ],
      { A: xy(60, 190), R2: xy(215, 344), D: xy(60, 474), E: xy(370, 474) },
    ],
    ['two childless roots side by side', () => [[at('P'), at('Q')]], { P: xy(60, 60), Q: xy(370, 60) }],
    [
      'a family, then an empty column before the next root',
      () => [[at('R'), at('A', 'R'), at('B', 'R'), at('Z')]],
      { R: xy(215, 60), A: xy(60, 190), B: xy(370, 190), Z: xy(990, 60) },
    ],
    [
      'children listed before their parent in the batch',
      () => [[at('A', 'R'), at('B', 'R'), at('R')]],
      { R: xy(215, 60), A: xy(60, 190), B: xy(370, 190) },
    ],
    [
      'grandchildren 260 below the root row, in their parent column, listed depth first',
      () => [[at('R'), at('C', 'R'), at('G1', 'C'), at('G2', 'C'), at('GG', 'G1'), at('D', 'R')]],
      {
        R: xy(215, 60),
        C: xy(60, 190),
        G1: xy(60, 320),
        GG: xy(60, 392),
        G2: xy(60, 464),
        D: xy(370, 190),
      },
    ],
    [
      'roots under a common positioned parent go into its column',
      () => [[at('P', null, { x: 370, y: 190 })], [at('A', 'P'), at('A1', 'A'), at('B', 'P'), at('B1', 'B')]],
      { A: xy(370, 320), A1: xy(370, 370), B: xy(370, 442), B1: xy(370, 492) },
    ],
    [
      'childless roots under a common parent stand 50 apart',
      () => [[at('P', null, { x: 0, y: 0 })], [at('A', 'P'), at('B', 'P')]],
      { A: xy(0, 130), B: xy(0, 180) },
    ],
    [
      'roots under a common parent without a position are laid out as new rows',
      () => [[at('A', 'gone'), at('B', 'gone')]],
      { A: xy(60, 60), B: xy(370, 60) },
    ],
    [
      'roots under different parents are laid out as new rows',
      () => [
        [at('P', null, { x: 500, y: 500 }), at('Q', null, { x: 900, y: 100 })],
        [at('A', 'P'), at('B', 'Q')],
      ],
      { A: xy(60, 654), B: xy(370, 654) },
    ],
    [
      'atoms that carry a position keep it exactly, negative ones too; they count as rows',
      () => [[at('N', null, { x: -45.5, y: -300 }), at('M', null, { x: 10, y: 400 }), at('L')]],
      { N: xy(-45.5, -300), M: xy(10, 400), L: xy(60, 554) },
    ],
    [
      'atoms of other sessions never count for the rows',
      () => [[at('O', null, { session_id: 's2', x: 0, y: 900 })], [at('R')]],
      { R: xy(60, 60) },
    ],
    [
      'a batch of several sessions is laid out against the rows of its first atom',
      () => [
        [at('O', null, { session_id: 's2', x: 0, y: 900 }), at('S', null, { x: 0, y: 100 })],
        [at('X', null, { session_id: 's2' }), at('Y')],
      ],
      { X: xy(60, 1054), Y: xy(370, 1054) },
    ],
  ])('%s', (_, batches, expected) => {
    const store = useAtomsStore()
    for (const batch of batches()) store.addAtoms(batch)
    expect(placesOf(Object.keys(expected))).toEqual(expected)
  })

  it('appends in list order without comparing ids, and copies new positions onto x and y', () => {
    const store = useAtomsStore()
    const first = at('R')
    store.addAtoms([first, at('R', null, { title: 'again' })])
    expect(store.atoms.map((a) => [a.id, a.title])).toEqual([
      ['R', first.title],
      ['R', 'again'],
    ])
    // Positions are by id: the copy takes the place of the first.
    expect(store.positions.R).toEqual({ x: 60, y: 60 })
    expect(first).toMatchObject({ x: 60, y: 60 })
    expect(store.atoms[1]).toMatchObject({ x: 60, y: 60 })
  })

  it('gives no position to atoms whose parent links form a cycle, and walks over them stop', () => {
    const store = useAtomsStore()
    store.addAtoms([at('R'), at('A', 'R'), at('X', 'Y'), at('Y', 'Z'), at('Z', 'X'), at('Self', 'Self')])
    expect(placesOf(['R', 'A', 'X', 'Y', 'Z', 'Self'])).toEqual({
      R: { x: 60, y: 60 },
      A: { x: 60, y: 190 },
      X: undefined,
      Y: undefined,
      Z: undefined,
      Self: undefined,
    })
    expect(store.atoms.find((a) => a.id === 'X')!.x).toBeUndefined()
    expect(store.getAncestors('X').map((a) => a.id)).toEqual(['Z', 'Y'])
    expect(store.getAncestors('Self')).toEqual([])
    store.setActive('Y')
    expect(store.breadcrumb.map((a) => a.id)).toEqual(['X', 'Z'])
    expect(store.visibleAtoms.map((a) => a.id)).toEqual(['X', 'Z', 'Y'])
  })

  it('a duplicated id whose copies point into each other does not loop the layout', () => {
    const store = useAtomsStore()
    store.addAtoms([at('R'), at('X', 'R'), at('Y', 'X'), at('X', 'Y')])
    expect(placesOf(['R', 'X', 'Y'])).toEqual({ R: { x: 60, y: 60 }, X: { x: 60, y: 190 }, Y: { x: 60, y: 320 } })
  })
})

describe('derived values', () => {
  function tree() {
    const store = useAtomsStore()
    store.addAtoms([
      at('R'),
      at('A', 'R'),
      at('N', 'R', { noise: true }),
      at('A1', 'A'),
      at('A2', 'A'),
      at('G', 'A1'),
      at('Q', null, { session_id: 's2' }),
    ])
    return store
  }

  it('shows everything but noise with no active atom, and the chain and children of an active one', () => {
    const store = tree()
    expect(store.activeAtom).toBeNull()
    expect(store.visibleAtoms.map((a) => a.id)).toEqual(['R', 'A', 'A1', 'A2', 'G', 'Q'])
    expect(store.shadowAtomIds).toEqual(['N'])
    expect(store.breadcrumb).toEqual([])

    store.setActive('A')
    expect(store.activeAtom!.id).toBe('A')
    expect(store.visibleAtoms.map((a) => a.id)).toEqual(['R', 'A', 'A1', 'A2'])
    expect(store.shadowAtomIds).toEqual(['N', 'G', 'Q'])
    store.setActive('G')
    expect(store.breadcrumb.map((a) => a.id)).toEqual(['R', 'A', 'A1'])
    expect(store.getAncestors('nope')).toEqual([])
  })

  it('shows nothing for an active id that names no atom', () => {
    const store = tree()
    store.setActive('nope')
    expect(store.activeAtom).toBeNull()
    expect(store.visibleAtoms).toEqual([])
    expect(store.shadowAtomIds).toHaveLength(7)
    expect(store.breadcrumb).toEqual([])
  })
})

describe('view state', () => {
  it('opens and closes the popup, selects, and enters and leaves head mode', () => {
    const store = useAtomsStore()
    store.setExpanded('A')
    expect(store.expandedAtomId).toBe('A')
    store.setExpanded('A')
    expect(store.expandedAtomId).toBeNull()
    store.setExpanded('A')
    store.setExpanded(null)
    expect(store.expandedAtomId).toBeNull()
    store.setExpanded('B')
    store.setActive('C')
    expect([store.activeAtomId, store.expandedAtomId]).toEqual(['C', null])
    store.setExpanded('C')
    store.setHead('D')
    expect([store.headAtomId, store.activeAtomId, store.expandedAtomId]).toEqual(['D', 'D', null])
    store.clearHead()
    expect([store.headAtomId, store.activeAtomId]).toEqual([null, 'D'])
  })

  it('replaces the mark sets on every change and flips unknown ids too', () => {
    const store = useAtomsStore()
    const before = store.collapsedAtomIds
    store.toggleCollapse('nope')
    expect(store.collapsedAtomIds).not.toBe(before)
    expect([...store.collapsedAtomIds]).toEqual(['nope'])
    store.toggleCollapse('nope')
    expect([...store.collapsedAtomIds]).toEqual([])
    expect([...before]).toEqual([])
    store.toggleCluster('nope')
    expect([...store.clusterAtomIds]).toEqual(['nope'])
    expect(useHistoryStore()._stack).toHaveLength(0)
  })

  it('flips relevant in memory and ignores unknown ids', async () => {
    const store = useAtomsStore()
    store.addAtoms([at('A')])
    store.toggleRelevant('A')
    expect(store.atoms[0]!.relevant).toBe(true)
    store.toggleRelevant('A')
    expect(store.atoms[0]!.relevant).toBe(false)
    store.toggleRelevant('nope')
    store.setAtomColor('nope', '#fff')
    await settle()
    expect(sqlite().statements.filter((s) => s.query.startsWith('UPDATE'))).toEqual([])
  })
})

describe('positions and colours', () => {
  it('stores one move and records it as one history step', async () => {
    const a = at('A', null, { x: 5, y: 5 })
    await storedSession([a])
    const store = useAtomsStore()
    store.addAtoms([a])
    store.setPosition('A', -120, 33.5)
    expect(store.positions.A).toEqual({ x: -120, y: 33.5 })
    const history = useHistoryStore()
    expect(history._stack).toHaveLength(1)
    expect(history._stack[0]!.positions.A).toEqual({ x: -120, y: 33.5 })
    await settle()
    expect(await storedPlace('A')).toEqual({ x: -120, y: 33.5 })
  })

  it('makes an entry for an unknown id and logs a failed write without throwing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    sqlite().failStatements('UPDATE atoms SET x', 'disk I/O error')
    const store = useAtomsStore()
    store.setPosition('ghost', 1, 2)
    expect(store.positions.ghost).toEqual({ x: 1, y: 2 })
    await settle()
    expect(error).toHaveBeenCalledWith('[lumeq:db] saveAtomPosition', 'disk I/O error')
    error.mockRestore()
  })

  it('stores a batch of moves as one history step', async () => {
    const atoms = [at('A', null, { x: 0, y: 0 }), at('B', null, { x: 0, y: 0 })]
    await storedSession(atoms)
    const store = useAtomsStore()
    store.addAtoms(atoms)
    store.setPositionsBatch([
      { id: 'A', x: 10, y: 20 },
      { id: 'B', x: 30, y: 40 },
    ])
    expect(useHistoryStore()._stack).toHaveLength(1)
    await settle()
    expect([await storedPlace('A'), await storedPlace('B')]).toEqual([
      { x: 10, y: 20 },
      { x: 30, y: 40 },
    ])
  })

  it('sets and clears a colour and stores it; a failed write is logged', async () => {
    const a = at('A')
    await storedSession([a])
    const store = useAtomsStore()
    store.addAtoms([a])
    store.setAtomColor('A', '#ff8800')
    expect(store.atoms[0]!.color).toBe('#ff8800')
    await settle()
    expect((await loadAtoms('s1'))[0]!.color).toBe('#ff8800')
    store.setAtomColor('A', null)
    expect(store.atoms[0]!.color).toBeUndefined()
    await settle()
    expect((await loadAtoms('s1'))[0]!.color).toBeUndefined()
    expect(useHistoryStore()._stack).toHaveLength(0)

    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    sqlite().failStatements('UPDATE atoms SET color', 'database is locked')
    store.setAtomColor('A', '#000000')
    await settle()
    expect(error).toHaveBeenCalledWith('[lumeq:db] saveAtomColor', 'database is locked')
    error.mockRestore()
  })
})

describe('toggleCluster', () => {
  it('puts non-noise children in a centred row and back in a column, one stored step each', async () => {
    const atoms = [
      at('P', null, { x: 100, y: 100 }),
      at('A', 'P', { x: 0, y: 0 }),
      at('N', 'P', { noise: true, x: 7, y: 8 }),
      at('B', 'P', { x: 0, y: 0 }),
      at('C', 'P', { x: 0, y: 0 }),
      at('G', 'A', { x: 1, y: 2 }),
    ]
    await storedSession(atoms)
    const store = useAtomsStore()
    const history = useHistoryStore()
    store.addAtoms(atoms)

    const steps = [
      { cluster: true, A: [-180, 230], B: [100, 230], C: [380, 230] },
      { cluster: false, A: [100, 230], B: [100, 302], C: [100, 374] },
    ]
    for (const [i, step] of steps.entries()) {
      store.toggleCluster('P')
      expect(store.clusterAtomIds.has('P')).toBe(step.cluster)
      const expected = { x: step.C[0], y: step.C[1] }
      expect(placesOf(['A', 'B', 'C', 'N', 'G'])).toEqual({
        A: { x: step.A[0], y: step.A[1] },
        B: { x: step.B[0], y: step.B[1] },
        C: expected,
        N: { x: 7, y: 8 },
        G: { x: 1, y: 2 },
      })
      expect(history._stack).toHaveLength(i + 1)
      await settle()
      expect(await storedPlace('C')).toEqual(expected)
    }
  })

  it('only flips the mark for an atom without a position or without non-noise children', () => {
    const store = useAtomsStore()
    store.addAtoms([at('P', null, { x: 0, y: 0 }), at('N', 'P', { noise: true, x: 5, y: 5 })])
    store.toggleCluster('P')
    expect(store.clusterAtomIds.has('P')).toBe(true)
    expect(store.positions.N).toEqual({ x: 5, y: 5 })
    expect(useHistoryStore()._stack).toHaveLength(0)
  })
})

describe('clearSession', () => {
  it('drops one session’s atoms and positions and nothing else', () => {
    const store = useAtomsStore()
    store.addAtoms([at('A'), at('B', null, { session_id: 's2' }), at('C')])
    store.setActive('A')
    store.toggleCollapse('A')
    store.clearSession('s1')
    expect(store.atoms.map((a) => a.id)).toEqual(['B'])
    expect(Object.keys(store.positions)).toEqual(['B'])
    expect(store.activeAtomId).toBe('A')
    expect([...store.collapsedAtomIds]).toEqual(['A'])
  })
})
