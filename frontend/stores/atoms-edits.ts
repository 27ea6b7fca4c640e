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
import {
  atomChanged,
  atomRestored,
  copyOf,
  currentEntry,
  HistoryEntry,
  positionChanged,
  restoredTo,
  useHistoryStore,
  type FrozenPosition,
} from './history'
import { useSkiaStore } from './skia'

const fallbackPosition: Position = { x: layoutMargin, y: layoutMargin }

/** A plain map's positions as the history's position copies are laid out. */
function positionList(map: Readonly<PositionMap>): FrozenPosition[] {
  return Object.entries(map).map(([id, p]) => ({ id, x: p.x, y: p.y, cut: false }))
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
  const { find, childrenOf, descendants, positionsChanged, place, setSubtreeDepth, shiftSubtree, appendPlaced } = state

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
    for (const u of updates) place(u.id, { x: u.x, y: u.y })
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
    place(blank.id, { x: p.x, y: p.y })
    place(a.id, { x: p.x, y: p.y + rowOffset })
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
    place(blank.id, { x, y: p.y + rowOffset })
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
      if (cp) place(child.id, { x: cp.x, y: cp.y + rowOffset })
      shiftSubtree(child.id, rowOffset)
    }
    place(blank.id, { x: (Math.min(...xs) + Math.max(...xs)) / 2, y: p.y + rowOffset })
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
   * their positions, and the ones the snapshot lacks deleted. Memory is taken
   * as a step first: the chunks it shares with the snapshot are the same atoms
   * and positions, so only the others are looked at one by one.
   */
  async function applySnapshot(snapshot: Snapshot): Promise<void> {
    const taken = state.snapshotTimes.get(toRaw(snapshot))
    const list = toRaw(atoms.value)
    const map = toRaw(positions.value)
    const target = snapshot instanceof HistoryEntry ? snapshot : undefined
    // What an earlier restore could not write is written whatever memory shares.
    const live = target && unsynced.size === 0 ? currentEntry(list, map, target) : undefined

    // The live atoms outside the chunks shared with the snapshot, by id, and where each shared chunk starts.
    const sharedAt = new Map<readonly Readonly<Atom>[], number>()
    const others = new Map<string, Atom>()
    if (live) {
      const targetChunks = new Set(target!.atomChunks)
      let start = 0
      for (const chunk of live.atomChunks) {
        if (targetChunks.has(chunk)) sharedAt.set(chunk, start)
        else for (let i = start; i < start + chunk.length; i++) others.set(list[i]!.id, toRaw(list[i]!))
        start += chunk.length
      }
    } else {
      for (const atom of list) others.set(atom.id, toRaw(atom))
    }

    // The new list in pieces: the live records of each shared chunk as they stand, the others one by one.
    const pieces: Atom[][] = []
    const fresh: Atom[] = []
    const reused: Atom[] = []
    const inSnapshot = new Set<string>()
    const leftOut = new Set<string>()
    for (const chunk of target ? target.atomChunks : [snapshot.atoms]) {
      const start = sharedAt.get(chunk)
      if (start !== undefined) {
        pieces.push(list.slice(start, start + chunk.length))
        continue
      }
      const piece: Atom[] = []
      pieces.push(piece)
      for (const copy of chunk) {
        if (state.deletedSessionIds.has(copy.session_id)) {
          leftOut.add(copy.id)
          continue
        }
        inSnapshot.add(copy.id)
        const current = others.get(copy.id)
        if (current && copyOf(current) === copy && !unsynced.has(copy.id)) {
          piece.push(current)
          reused.push(current)
        } else {
          const atom = { ...copy }
          atomRestored(atom, copy)
          piece.push(atom)
          fresh.push(atom)
        }
      }
    }
    const restored = ([] as Atom[]).concat(...pieces)
    const missing: string[] = []
    const kept: Atom[] = []
    for (const atom of others.values()) {
      if (inSnapshot.has(atom.id)) continue
      const seen = state.firstSeen.get(atom.id)
      // An unstamped snapshot cannot be placed in time: keep every stored atom.
      if (seen?.loaded && (taken === undefined || seen.at >= taken)) kept.push(atom)
      else missing.push(atom.id)
    }
    const keptIds = new Set(kept.map((a) => a.id))
    for (const id of unsynced) if (!inSnapshot.has(id) && !keptIds.has(id)) missing.push(id)
    state.remember(fresh, false)

    // Positions: those of the snapshot's chunks memory lacks are written where
    // they differ, those of memory's chunks the snapshot lacks are deleted
    // unless the snapshot places them too; kept atoms keep theirs.
    const targetPositions = target ? target.positionChunks : [positionList(snapshot.positions)]
    const livePositions = live ? live.positionChunks : [positionList(map)]
    const inTarget = new Set(targetPositions)
    const inLive = new Set(livePositions)
    const placed = new Set<string>()
    const touched = new Set<string>()
    for (const chunk of targetPositions) {
      if (inLive.has(chunk)) continue
      for (const p of chunk) {
        if (leftOut.has(p.id)) continue
        placed.add(p.id)
        const old = map[p.id]
        if (old && (keptIds.has(p.id) || (old.x === p.x && old.y === p.y))) continue
        map[p.id] = { x: p.x, y: p.y }
        touched.add(p.id)
      }
    }
    for (const chunk of livePositions) {
      if (inTarget.has(chunk)) continue
      for (const { id } of chunk) {
        if (placed.has(id) || keptIds.has(id) || !map[id]) continue
        delete map[id]
        touched.add(id)
      }
    }
    // Of the live records kept (the shared chunks' and the reused ones), what only moved is
    // written as moves; one that loses its position is written whole, with none.
    const moved: PositionUpdate[] = []
    const unplaced: Atom[] = []
    const wrote = (atom: Atom) => {
      const p = map[atom.id]
      if (!p) unplaced.push(atom)
      else if (!state.memoryOnlyIds.has(atom.id)) moved.push({ id: atom.id, x: p.x, y: p.y })
    }
    if (touched.size > 0) {
      let start = 0
      for (const chunk of live?.atomChunks ?? []) {
        if (sharedAt.has(chunk)) chunk.forEach((copy, j) => touched.has(copy.id) && wrote(toRaw(list[start + j]!)))
        start += chunk.length
      }
      for (const atom of reused) if (touched.has(atom.id)) wrote(atom)
    }
    for (const id of touched) positionChanged(map, id)
    for (const atom of kept) restored.push(atom)
    atoms.value = restored
    positionsChanged()
    if (target && kept.length === 0 && leftOut.size === 0) restoredTo(target, restored, map)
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
