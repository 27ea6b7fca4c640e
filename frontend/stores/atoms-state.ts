// The atoms store's state: every atom in memory (all sessions loaded or made in
// this run), where each stands, the canvas view state, the lookups derived from
// them, the placing of new atoms and the changes that touch memory only. The
// edits that are stored and recorded are in atoms-edits.ts, the expansions in
// atoms-expansion.ts; atoms.ts joins the three into the one store.

import { computed, ref, shallowRef, toRaw, triggerRef } from 'vue'
import type { Atom, Position, PositionMap, Snapshot } from '../data/types'
import { ancestorsOf, atomsById, childrenIn, childrenIndex, descendantsOf, walkDescendants } from '../data/atom-tree'
import { layoutNewAtoms } from './atoms-layout'
import { atomChanged, positionChanged, trackPositions, useHistoryStore } from './history'

export interface LightningTarget {
  atomId: string
  /** Milliseconds since 1970, so that a second request for the same atom is a new value. */
  tick: number
}

export const withMember = (set: ReadonlySet<string>, id: string) => new Set(set).add(id)
export const withoutMember = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set)
  next.delete(id)
  return next
}

export type AtomsState = ReturnType<typeof createAtomsState>

/** What memory held of a session at one moment (`markSession`): per atom id. */
export type SessionMark = Map<string, { atom: Atom; fields: Atom; position: Position | undefined }>

const samePosition = (a: Position | undefined, b: Position | undefined) =>
  a === b || (a !== undefined && b !== undefined && a.x === b.x && a.y === b.y)

function sameFields(a: Atom, b: Atom): boolean {
  const keys = Object.keys(a) as (keyof Atom)[]
  if (keys.length !== Object.keys(b).length) return false
  return keys.every((k) => a[k] === b[k])
}

