// The atoms store's edits and their writes: every change a person makes to the
// atoms goes through one action here, which changes memory first, writes the
// change (a change of several statements in one transaction, all or nothing)
// and records the one history step. Moves, colours, text edits, inserts,
// deletes, the atoms one action brings (an answer, a page, a paste) and the
// restoring of an undo step.

import { toRaw } from 'vue'
import {
  deleteAtoms,
  failureLabels,
  logFailure,
  saveAtomColor,
  storeImportedSession,
  writeAtomsChange,
} from '../data/db'
import { newId } from '../data/ids'
import { columnPitch, layoutMargin, rowOffset } from '../data/layout'
import type { Atom, AtomColor, Position, PositionMap, PositionUpdate, Session, SkiaLink, Snapshot } from '../data/types'
import { cutTitle, makeAtom } from '../parser/atoms'
import { clusterPositions } from './atoms-layout'
import { withMember, withoutMember, type AtomsState } from './atoms-state'
import { atomChanged, atomRestored, copyOf, HistoryEntry, useHistoryStore } from './history'
import { useSkiaStore } from './skia'

const fallbackPosition: Position = { x: layoutMargin, y: layoutMargin }

/** A snapshot's positions in order, read from the history's own copies when it holds them. */
function eachPosition(snapshot: Snapshot, visit: (id: string, p: Readonly<Position>) => void): void {
  if (snapshot instanceof HistoryEntry) return snapshot.eachPosition(visit)
  for (const [id, p] of Object.entries(snapshot.positions)) visit(id, p)
}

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

export type AtomEdits = ReturnType<typeof createAtomEdits>

