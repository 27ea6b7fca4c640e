import { defineStore } from 'pinia'
import { computed, shallowRef, ref, toRaw } from 'vue'
import type { Atom, Position, PositionMap, Snapshot } from '../data/types'

export const maxSnapshots = 50

// Each step holds a copy of every atom and position in memory, but a copy is
// made only once per content: a live atom that has not changed since the last
// push keeps the copy it had, and so do the steps that hold it. The copies are
// frozen, so no step can change under another. A step's lists are cut into
// chunks at atoms chosen by their id (not by their index, so that an insert or
// a delete disturbs only the chunk around it), and a chunk whose members are
// all the previous step's is that step's chunk: a step costs what changed.
//
// When memory holds the very list and position map the last step was taken
// from, a step does not look at each atom and position: the list is compared
// by identity, and only the chunks holding what the store marked as changed
// (`atomChanged`, `positionChanged`) are copied anew.

interface FrozenAtom {
  copy: Readonly<Atom>
  cut: boolean
}

export interface FrozenPosition extends Position {
  readonly id: string
  readonly cut: boolean
}

// Live atom → its copy, dropped by `atomChanged`. Keyed by the live record,
// so an atom that leaves memory takes its entry with it.
const frozenAtoms = new WeakMap<Atom, FrozenAtom>()
const frozenPositions = new WeakMap<Position, FrozenPosition>()

// What was marked since the last step was taken: how many atoms (a marked
// atom is one without a copy), and per position map whose owner marks its
// changes, the ids (or `all`, when it said no more).
let atomsMarked = 0
const markedMaps = new WeakMap<PositionMap, { ids: Set<string>; all: boolean }>()

/**
 * Tells the history that the live atom's content changed: the next push copies
 * it afresh. Every change of an atom record in memory calls this.
 */
export function atomChanged(atom: Atom): void {
  frozenAtoms.delete(toRaw(atom))
  atomsMarked += 1
}

/**
 * The owner of the map promises to report every change of it through
 * `positionChanged`; a step then reads only the positions it reported.
 * A map not tracked is compared position by position at each step.
 */
export function trackPositions(map: PositionMap): void {
  const raw = toRaw(map)
  if (!markedMaps.has(raw)) markedMaps.set(raw, { ids: new Set(), all: true })
}

/** The position of the id was set, replaced or deleted in the map; without an id, any may have been. */
export function positionChanged(map: PositionMap, id?: string): void {
  const marks = markedMaps.get(toRaw(map))
  if (!marks) return
  if (id === undefined) marks.all = true
  else if (!marks.all) marks.ids.add(id)
}

/** Records that a live atom holds exactly the stored copy's content (a restored atom). */
export function atomRestored(atom: Atom, copy: Readonly<Atom>): void {
  frozenAtoms.set(toRaw(atom), { copy, cut: cutAfter(copy.id) })
}

/** The stored copy of a live atom, when it has not changed since it was copied. */
export function copyOf(atom: Atom): Readonly<Atom> | undefined {
  return frozenAtoms.get(toRaw(atom))?.copy
}

// About one atom in 64 ends a chunk; a chunk is cut at 256 whatever the ids.
const chunkMask = 63
const chunkLimit = 256

function cutAfter(id: string): boolean {
  let h = 2166136261
  for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 16777619)
  return ((h >>> 8) & chunkMask) === 0
}

function freezeAtom(live: Atom): FrozenAtom {
  const raw = toRaw(live)
  let frozen = frozenAtoms.get(raw)
  if (!frozen) {
    frozen = { copy: Object.freeze({ ...raw }), cut: cutAfter(raw.id) }
    frozenAtoms.set(raw, frozen)
  }
  return frozen
}

function freezePosition(id: string, p: Position): FrozenPosition {
  const raw = toRaw(p)
  let frozen = frozenPositions.get(raw)
  // Compared by value: a position record is small, and one changed in place must not keep its old copy.
  if (!frozen || frozen.id !== id || frozen.x !== raw.x || frozen.y !== raw.y) {
    frozen = Object.freeze({ id, x: raw.x, y: raw.y, cut: cutAfter(id) })
    frozenPositions.set(raw, frozen)
  }
  return frozen
}