/** Called once inside the store's setup. */
export function createAtomsState() {
  const history = useHistoryStore()

  const atoms = ref<Atom[]>([])
  const activeAtomId = ref<string | null>(null)
  const expandedAtomId = ref<string | null>(null)
  const headAtomId = ref<string | null>(null)
  // A plain map behind one signal: the canvas reads every position on each
  // pass over a large session, and per-entry proxies and dependencies cost far
  // more than the reads. Every change writes the map and then calls
  // `positionsChanged`. The history is told of each change too (`place`, or
  // `positionChanged` for many at once), so that a step reads only those.
  const positions = shallowRef<PositionMap>({})
  trackPositions(positions.value)
  const positionsChanged = () => triggerRef(positions)
  const place = (id: string, p: Position) => {
    positions.value[id] = p
    positionChanged(positions.value, id)
  }
  const collapsedAtomIds = ref<Set<string>>(new Set())
  const clusterAtomIds = ref<Set<string>>(new Set())
  const deepParsingIds = ref<Set<string>>(new Set())
  const retryingIds = ref<Set<string>>(new Set())
  const insertingAtomId = ref<string | null>(null)
  const lastDeepParseParentId = ref<string | null>(null)
  const lightningTarget = ref<LightningTarget | null>(null)
  // A card to bring into view once it is drawn (a chat turn's new root); the canvas clears it.
  const revealAtomId = ref<string | null>(null)
  const skiaActive = ref(false)

  // What undo may delete. Opening a session from the list and importing a
  // session file add atoms that are (or are being) stored without a history
  // step, so older snapshots lack them although they are in the database.
  // Their callers say so (`addAtoms(list, { stored: true })`); the store notes,
  // per id, when the atom was first in memory this run and whether it came in
  // stored, and stamps each history entry with the same clock. Restoring a
  // snapshot keeps every atom that came in stored after that snapshot was taken.
  let clock = 0
  const firstSeen = new Map<string, { at: number; loaded: boolean }>()
  const snapshotTimes = new WeakMap<Snapshot, number>()

  history.$onAction(({ name, after }) => {
    if (name !== 'push') return
    after(() => {
      clock += 1
      const pushed = history._stack[history._stack.length - 1]
      if (pushed) snapshotTimes.set(toRaw(pushed), clock)
    })
  })

  // Atoms that live in memory only (the "Error" atom of a failed turn): no save
  // of the store writes them, also when undo or redo brings them back.
  const memoryOnlyIds = new Set<string>()

  // Sessions deleted in this run: undo and redo leave their atoms out, since
  // their rows are gone and no atom can be stored without its session row.
  const deletedSessionIds = new Set<string>()

  function remember(list: readonly Atom[], loaded: boolean): void {
    for (const atom of list) if (!firstSeen.has(atom.id)) firstSeen.set(atom.id, { at: clock, loaded })
  }

  // Lookups by id and by parent, derived from the list: each is rebuilt once
  // after the list (or a parent link) changes, not on every lookup, so the
  // many cards' derived values stay cheap.
  const byId = computed(() => atomsById(atoms.value))
  const childrenByParent = computed(() => childrenIndex(atoms.value))

  const find = (id: string | null): Atom | undefined => (id === null ? undefined : byId.value.get(id))

  const activeAtom = computed(() => find(activeAtomId.value) ?? null)

  const visibleAtoms = computed<Atom[]>(() => {
    const id = activeAtomId.value
    if (id === null) return atoms.value.filter((a) => !a.noise)
    const active = find(id)
    if (!active) return []
    // A set, because in a parent cycle an ancestor can also be a child.
    return [...new Set([...getAncestors(id), active, ...childrenOf(id)])].filter((a) => !a.noise)
  })

  const shadowAtomIds = computed<string[]>(() => {
    const visible = new Set(visibleAtoms.value.map((a) => a.id))
    return atoms.value.filter((a) => !visible.has(a.id)).map((a) => a.id)
  })

  const breadcrumb = computed<Atom[]>(() => (activeAtomId.value === null ? [] : getAncestors(activeAtomId.value)))

  function getAncestors(id: string): Atom[] {
    return ancestorsOf(byId.value, id)
  }

  function childrenOf(id: string): Atom[] {
    return [...childrenIn(childrenByParent.value, id)]
  }

  /** Every atom in memory whose parent chain leads to the id, depth first. */
  function descendants(id: string): Atom[] {
    return descendantsOf(childrenByParent.value, id)
  }

  /**
   * Adds atoms to memory, placing those without a position. `stored`: they come
   * from the database or a session file and are not the product of an action
   * that records a history step, so no older snapshot may delete them.
   * `memoryOnly`: they are never written to the database.
   */
  function addAtoms(list: readonly Atom[], options: { stored?: boolean; memoryOnly?: boolean } = {}): void {
    if (list.length === 0) return
    const added = list.map((a) => toRaw(a))
    if (deletedSessionIds.size > 0) for (const atom of added) deletedSessionIds.delete(atom.session_id)
    remember(added, options.stored === true)
    if (options.memoryOnly) for (const atom of added) memoryOnlyIds.add(atom.id)
    // A large answer adds thousands of atoms: they are written into the plain
    // list and position map, and their readers are told once at the end, not
    // once per atom and position through the reactive proxies.
    const rawAtoms = toRaw(atoms.value)
    const rawPositions = toRaw(positions.value)
    const batch: Atom[] = []
    for (const atom of added) {
      rawAtoms.push(atom)
      if (atom.x != null && atom.y != null) rawPositions[atom.id] = { x: atom.x, y: atom.y }
      else batch.push(atom)
    }
    if (batch.length > 0) {
      const batchSet = new Set<Atom>(batch)
      const others = rawAtoms.filter((a) => !batchSet.has(a))
      const placed = layoutNewAtoms(batch, others, rawPositions)
      for (const atom of batch) {
        const p = placed.get(atom.id)
        if (!p) continue
        rawPositions[atom.id] = p
        atom.x = p.x
        atom.y = p.y
        atomChanged(atom)
      }
    }
    positionChanged(rawPositions)
    triggerRef(atoms)
    triggerRef(positions)
  }

  /** Appends an atom whose position the caller has already set; no layout. */
  function appendPlaced(atom: Atom): Atom {
    remember([atom], false)
    atoms.value.push(atom)
    return atoms.value[atoms.value.length - 1]!
  }

  function toggleCollapse(id: string): void {
    const set = collapsedAtomIds.value
    collapsedAtomIds.value = set.has(id) ? withoutMember(set, id) : withMember(set, id)
  }

  function setActive(id: string | null): void {
    activeAtomId.value = id
    expandedAtomId.value = null
  }

  function setExpanded(id: string | null): void {
    expandedAtomId.value = expandedAtomId.value === id ? null : id
  }

  function setHead(id: string): void {
    headAtomId.value = id
    setActive(id)
  }

  function clearHead(): void {
    headAtomId.value = null
  }

  function toggleRelevant(id: string): void {
    const atom = find(id)
    if (!atom) return
    atom.relevant = !atom.relevant
    atomChanged(atom)
  }

  function clearSession(sessionId: string): void {
    const kept: Atom[] = []
    for (const atom of atoms.value) {
      if (atom.session_id === sessionId) delete positions.value[atom.id]
      else kept.push(atom)
    }
    positionChanged(positions.value)
    positionsChanged()
    atoms.value = kept
  }

  /** What memory holds of a session now: per atom, its record, a copy of its fields and its position. */
  function markSession(sessionId: string): SessionMark {
    const mark: SessionMark = new Map()
    const rawPositions = toRaw(positions.value)
    for (const atom of toRaw(atoms.value)) {
      if (atom.session_id !== sessionId) continue
      const raw = toRaw(atom)
      mark.set(raw.id, { atom: raw, fields: { ...raw }, position: rawPositions[raw.id] })
    }
    return mark
  }

  /**
   * The session's stored atoms take the place of what memory held of it when
   * the mark was taken, as `clearSession` and then `addAtoms(stored, { stored:
   * true })` would. What changed in memory since the mark stays as memory has
   * it: an atom added, edited or moved meanwhile keeps its record and position
   * (its row may have been read before the change was written), one deleted
   * meanwhile stays deleted. The session's atoms come in the stored order, then
   * those not stored yet. Answers the ids of the session's atoms now in memory.
   */
  function replaceStoredSession(sessionId: string, stored: readonly Atom[], mark: SessionMark): string[] {
    const rawPositions = toRaw(positions.value)
    const others: Atom[] = []
    const changed = new Map<string, { atom: Atom; position: Position | undefined }>()
    const present = new Set<string>()
    for (const atom of toRaw(atoms.value)) {
      const raw = toRaw(atom)
      if (raw.session_id !== sessionId) {
        others.push(raw)
        continue
      }
      present.add(raw.id)
      const before = mark.get(raw.id)
      const position = rawPositions[raw.id]
      const same =
        before !== undefined &&
        before.atom === raw &&
        samePosition(before.position, position) &&
        sameFields(before.fields, raw)
      if (!same) changed.set(raw.id, { atom: raw, position })
      delete rawPositions[raw.id]
    }
    const list: Atom[] = []
    for (const row of stored) {
      if (mark.has(row.id) && !present.has(row.id)) continue
      list.push(changed.get(row.id)?.atom ?? row)
    }
    const listed = new Set(list.map((a) => a.id))
    for (const [id, { atom }] of changed) if (!listed.has(id)) list.push(atom)
    atoms.value = others
    addAtoms(list, { stored: true })
    for (const [id, { position }] of changed) {
      if (position) rawPositions[id] = position
      else delete rawPositions[id]
    }
    positionChanged(rawPositions)
    positionsChanged()
    return list.map((a) => a.id)
  }

  /** The session was deleted: its atoms leave memory and never come back with undo or redo. */
  function clearDeletedSession(sessionId: string): void {
    deletedSessionIds.add(sessionId)
    clearSession(sessionId)
  }

  function clearLastDeepParseParentId(): void {
    lastDeepParseParentId.value = null
  }

  function updateAtom(id: string, title: string, body: string): void {
    const atom = find(id)
    if (!atom) return
    atom.title = title
    atom.body = body
    atomChanged(atom)
  }

  /** Gives every child of the atom that depth, their children depth + 1, and so on. */
  function setSubtreeDepth(id: string, depth: number): void {
    walkDescendants(
      childrenByParent.value,
      id,
      (child, generation) => {
        child.depth = depth + generation - 1
        atomChanged(child)
      },
      'breadth-first',
    )
  }

  /** Moves every descendant that has a position by dy. */
  function shiftSubtree(id: string, dy: number): void {
    for (const atom of descendants(id)) {
      const p = positions.value[atom.id]
      if (p) place(atom.id, { x: p.x, y: p.y + dy })
    }
    positionsChanged()
  }

  function removeAtomsFromState(ids: Iterable<string>): void {
    const removed = new Set(ids)
    atoms.value = atoms.value.filter((a) => !removed.has(a.id))
    for (const id of removed) delete positions.value[id]
    positionChanged(positions.value)
    positionsChanged()
    if (activeAtomId.value !== null && removed.has(activeAtomId.value)) activeAtomId.value = null
    if (expandedAtomId.value !== null && removed.has(expandedAtomId.value)) expandedAtomId.value = null
    if (headAtomId.value !== null && removed.has(headAtomId.value)) headAtomId.value = null
    collapsedAtomIds.value = new Set([...collapsedAtomIds.value].filter((id) => !removed.has(id)))
    clusterAtomIds.value = new Set([...clusterAtomIds.value].filter((id) => !removed.has(id)))
  }

  return {
    // What the store exposes, in its order.
    exposed: {
      atoms,
      activeAtomId,
      expandedAtomId,
      headAtomId,
      positions,
      collapsedAtomIds,
      clusterAtomIds,
      deepParsingIds,
      retryingIds,
      insertingAtomId,
      lastDeepParseParentId,
      lightningTarget,
      revealAtomId,
      skiaActive,
      activeAtom,
      visibleAtoms,
      shadowAtomIds,
      breadcrumb,
      getAncestors,
      addAtoms,
      toggleCollapse,
      setActive,
      setExpanded,
      setHead,
      clearHead,
      toggleRelevant,
      clearSession,
      markSession,
      replaceStoredSession,
      clearDeletedSession,
      clearLastDeepParseParentId,
      updateAtom,
      removeAtomsFromState,
    },
    // Shared with the edits and expansions only.
    positionsChanged,
    place,
    find,
    childrenOf,
    descendants,
    appendPlaced,
    setSubtreeDepth,
    shiftSubtree,
    remember,
    firstSeen,
    snapshotTimes,
    memoryOnlyIds,
    deletedSessionIds,
  }
}
