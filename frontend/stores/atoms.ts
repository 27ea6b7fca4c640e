import { defineStore } from 'pinia'
import { computed, ref, shallowRef, toRaw, triggerRef } from 'vue'
import {
  deleteAtoms,
  failureLabels,
  logFailure,
  markChildrenParsed,
  saveAtomColor,
  saveAtomPosition,
  saveAtoms,
} from '../data/db'
import { newId } from '../data/ids'
import { columnPitch, layoutMargin, rowOffset } from '../data/layout'
import type { Atom, Position, PositionMap, PositionUpdate, Snapshot } from '../data/types'
import { cutTitle } from '../parser/atoms'
import {
  decomposeChain,
  deepParseWithAi,
  expandHtml,
  expandMarkdown,
  retryFirstLevel,
  type ChainNode,
  type ParentContext,
} from '../parser/expanders'
import {
  ancestorsOf,
  atomsById,
  childrenIndex,
  clusterPositions,
  descendantsOf,
  layoutNewAtoms,
  sameText,
} from './atoms-layout'
import { useHistoryStore } from './history'
import { useSkiaStore } from './skia'

export interface LightningTarget {
  atomId: string
  /** Milliseconds since 1970, so that a second request for the same atom is a new value. */
  tick: number
}

export const retryFailedBody = 'Sonnet could not detect structure either. Use Explore to parse manually.'

const fallbackPosition: Position = { x: layoutMargin, y: layoutMargin }

export function makeBlankAtom(parentId: string | null, depth: number, sessionId: string): Atom {
  return {
    id: newId(),
    title: 'New atom',
    body: '',
    parent_id: parentId,
    session_id: sessionId,
    timestamp: Date.now(),
    noise: false,
    depth,
    raw_content: '',
    children_parsed: true,
  }
}

const withMember = (set: ReadonlySet<string>, id: string) => new Set(set).add(id)
const withoutMember = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set)
  next.delete(id)
  return next
}