type Chunks<T> = readonly (readonly T[])[]

/** Builds a step's chunks, taking the previous step's chunk wherever the members are the same. */
class ChunkBuilder<T> {
  private readonly chunks: (readonly T[])[] = []
  private buffer: T[] = []
  private readonly previous = new Map<T, readonly T[]>()

  constructor(previous: Chunks<T>) {
    for (const chunk of previous) this.previous.set(chunk[0]!, chunk)
  }

  add(item: T, cut: boolean): void {
    this.buffer.push(item)
    if (cut || this.buffer.length >= chunkLimit) this.close()
  }

  private close(): void {
    const buffer = this.buffer
    if (buffer.length === 0) return
    const old = this.previous.get(buffer[0]!)
    if (old && old.length === buffer.length && old.every((item, i) => item === buffer[i])) {
      this.chunks.push(old)
      buffer.length = 0
    } else {
      this.chunks.push(buffer)
      this.buffer = []
    }
  }

  done(): Chunks<T> {
    this.close()
    return this.chunks
  }
}

/**
 * One step. `atoms` and `positions` are built from the chunks when read:
 * the atoms are the frozen copies, the positions fresh records.
 */
export class HistoryEntry implements Snapshot {
  constructor(
    readonly atomChunks: Chunks<Readonly<Atom>>,
    readonly positionChunks: Chunks<FrozenPosition>,
  ) {}

  get atoms(): Atom[] {
    return this.atomChunks.flat() as Atom[]
  }

  get positions(): PositionMap {
    const map: PositionMap = {}
    for (const chunk of this.positionChunks) for (const p of chunk) map[p.id] = { x: p.x, y: p.y }
    return map
  }
}

// The step taken last, with the live list (a copy of it) and the map it was taken from.
let lastTaken: { entry: HistoryEntry; atoms: readonly Atom[]; positions: PositionMap } | undefined

