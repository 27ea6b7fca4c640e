// Timings of the atoms store's two bulk paths, in memory only: the auto-layout
// of a large answer tree (addAtoms of atoms without positions) and one history
// step with many atoms in memory. Bundled by run.mjs and run in the program's
// own web view, whose clock is coarse (1 ms): short cases are timed in blocks
// of repeated runs.

import { createPinia, setActivePinia } from 'pinia'
import type { Atom } from '../../frontend/data/types'
import { useAtomsStore } from '../../frontend/stores/atoms'

const sessionId = 'bench-session'

function atom(id: string, parent: string | null, depth: number, position?: { x: number; y: number }): Atom {
  return {
    id,
    title: `Atom ${id}`,
    body: 'A sentence of body text that a parsed answer would carry.',
    parent_id: parent,
    session_id: sessionId,
    timestamp: 1_700_000_000_000,
    noise: false,
    depth,
    raw_content: 'The raw text the atom was cut from, a little longer than the body.',
    children_parsed: false,
    ...(position ?? {}),
  }
}

/**
 * A tree of depth 4 below its roots, as a long answer parses: a few roots, each
 * child followed at once by its own descendants, cut off at n atoms.
 */
export function answerTree(n: number, prefix: string): Atom[] {
  const fanOut = Math.max(2, Math.ceil(Math.pow(n / 3, 1 / 4)))
  const out: Atom[] = []
  const grow = (parent: Atom | null, depth: number) => {
    const count = parent === null ? 3 : fanOut
    for (let i = 0; i < count && out.length < n; i++) {
      const a = atom(`${prefix}${out.length}`, parent?.id ?? null, depth)
      out.push(a)
      if (depth < 4) grow(a, depth + 1)
    }
  }
  grow(null, 0)
  return out
}

/** Atoms already on the canvas: positioned rows of the same session. */
function placedAtoms(n: number, prefix: string): Atom[] {
  return Array.from({ length: n }, (_, i) =>
    atom(`${prefix}${i}`, null, 0, { x: (i % 40) * 310, y: Math.floor(i / 40) * 130 }),
  )
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!
const round = (ms: number) => Math.round(ms * 1000) / 1000

/** Median over `runs` blocks of the time of one addAtoms of n new atoms onto `existing` placed ones. */
function timeAddAtoms(n: number, existing: number, runs: number): number {
  // Enough repetitions per block that a block lasts at least ~50 ms.
  const perBlock = Math.max(1, Math.ceil(50_000 / n))
  const times: number[] = []
  for (let r = 0; r < runs; r++) {
    const stores = Array.from({ length: perBlock }, (_, k) => {
      setActivePinia(createPinia())
      const store = useAtomsStore()
      store.addAtoms(placedAtoms(existing, `old${r}-${k}-`))
      return { store, batch: answerTree(n, `new${r}-${k}-`) }
    })
    const started = performance.now()
    for (const { store, batch } of stores) store.addAtoms(batch)
    times.push((performance.now() - started) / perBlock)
    for (const { store } of stores)
      if (Object.keys(store.positions).length !== existing + n) throw new Error('not every atom was placed')
  }
  return median(times)
}

function timePushSnapshot(n: number, runs: number): number {
  setActivePinia(createPinia())
  const store = useAtomsStore()
  store.addAtoms(placedAtoms(n, 'mem-'))
  const perBlock = 10
  const times: number[] = []
  for (let r = 0; r < runs; r++) {
    const started = performance.now()
    for (let k = 0; k < perBlock; k++) store.pushSnapshot()
    times.push((performance.now() - started) / perBlock)
  }
  return median(times)
}

export interface AtomsBenchResult {
  /** addAtoms of a 5,000-atom answer onto 500 placed atoms, with its layout. */
  addAtoms5000Ms: number
  pushSnapshot20000Ms: number
  layout10000Ms: number
  layout40000Ms: number
  /** 40,000-atom layout time over the 10,000-atom one; linear is 4. */
  layoutRatio: number
}

export function runAtomsBenchmark(runs = 7): AtomsBenchResult {
  // Warm-up, so that the first measured run does not pay for compilation.
  timeAddAtoms(10000, 1000, 2)
  // The two sizes in turns, so that a busy moment of the machine falls on both.
  const small: number[] = []
  const large: number[] = []
  for (let r = 0; r < runs; r++) {
    small.push(timeAddAtoms(10000, 0, 1))
    large.push(timeAddAtoms(40000, 0, 1))
  }
  const layout10000Ms = median(small)
  const layout40000Ms = median(large)
  return {
    addAtoms5000Ms: round(timeAddAtoms(5000, 500, runs)),
    pushSnapshot20000Ms: round(timePushSnapshot(20000, runs)),
    layout10000Ms: round(layout10000Ms),
    layout40000Ms: round(layout40000Ms),
    layoutRatio: round(layout40000Ms / layout10000Ms),
  }
}
