// Pure placement and tree-walk helpers of the atoms store. They read plain
// lists and maps and return new values; the store writes them into its state.
// Parent links may form a cycle (a session file can carry one), so every walk
// takes each id at most once.

import {
  batchGap,
  clusterGap,
  cardWidth,
  columnPitch,
  layoutMargin,
  listStep,
  rootStep,
  rowOffset,
} from '../data/layout'
import type { Atom, Position, PositionMap, PositionUpdate } from '../data/types'

/** Parent id → its children, in list order. */
export type ChildrenIndex = Map<string, Atom[]>

export function childrenIndex(atoms: readonly Atom[]): ChildrenIndex {
  const index: ChildrenIndex = new Map()
  for (const atom of atoms) {
    if (atom.parent_id === null) continue
    const list = index.get(atom.parent_id)
    if (list) list.push(atom)
    else index.set(atom.parent_id, [atom])
  }
  return index
}

const noChildren: readonly Atom[] = []

/**
 * Depth first below the atom: each child, then at once its own descendants.
 * `visit` returns false to pass over a child together with its subtree.
 */
function depthFirst(childrenOf: (id: string) => readonly Atom[], id: string, visit: (child: Atom) => boolean): void {
  // Two parallel stacks (the lists being walked and the next index in each), and
  // no entry for a leaf: most atoms of a big tree are leaves.
  const lists: (readonly Atom[])[] = [childrenOf(id)]
  const next: number[] = [0]
  while (lists.length > 0) {
    const top = lists.length - 1
    const kids = lists[top]!
    const k = next[top]!
    if (k >= kids.length) {
      lists.pop()
      next.pop()
      continue
    }
    next[top] = k + 1
    const child = kids[k]!
    if (!visit(child)) continue
    const grandchildren = childrenOf(child.id)
    if (grandchildren.length > 0) {
      lists.push(grandchildren)
      next.push(0)
    }
  }
}

/** The atom's descendants, depth first, the atom itself excluded. */
export function descendantsOf(index: ChildrenIndex, id: string): Atom[] {
  const out: Atom[] = []
  const seen = new Set([id])
  depthFirst(
    (parent) => index.get(parent) ?? noChildren,
    id,
    (child) => {
      if (seen.has(child.id)) return false
      seen.add(child.id)
      out.push(child)
      return true
    },
  )
  return out
}

/** Root first, the atom itself excluded; stops at a missing parent or at an atom met twice. */
export function ancestorsOf(byId: ReadonlyMap<string, Atom>, id: string): Atom[] {
  const out: Atom[] = []
  const seen = new Set([id])
  let current = byId.get(id)
  while (current && current.parent_id !== null) {
    if (seen.has(current.parent_id)) break
    const parent = byId.get(current.parent_id)
    if (!parent) break
    seen.add(parent.id)
    out.push(parent)
    current = parent
  }
  return out.reverse()
}

/** First atom of each id wins, as a lookup over the list in store order would find it. */
export function atomsById(atoms: readonly Atom[]): Map<string, Atom> {
  const byId = new Map<string, Atom>()
  for (const atom of atoms) if (!byId.has(atom.id)) byId.set(atom.id, atom)
  return byId
}

/**
 * Places a batch of atoms that arrived without a position. `others` are the
 * atoms in memory outside the batch; `positions` holds the positions known so
 * far. Returns the new positions; batch atoms that no root reaches get none.
 */
export function layoutNewAtoms(
  batch: readonly Atom[],
  others: readonly Atom[],
  positions: Readonly<PositionMap>,
): Map<string, Position> {
  const placed = new Map<string, Position>()
  if (batch.length === 0) return placed
  const sessionId = batch[0]!.session_id
  const inBatch = new Set(batch.map((a) => a.id))
  const kids: ChildrenIndex = new Map()
  for (const atom of batch) {
    if (atom.parent_id === null || !inBatch.has(atom.parent_id)) continue
    const list = kids.get(atom.parent_id)
    if (list) list.push(atom)
    else kids.set(atom.parent_id, [atom])
  }
  const roots = batch.filter((a) => a.parent_id === null || !inBatch.has(a.parent_id))
  const childrenOf = (id: string) => kids.get(id) ?? noChildren

  const place = (atom: Atom, x: number, y: number): boolean => {
    if (placed.has(atom.id)) return false
    placed.set(atom.id, { x, y })
    return true
  }

  // One column, each atom followed at once by its own descendants; returns the y after the last.
  const list = (from: Atom, x: number, startY: number): number => {
    let y = startY
    depthFirst(childrenOf, from.id, (child) => {
      if (!place(child, x, y)) return false
      y += listStep
      return true
    })
    return y
  }

  // Atoms that all hang in parent cycles have no root to start from: they get no place.
  if (roots.length === 0) return placed
  const commonParent = roots[0]!.parent_id
  const parentPosition = commonParent === null ? undefined : positions[commonParent]
  if (parentPosition && roots.every((r) => r.parent_id === commonParent)) {
    let y = parentPosition.y + rowOffset
    for (const root of roots) {
      if (!place(root, parentPosition.x, y)) continue
      y = list(root, parentPosition.x, y + rootStep)
    }
    return placed
  }

  let top = layoutMargin
  let sessionHasOthers = false
  for (const atom of others) {
    if (atom.session_id !== sessionId) continue
    sessionHasOthers = true
    const p = positions[atom.id]
    if (p) top = Math.max(top, p.y + rowOffset)
  }
  if (sessionHasOthers) top += batchGap

  const columnX = (k: number) => layoutMargin + k * columnPitch
  let k = 0
  for (const root of roots) {
    if (placed.has(root.id)) continue
    const children = childrenOf(root.id)
    if (children.length === 0) {
      place(root, columnX(k), top)
      k += 1
      continue
    }
    // The root is placed first so that no walk below can come back to it.
    placed.set(root.id, { x: 0, y: top })
    const first = k
    for (const child of children) {
      if (!place(child, columnX(k), top + rowOffset)) continue
      list(child, columnX(k), top + 2 * rowOffset)
      k += 1
    }
    placed.set(root.id, { x: (columnX(first) + columnX(Math.max(first, k - 1))) / 2, y: top })
    k += 1
  }
  return placed
}

/** New places of the children when the parent at p becomes a cluster (one row) or a column again. */
export function clusterPositions(children: readonly Atom[], p: Position, cluster: boolean): PositionUpdate[] {
  const n = children.length
  return children.map((child, i) =>
    cluster
      ? { id: child.id, x: p.x + (i - (n - 1) / 2) * (cardWidth + clusterGap), y: p.y + rowOffset }
      : { id: child.id, x: p.x, y: p.y + rowOffset + i * listStep },
  )
}

/** Two texts are the same text when equal after collapsing runs of whitespace and trimming. */
export function sameText(a: string, b: string): boolean {
  const norm = (s: string) => s.replace(/\s+/g, ' ').trim()
  return norm(a) === norm(b)
}