function sameList(a: readonly Atom[], b: readonly Atom[]): boolean {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

/** The last step's atom chunks with the marked atoms copied anew, when the list is the one it was taken from. */
function markedAtomChunks(atoms: readonly Atom[]): Chunks<Readonly<Atom>> | undefined {
  if (!lastTaken || !sameList(atoms, lastTaken.atoms)) return undefined
  const chunks = lastTaken.entry.atomChunks
  if (atomsMarked === 0) return chunks
  let result: (readonly Readonly<Atom>[])[] | undefined
  let start = 0
  chunks.forEach((chunk, k) => {
    let copy: Readonly<Atom>[] | undefined
    for (let j = 0; j < chunk.length; j++) {
      // The list may hold reactive proxies of the records (a filtered reactive list does).
      const live = toRaw(atoms[start + j]!)
      if (frozenAtoms.has(live)) continue
      const frozen = freezeAtom(live).copy
      if (frozen === chunk[j]) continue
      copy ??= chunk.slice()
      copy[j] = frozen
    }
    if (copy) (result ??= chunks.slice())[k] = copy
    start += chunk.length
  })
  return result ?? chunks
}

/** The same for positions, when the map is the one the last step was taken from and every change was reported. */
function markedPositionChunks(positions: PositionMap): Chunks<FrozenPosition> | undefined {
  const marks = markedMaps.get(positions)
  if (!lastTaken || positions !== lastTaken.positions || !marks || marks.all) return undefined
  const chunks = lastTaken.entry.positionChunks
  if (marks.ids.size === 0) return chunks
  let result: (readonly FrozenPosition[])[] | undefined
  let found = 0
  let gone = false
  chunks.forEach((chunk, k) => {
    let copy: FrozenPosition[] | undefined
    for (let j = 0; j < chunk.length; j++) {
      const id = chunk[j]!.id
      if (!marks.ids.has(id)) continue
      found += 1
      const live = positions[id]
      if (!live) {
        gone = true
        continue
      }
      const frozen = freezePosition(id, live)
      if (frozen === chunk[j]) continue
      copy ??= chunk.slice()
      copy[j] = frozen
    }
    if (copy) (result ??= chunks.slice())[k] = copy
  })
  // A position added or deleted changes which ids there are: then the map is read whole.
  if (gone || found !== marks.ids.size) return undefined
  return result ?? chunks
}

/** Copies of every live atom and position, sharing what `previous` (or the last step taken) already holds. */
function takeSnapshot(atoms: readonly Atom[], positions: Readonly<PositionMap>, previous?: Snapshot): HistoryEntry {
  const rawAtoms = toRaw(atoms)
  const rawPositions = toRaw(positions) as PositionMap
  const base = previous instanceof HistoryEntry ? previous : lastTaken?.entry
  let atomChunks = markedAtomChunks(rawAtoms)
  if (!atomChunks) {
    const builder = new ChunkBuilder<Readonly<Atom>>(base?.atomChunks ?? [])
    for (const atom of rawAtoms) {
      const frozen = freezeAtom(atom)
      builder.add(frozen.copy, frozen.cut)
    }
    atomChunks = builder.done()
  }
  let positionChunks = markedPositionChunks(rawPositions)
  if (!positionChunks) {
    const builder = new ChunkBuilder<FrozenPosition>(base?.positionChunks ?? [])
    for (const id in rawPositions) {
      const frozen = freezePosition(id, rawPositions[id]!)
      builder.add(frozen, frozen.cut)
    }
    positionChunks = builder.done()
  }
  const entry = new HistoryEntry(atomChunks, positionChunks)
  takenFrom(entry, rawAtoms, rawPositions)
  return entry
}

/** Notes that memory holds exactly the entry, as taken from this list and map: what was marked is in it. */
function takenFrom(entry: HistoryEntry, atoms: readonly Atom[], positions: PositionMap): void {
  lastTaken = { entry, atoms: atoms.slice(), positions }
  atomsMarked = 0
  const marks = markedMaps.get(positions)
  if (marks) {
    marks.ids.clear()
    marks.all = false
  }
}

/**
 * The step of memory as it is now, not recorded: a restore compares it chunk
 * by chunk with the step it restores. Shares what `like` holds.
 */
export function currentEntry(atoms: readonly Atom[], positions: Readonly<PositionMap>, like?: Snapshot): HistoryEntry {
  return takeSnapshot(atoms, positions, like)
}

/** Memory was made the entry (its atoms these records, in this list, its positions this map). */
export function restoredTo(entry: HistoryEntry, atoms: readonly Atom[], positions: PositionMap): void {
  takenFrom(entry, toRaw(atoms), toRaw(positions))
}

// Undo and redo memory of the canvas; nothing of it is stored.
export const useHistoryStore = defineStore('history', () => {
  // Shallow: snapshots are plain copies and need no deep reactivity.
  const _stack = shallowRef<Snapshot[]>([])
  const _cursor = ref(-1)

  const canUndo = computed(() => _cursor.value > 0)
  const canRedo = computed(() => _cursor.value < _stack.value.length - 1)

  /** Records a new current snapshot, dropping any redo tail and the oldest beyond 50. */
  function push(atoms: readonly Atom[], positions: Readonly<PositionMap>): void {
    const stack = _stack.value.slice(0, _cursor.value + 1)
    stack.push(takeSnapshot(atoms, positions, stack[stack.length - 1]))
    if (stack.length > maxSnapshots) stack.shift()
    _stack.value = stack
    _cursor.value = stack.length - 1
  }

  /** Moves the cursor by delta and returns the stored snapshot there, or null when outside the stack. */
  function travel(delta: number): Snapshot | null {
    const target = _cursor.value + delta
    if (target < 0 || target >= _stack.value.length) return null
    _cursor.value = target
    return _stack.value[target]!
  }

  return { canUndo, canRedo, push, travel, _stack, _cursor }
})