// Every atom in memory (all sessions loaded or made in this run), where each
// stands, and the canvas view state. Memory changes first; the database
// writes follow, some awaited, some in the background.
export const useAtomsStore = defineStore('atoms', () => {
  const history = useHistoryStore()
  const skia = useSkiaStore()

  const atoms = ref<Atom[]>([])
  const activeAtomId = ref<string | null>(null)
  const expandedAtomId = ref<string | null>(null)
  const headAtomId = ref<string | null>(null)
  // A plain map behind one signal: the canvas reads every position on each
  // pass over a large session, and per-entry proxies and dependencies cost far
  // more than the reads. Every change below writes the map and then calls
  // `positionsChanged`.
  const positions = shallowRef<PositionMap>({})
  const positionsChanged = () => triggerRef(positions)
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
  // Per id: the clock when first in memory, times two, plus one when it came in
  // stored; a number, not an object, for each of possibly many thousands of atoms.
  const firstSeen = new Map<string, number>()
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

  function remember(list: readonly Atom[], loaded: boolean): void {
    const stamp = clock * 2 + (loaded ? 1 : 0)
    for (const atom of list) if (!firstSeen.has(atom.id)) firstSeen.set(atom.id, stamp)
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
    return [...(childrenByParent.value.get(id) ?? [])]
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
      }
    }
    triggerRef(atoms)
    triggerRef(positions)
  }

  /** The saving rule: an atom is stored with the position it has in memory now. */
  function withCurrentPositions(list: readonly Atom[]): Atom[] {
    for (const atom of list) {
      const p = positions.value[atom.id]
      if (p) {
        atom.x = p.x
        atom.y = p.y
      } else {
        delete atom.x
        delete atom.y
      }
    }
    return [...list]
  }

  function save(list: readonly Atom[]): Promise<void> {
    return saveAtoms(withCurrentPositions(list.filter((a) => !memoryOnlyIds.has(a.id))))
  }

  function pushSnapshot(): void {
    // The plain records: the history copies them, and copying through the
    // reactive proxies costs several times more with many atoms in memory.
    history.push(toRaw(atoms.value), toRaw(positions.value))
  }

  function setPositionEntry(id: string, x: number, y: number): void {
    positions.value[id] = { x, y }
    positionsChanged()
    saveAtomPosition(id, x, y).catch(logFailure(failureLabels.saveAtomPosition))
  }

  function setPosition(id: string, x: number, y: number): void {
    setPositionEntry(id, x, y)
    pushSnapshot()
  }

  function setPositionsBatch(updates: readonly PositionUpdate[]): void {
    for (const u of updates) setPositionEntry(u.id, u.x, u.y)
    pushSnapshot()
  }

  function toggleCollapse(id: string): void {
    const set = collapsedAtomIds.value
    collapsedAtomIds.value = set.has(id) ? withoutMember(set, id) : withMember(set, id)
  }

  function toggleCluster(id: string): void {
    const wasCluster = clusterAtomIds.value.has(id)
    clusterAtomIds.value = wasCluster ? withoutMember(clusterAtomIds.value, id) : withMember(clusterAtomIds.value, id)
    const p = positions.value[id]
    if (!p) return
    const children = childrenOf(id).filter((c) => !c.noise)
    if (children.length === 0) return
    setPositionsBatch(clusterPositions(children, p, !wasCluster))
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
    if (atom) atom.relevant = !atom.relevant
  }

  function setAtomColor(id: string, color: string | null): void {
    const atom = find(id)
    if (!atom) return
    if (color === null) delete atom.color
    else atom.color = color
    saveAtomColor(id, color).catch(logFailure(failureLabels.saveAtomColor))
  }

  function clearSession(sessionId: string): void {
    const kept: Atom[] = []
    for (const atom of atoms.value) {
      if (atom.session_id === sessionId) delete positions.value[atom.id]
      else kept.push(atom)
    }
    positionsChanged()
    atoms.value = kept
  }

  function clearLastDeepParseParentId(): void {
    lastDeepParseParentId.value = null
  }

  function updateAtom(id: string, title: string, body: string): void {
    const atom = find(id)
    if (!atom) return
    atom.title = title
    atom.body = body
  }

  async function commitAtomEdit(id: string, title: string, body: string): Promise<void> {
    const atom = find(id)
    if (!atom) return
    atom.title = title
    atom.body = body
    try {
      await save([atom])
    } catch (error) {
      logFailure(failureLabels.commitAtomEdit)(error)
    }
    pushSnapshot()
  }

  /** Appends an atom whose position the caller has already set; no layout. */
  function appendPlaced(atom: Atom): Atom {
    remember([atom], false)
    atoms.value.push(atom)
    return atoms.value[atoms.value.length - 1]!
  }

  function openForEditing(id: string): void {
    setExpanded(id)
    insertingAtomId.value = id
  }

  async function insertRootAtom(sessionId: string): Promise<Atom> {
    const blank = makeBlankAtom(null, 0, sessionId)
    addAtoms([blank])
    const atom = find(blank.id)!
    openForEditing(atom.id)
    await save([atom])
    return atom
  }

  async function createIndependentAtom(sessionId: string, title: string, body: string): Promise<Atom> {
    const made: Atom = {
      id: newId(),
      title: cutTitle(title),
      body,
      parent_id: null,
      session_id: sessionId,
      timestamp: Date.now(),
      noise: false,
      depth: 0,
      raw_content: '',
      children_parsed: true,
    }
    addAtoms([made])
    const atom = find(made.id)!
    await save([atom])
    pushSnapshot()
    return atom
  }

  /** Gives every child of the atom that depth, their children depth + 1, and so on. */
  function setSubtreeDepth(id: string, depth: number): void {
    const index = childrenByParent.value
    const seen = new Set([id])
    let level = index.get(id) ?? []
    let d = depth
    while (level.length > 0) {
      const next: Atom[] = []
      for (const child of level) {
        if (seen.has(child.id)) continue
        seen.add(child.id)
        child.depth = d
        next.push(...(index.get(child.id) ?? []))
      }
      level = next
      d += 1
    }
  }

  /** Moves every descendant that has a position by dy. */
  function shiftSubtree(id: string, dy: number): void {
    for (const atom of descendants(id)) {
      const p = positions.value[atom.id]
      if (p) positions.value[atom.id] = { x: p.x, y: p.y + dy }
    }
    positionsChanged()
  }

  const positionOr = (id: string, fallback: Position): Position => positions.value[id] ?? fallback

  async function insertAtomAbove(id: string): Promise<void> {
    const a = find(id)
    if (!a) return
    const blank = makeBlankAtom(a.parent_id, a.depth, a.session_id)
    a.parent_id = blank.id
    a.depth += 1
    setSubtreeDepth(a.id, a.depth + 1)
    const p = positionOr(a.id, fallbackPosition)
    positions.value[blank.id] = { x: p.x, y: p.y }
    positions.value[a.id] = { x: p.x, y: p.y + rowOffset }
    positionsChanged()
    shiftSubtree(a.id, rowOffset)
    const n = appendPlaced(blank)
    openForEditing(n.id)
    await save([n, a, ...descendants(a.id)])
  }

  async function insertAtomChild(id: string): Promise<void> {
    const a = find(id)
    if (!a) return
    const blank = makeBlankAtom(a.id, a.depth + 1, a.session_id)
    const p = positionOr(a.id, fallbackPosition)
    const children = childrenOf(a.id)
    const x = children.length === 0 ? p.x : Math.max(...children.map((c) => positionOr(c.id, p).x)) + columnPitch
    positions.value[blank.id] = { x, y: p.y + rowOffset }
    positionsChanged()
    const n = appendPlaced(blank)
    openForEditing(n.id)
    await save([n])
  }

  async function intercalateAtom(id: string): Promise<void> {
    const a = find(id)
    if (!a) return
    const children = childrenOf(a.id)
    if (children.length === 0) return
    const blank = makeBlankAtom(a.id, a.depth + 1, a.session_id)
    const p = positionOr(a.id, fallbackPosition)
    const xs = children.map((c) => positionOr(c.id, p).x)
    for (const child of children) {
      child.parent_id = blank.id
      child.depth += 1
      setSubtreeDepth(child.id, child.depth + 1)
      const cp = positions.value[child.id]
      if (cp) positions.value[child.id] = { x: cp.x, y: cp.y + rowOffset }
      shiftSubtree(child.id, rowOffset)
    }
    positions.value[blank.id] = { x: (Math.min(...xs) + Math.max(...xs)) / 2, y: p.y + rowOffset }
    positionsChanged()
    const n = appendPlaced(blank)
    openForEditing(n.id)
    await save([n, ...descendants(n.id)])
  }

  function removeAtomsFromState(ids: Iterable<string>): void {
    const removed = new Set(ids)
    atoms.value = atoms.value.filter((a) => !removed.has(a.id))
    for (const id of removed) delete positions.value[id]
    positionsChanged()
    if (activeAtomId.value !== null && removed.has(activeAtomId.value)) activeAtomId.value = null
    if (expandedAtomId.value !== null && removed.has(expandedAtomId.value)) expandedAtomId.value = null
    if (headAtomId.value !== null && removed.has(headAtomId.value)) headAtomId.value = null
    collapsedAtomIds.value = new Set([...collapsedAtomIds.value].filter((id) => !removed.has(id)))
    clusterAtomIds.value = new Set([...clusterAtomIds.value].filter((id) => !removed.has(id)))
  }

  /** Database rows and links of removed atoms go in the background. */
  function forget(ids: readonly string[]): void {
    deleteAtoms(ids).catch(logFailure(failureLabels.deleteAtoms))
    for (const id of ids) skia.deleteLinksForAtom(id).catch(logFailure(failureLabels.deleteLinksForAtom))
  }

  function deleteAtomWithDescendants(id: string): void {
    const ids = [id, ...descendants(id).map((a) => a.id)]
    removeAtomsFromState(ids)
    forget(ids)
    pushSnapshot()
  }

  function deleteAtomKeepChain(id: string): void {
    const a = find(id)
    if (!a) return
    const children = childrenOf(a.id).filter((c) => c.id !== a.id)
    for (const child of children) {
      child.parent_id = a.parent_id
      child.depth = a.depth
      setSubtreeDepth(child.id, a.depth + 1)
    }
    removeAtomsFromState([a.id])
    forget([a.id])
    const moved = children.flatMap((c) => [c, ...descendants(c.id)])
    save(moved).catch(logFailure(failureLabels.saveAtoms))
    pushSnapshot()
  }

  function deleteAtom(id: string): void {
    removeAtomsFromState([id])
    forget([id])
    pushSnapshot()
  }

  /**
   * The frame shared by the expansions: guard, mark as parsing, run, add and
   * save the children, store the parsed mark, record one history step.
   */
  async function expand(id: string, needsUnparsed: boolean, run: (atom: Atom) => Promise<Atom[]> | Atom[]) {
    const atom = find(id)
    if (!atom || deepParsingIds.value.has(id)) return
    if (needsUnparsed && (atom.children_parsed || atom.raw_content === '')) return
    deepParsingIds.value = withMember(deepParsingIds.value, id)
    try {
      const children = await run(atom)
      atom.children_parsed = true
      if (children.length > 0) {
        addAtoms(children)
        await save(children)
        lastDeepParseParentId.value = atom.id
      }
      await markChildrenParsed(atom.id)
      pushSnapshot()
    } finally {
      deepParsingIds.value = withoutMember(deepParsingIds.value, id)
    }
  }

  function buildParentContext(atom: Atom): ParentContext | null {
    const parent = find(atom.parent_id)
    if (!parent) return null
    const ancestorTitles: string[] = []
    let current = parent
    while (ancestorTitles.length < 2 && current.parent_id !== null) {
      const up = find(current.parent_id)
      if (!up) break
      ancestorTitles.unshift(up.title)
      current = up
    }
    return { parentTitle: parent.title, parentBody: parent.body, ancestorTitles }
  }

  function deepParseAtom(id: string): Promise<void> {
    return expand(id, true, async (atom) => {
      const children = await deepParseWithAi(atom, atom.session_id, buildParentContext(atom))
      const whole = children.length === 1 && sameText(children[0]!.raw_content, atom.raw_content)
      return whole ? [] : children
    })
  }

  const exploreSemantic = deepParseAtom

  function exploreSyntactic(id: string): Promise<void> {
    return expand(id, false, (atom) => {
      lightningTarget.value = { atomId: atom.id, tick: Date.now() }
      const chain: ChainNode[] = getAncestors(atom.id).map((a) => ({ title: a.title, text: a.body || a.title }))
      return decomposeChain(atom, chain, atom.session_id)
    })
  }

  function expandAtomMarkdown(id: string): Promise<void> {
    return expand(id, true, (atom) => expandMarkdown(atom, atom.session_id))
  }

  function expandAtomHtml(id: string): Promise<void> {
    return expand(id, true, (atom) => {
      const result = expandHtml(atom, atom.session_id)
      const first = result[0]
      if (!first || !sameText(first.raw_content, atom.raw_content)) return result
      const rest = result.slice(1)
      for (const child of rest) if (child.parent_id === first.id) child.parent_id = atom.id
      return rest
    })
  }

  async function retryUnstructured(id: string): Promise<void> {
    const atom = find(id)
    if (!atom || !atom.unstructured || retryingIds.value.has(id)) return
    retryingIds.value = withMember(retryingIds.value, id)
    try {
      const children = await retryFirstLevel(atom, atom.session_id)
      if (!children) {
        atom.body = retryFailedBody
        return
      }
      atom.unstructured = false
      atom.body = ''
      atom.children_parsed = true
      addAtoms(children)
      await save(children)
      await markChildrenParsed(atom.id)
      pushSnapshot()
    } finally {
      retryingIds.value = withoutMember(retryingIds.value, id)
    }
  }

  function dismissUnstructured(id: string): void {
    const atom = find(id)
    if (!atom) return
    atom.unstructured = false
    atom.body = ''
  }

  async function applySnapshot(snapshot: Snapshot): Promise<void> {
    const taken = snapshotTimes.get(toRaw(snapshot))
    const inSnapshot = new Set(snapshot.atoms.map((a) => a.id))
    const missing: string[] = []
    const kept: Atom[] = []
    for (const atom of toRaw(atoms.value)) {
      if (inSnapshot.has(atom.id)) continue
      const seen = firstSeen.get(atom.id)
      // An unstamped snapshot cannot be placed in time: keep every stored atom.
      if (seen !== undefined && seen % 2 === 1 && (taken === undefined || (seen - 1) / 2 >= taken)) kept.push(atom)
      else missing.push(atom.id)
    }
    const restored = snapshot.atoms.map((a) => ({ ...a }))
    remember(restored, false)
    const nextPositions: PositionMap = {}
    for (const [id, p] of Object.entries(snapshot.positions)) nextPositions[id] = { x: p.x, y: p.y }
    for (const atom of kept) {
      const p = positions.value[atom.id]
      if (p) nextPositions[atom.id] = { x: p.x, y: p.y }
    }
    atoms.value = [...restored, ...kept]
    positions.value = nextPositions
    activeAtomId.value = null
    expandedAtomId.value = null
    headAtomId.value = null
    collapsedAtomIds.value = new Set()
    clusterAtomIds.value = new Set()
    if (missing.length > 0) await deleteAtoms(missing)
    await save(restored)
  }

  return {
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
    setPosition,
    setPositionsBatch,
    toggleCollapse,
    toggleCluster,
    setActive,
    setExpanded,
    setHead,
    clearHead,
    toggleRelevant,
    setAtomColor,
    clearSession,
    clearLastDeepParseParentId,
    updateAtom,
    commitAtomEdit,
    insertRootAtom,
    createIndependentAtom,
    insertAtomAbove,
    insertAtomChild,
    intercalateAtom,
    removeAtomsFromState,
    deleteAtomWithDescendants,
    deleteAtomKeepChain,
    deleteAtom,
    deepParseAtom,
    exploreSemantic,
    exploreSyntactic,
    expandAtomMarkdown,
    expandAtomHtml,
    retryUnstructured,
    dismissUnstructured,
    buildParentContext,
    pushSnapshot,
    applySnapshot,
  }
})