/** Called once inside the store's setup, over its state. */
export function createAtomEdits(state: AtomsState) {
  const history = useHistoryStore()
  const skia = useSkiaStore()
  const { atoms, positions, clusterAtomIds, activeAtomId, expandedAtomId, headAtomId, insertingAtomId } = state.exposed
  const { collapsedAtomIds, addAtoms, setExpanded, removeAtomsFromState } = state.exposed
  const { find, childrenOf, descendants, positionsChanged, setSubtreeDepth, shiftSubtree, appendPlaced } = state

  /** The saving rule: an atom is stored with the position it has in memory now. */
  function withCurrentPositions(list: readonly Atom[]): Atom[] {
    for (const atom of list) {
      const p = positions.value[atom.id]
      if (p) {
        if (atom.x === p.x && atom.y === p.y) continue
        atom.x = p.x
        atom.y = p.y
      } else {
        if (!('x' in atom) && !('y' in atom)) continue
        delete atom.x
        delete atom.y
      }
      atomChanged(atom)
    }
    return [...list]
  }

  const storable = (list: readonly Atom[]) => withCurrentPositions(list.filter((a) => !state.memoryOnlyIds.has(a.id)))

  /** Stores the atoms whole, all of them or none. */
  function save(list: readonly Atom[]): Promise<void> {
    return writeAtomsChange({ saved: storable(list) })
  }

  function pushSnapshot(): void {
    // The plain records: the history copies them, and copying through the
    // reactive proxies costs several times more with many atoms in memory.
    history.push(toRaw(atoms.value), toRaw(positions.value))
  }

  /**
   * The atoms that one action made (an answer, an imported page, a paste) into
   * memory, then stored in one transaction and, once stored, one history step.
   * A failed write is logged with the label; the atoms stay in memory and no
   * step is recorded. Resolves with whether they were stored.
   */
  async function addNewAtoms(list: readonly Atom[], failureLabel: string): Promise<boolean> {
    addAtoms(list)
    try {
      await save(list)
    } catch (error) {
      logFailure(failureLabel)(error)
      return false
    }
    pushSnapshot()
    return true
  }

  /**
   * A session read from a file: stored whole with its atoms and links in one
   * transaction, and only then its atoms in memory, without a history step (no
   * older snapshot may delete them). A failed write reaches the caller with
   * nothing changed.
   */
  async function addImportedSession(
    session: Session,
    list: readonly Atom[],
    links: readonly SkiaLink[],
  ): Promise<void> {
    await storeImportedSession(session, list, links)
    addAtoms(list, { stored: true })
  }

  function setPosition(id: string, x: number, y: number): void {
    setPositionsBatch([{ id, x, y }])
  }

  /** Moves in memory, their positions stored together (one move is one statement), one history step. */
  function setPositionsBatch(updates: readonly PositionUpdate[]): void {
    for (const u of updates) positions.value[u.id] = { x: u.x, y: u.y }
    positionsChanged()
    const moved = updates.map((u) => ({ id: u.id, x: u.x, y: u.y }))
    writeAtomsChange({ moved }).catch(logFailure(failureLabels.saveAtomPosition))
    pushSnapshot()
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

  function paint(atom: Atom, color: string | null): void {
    if (color === null) delete atom.color
    else atom.color = color
    atomChanged(atom)
  }

  /** The colour in memory, stored in the background; no history step. */
  function setAtomColor(id: string, color: string | null): void {
    const atom = find(id)
    if (!atom) return
    paint(atom, color)
    saveAtomColor(id, color).catch(logFailure(failureLabels.saveAtomColor))
  }

  /** The card's colour choice: the colours in memory, stored together, one history step. */
  function paintAtoms(changes: readonly AtomColor[]): void {
    const colored: AtomColor[] = []
    for (const { id, color } of changes) {
      const atom = find(id)
      if (!atom) continue
      paint(atom, color)
      colored.push({ id, color })
    }
    writeAtomsChange({ colored }).catch(logFailure(failureLabels.saveAtomColor))
    pushSnapshot()
  }

  async function commitAtomEdit(id: string, title: string, body: string): Promise<void> {
    const atom = find(id)
    if (!atom) return
    atom.title = title
    atom.body = body
    atomChanged(atom)
    try {
      await save([atom])
    } catch (error) {
      logFailure(failureLabels.commitAtomEdit)(error)
    }
    pushSnapshot()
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
    const made = makeAtom({
      title: cutTitle(title),
      body,
      parent_id: null,
      session_id: sessionId,
      depth: 0,
      raw_content: '',
      children_parsed: true,
    })
    addAtoms([made])
    const atom = find(made.id)!
    await save([atom])
    pushSnapshot()
    return atom
  }

  const positionOr = (id: string, fallback: Position): Position => positions.value[id] ?? fallback

  async function insertAtomAbove(id: string): Promise<void> {
    const a = find(id)
    if (!a) return
    const blank = makeBlankAtom(a.parent_id, a.depth, a.session_id)
    a.parent_id = blank.id
    a.depth += 1
    atomChanged(a)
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
      atomChanged(child)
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
      atomChanged(child)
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

  // Rows and positions an undo or redo could not write: the next one writes
  // them whatever memory holds, since the database may not.
  const unsynced = new Set<string>()

  /**
   * Memory becomes the snapshot (fresh records where an atom changed, the live
   * one where it did not) and the database follows with what differs from
   * memory as it was: the atoms that changed whole, the ones that only moved by
   * their positions, and the ones the snapshot lacks deleted.
   */
  async function applySnapshot(snapshot: Snapshot): Promise<void> {
    const taken = state.snapshotTimes.get(toRaw(snapshot))
    const target = snapshot.atoms
    const leftOut = new Set<string>()
    const inSnapshot = new Set<string>()
    for (const a of target) (state.deletedSessionIds.has(a.session_id) ? leftOut : inSnapshot).add(a.id)
    const current = new Map<string, Atom>()
    const missing: string[] = []
    const kept: Atom[] = []
    for (const entry of toRaw(atoms.value)) {
      const atom = toRaw(entry)
      if (inSnapshot.has(atom.id)) {
        current.set(atom.id, atom)
        continue
      }
      const seen = state.firstSeen.get(atom.id)
      // An unstamped snapshot cannot be placed in time: keep every stored atom.
      if (seen?.loaded && (taken === undefined || seen.at >= taken)) kept.push(atom)
      else missing.push(atom.id)
    }
    const keptIds = new Set(kept.map((a) => a.id))
    for (const id of unsynced) if (!inSnapshot.has(id) && !current.has(id) && !keptIds.has(id)) missing.push(id)

    const restored: Atom[] = []
    const fresh: Atom[] = []
    for (const copy of target) {
      if (leftOut.has(copy.id)) continue
      const live = current.get(copy.id)
      if (live && copyOf(live) === copy && !unsynced.has(copy.id)) {
        restored.push(live)
      } else {
        const atom = { ...copy }
        atomRestored(atom, copy)
        restored.push(atom)
        fresh.push(atom)
      }
    }
    state.remember(fresh, false)

    const before = toRaw(positions.value)
    const freshIds = new Set(fresh.map((a) => a.id))
    const nextPositions: PositionMap = {}
    const moved: PositionUpdate[] = []
    eachPosition(snapshot, (id, p) => {
      if (leftOut.has(id)) return
      const old = before[id]
      if (old && old.x === p.x && old.y === p.y) {
        nextPositions[id] = old
        return
      }
      nextPositions[id] = { x: p.x, y: p.y }
      if (current.has(id) && !freshIds.has(id) && !state.memoryOnlyIds.has(id)) moved.push({ id, x: p.x, y: p.y })
    })
    // An atom that keeps its record but loses its position is written whole, with none.
    const unplaced = restored.filter((a) => !freshIds.has(a.id) && before[a.id] && !nextPositions[a.id])
    for (const atom of kept) {
      const p = before[atom.id]
      if (p) nextPositions[atom.id] = p
    }
    atoms.value = [...restored, ...kept]
    positions.value = nextPositions
    activeAtomId.value = null
    expandedAtomId.value = null
    headAtomId.value = null
    collapsedAtomIds.value = new Set()
    clusterAtomIds.value = new Set()
    // No link outlives its atoms: the removed atoms' links go with them.
    skia.forgetLinksTouching(new Set(missing))
    const saved = storable([...fresh, ...unplaced])
    const written = [...missing, ...saved.map((a) => a.id), ...moved.map((m) => m.id)]
    try {
      await writeAtomsChange({ unlinked: missing, deleted: missing, saved, moved })
    } catch (error) {
      for (const id of written) unsynced.add(id)
      throw error
    }
    for (const id of written) unsynced.delete(id)
  }

  return {
    // What the store exposes, in its order.
    exposed: {
      addNewAtoms,
      addImportedSession,
      setPosition,
      setPositionsBatch,
      toggleCluster,
      setAtomColor,
      paintAtoms,
      commitAtomEdit,
      insertRootAtom,
      createIndependentAtom,
      insertAtomAbove,
      insertAtomChild,
      intercalateAtom,
      deleteAtomWithDescendants,
      deleteAtomKeepChain,
      deleteAtom,
      pushSnapshot,
      applySnapshot,
    },
    // Shared with the expansions only.
    save,
    pushSnapshot,
  }
}
