// The cost of one edit and one undo with many atoms in memory, in the
// program's own web view over its real database, and what fifty history steps
// hold. Bundled by run.mjs. The floor beside each figure is what copying every
// atom and position once costs in the same run (what one step took when each
// step copied the whole memory), and its memory for fifty steps.

import { createPinia, setActivePinia } from 'pinia'
import { saveAtoms, saveSession } from '../../frontend/data/db'
import type { Atom, Session, Snapshot } from '../../frontend/data/types'
import { useAtomsStore } from '../../frontend/stores/atoms'
import { useHistoryStore, type HistoryEntry } from '../../frontend/stores/history'

const perSession = 500
const body = 'A paragraph of an answer as a model writes it, with a few clauses and a closing remark.'

function sessionAtoms(sessionId: string, n: number, prefix: string): Atom[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `${prefix}-${i}`,
    title: `Atom ${i}`,
    body,
    parent_id: i < 5 ? null : `${prefix}-${Math.floor((i - 5) / 4)}`,
    session_id: sessionId,
    timestamp: 1_700_000_000_000 + i,
    noise: false,
    depth: 1,
    raw_content: body,
    children_parsed: true,
    x: (i % 40) * 310,
    y: Math.floor(i / 40) * 130,
  }))
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!
const round = (v: number) => Math.round(v * 100) / 100

// Bytes of script objects as the engine lays them out on a 64-bit machine,
// roughly: a header and one slot per field or element. The same estimate is
// applied to the history's own objects and to the whole-memory copies.
const objectBytes = (fields: number) => 16 + 8 * fields
const mapEntryBytes = 32

/** What the history's steps hold: each distinct copy, chunk and step counted once. */
function heldBytes(stack: readonly Snapshot[]): number {
  const seen = new Set<object>()
  let bytes = 0
  const count = (o: object, size: number) => {
    if (seen.has(o)) return
    seen.add(o)
    bytes += size
  }
  for (const entry of stack) {
    if (!('atomChunks' in entry)) {
      // A plain whole copy.
      bytes += objectBytes(2) + objectBytes(entry.atoms.length)
      for (const a of entry.atoms) count(a, objectBytes(Object.keys(a).length))
      for (const id in entry.positions) bytes += mapEntryBytes + objectBytes(2)
      continue
    }
    const held = entry as HistoryEntry
    count(held, objectBytes(2) + objectBytes(held.atomChunks.length) + objectBytes(held.positionChunks.length))
    for (const chunk of held.atomChunks) {
      count(chunk, objectBytes(chunk.length))
      for (const a of chunk) count(a, objectBytes(Object.keys(a).length) + objectBytes(2))
    }
    for (const chunk of held.positionChunks) {
      count(chunk, objectBytes(chunk.length))
      for (const p of chunk) count(p, objectBytes(4))
    }
  }
  return bytes
}

/** The same estimate for fifty steps that each copy every atom and position. */
function wholeCopyBytes(atoms: readonly Atom[], positions: number): number {
  const perStep =
    objectBytes(2) +
    objectBytes(atoms.length) +
    atoms.reduce((sum, a) => sum + objectBytes(Object.keys(a).length), 0) +
    positions * (mapEntryBytes + objectBytes(2))
  return 50 * perStep
}

export interface HistoryBenchResult {
  atoms: number
  /** Median of one edit (commitAtomEdit: memory, its write, one step). */
  editMs: number
  /** Median of one undo (travel and applySnapshot with its write). */
  undoMs: number
  /** Copying every atom and position once, as a step did when it copied all. */
  copyAllMs: number
  /** Estimated bytes fifty steps of edits and moves hold, and the same for whole copies. */
  heldMiB: number
  wholeCopiesMiB: number
  heldRatio: number
}

export async function runHistoryBenchmark(n: number, round_: number): Promise<HistoryBenchResult> {
  setActivePinia(createPinia())
  const store = useAtomsStore()
  const history = useHistoryStore()
  const sessions = Math.ceil(n / perSession)
  const all: Atom[] = []
  for (let s = 0; s < sessions; s++) {
    const id = `bench-${round_}-${n}-${s}`
    const session: Session = {
      id,
      title: `Bench ${s}`,
      created_at: 1_700_000_000_000,
      updated_at: 1_700_000_000_000,
      pinned: false,
      token_count: 0,
      origin: 'internal',
    }
    await saveSession(session)
    all.push(...sessionAtoms(id, Math.min(perSession, n - s * perSession), `${id}-a`))
  }
  await saveAtoms(all)
  store.addAtoms(all, { stored: true })
  store.pushSnapshot()

  const copies: number[] = []
  for (let r = 0; r < 5; r++) {
    const started = performance.now()
    const raw = store.atoms.map((a) => ({ ...a }))
    const positions: Record<string, { x: number; y: number }> = {}
    for (const [id, p] of Object.entries(store.positions)) positions[id] = { x: p.x, y: p.y }
    copies.push(performance.now() - started)
    if (raw.length !== n) throw new Error('not every atom copied')
  }

  // Fifty steps: edits and moves of atoms spread over memory.
  const edits: number[] = []
  for (let step = 0; step < 49; step++) {
    const atom = all[(step * 7919) % n]!
    const started = performance.now()
    if (step % 2 === 0) await store.commitAtomEdit(atom.id, `Edited ${step}`, body)
    else store.setPosition(atom.id, step * 10, -step * 10)
    if (step % 2 === 0) edits.push(performance.now() - started)
  }
  if (history._stack.length !== 50) throw new Error(`the history holds ${history._stack.length} steps`)
  const held = heldBytes(history._stack)
  const whole = wholeCopyBytes(store.atoms, Object.keys(store.positions).length)

  const undos: number[] = []
  for (let k = 0; k < 10; k++) {
    const snapshot = history.travel(-1)
    if (!snapshot) throw new Error('nothing to undo')
    const started = performance.now()
    await store.applySnapshot(snapshot)
    undos.push(performance.now() - started)
  }
  return {
    atoms: n,
    editMs: round(median(edits)),
    undoMs: round(median(undos)),
    copyAllMs: round(median(copies)),
    heldMiB: round(held / 2 ** 20),
    wholeCopiesMiB: round(whole / 2 ** 20),
    heldRatio: round(held / whole),
  }
}
