// Pure placement helpers of the atoms store. They read plain lists and maps
// and return new values; the store writes them into its state. The tree walks
// are those of data/atom-tree.ts, which take each id at most once.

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
import { childrenIndex, childrenIn, walkDescendants } from '../data/atom-tree'
import type { Atom, Position, PositionMap, PositionUpdate } from '../data/types'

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
  // Walks start from batch atoms only, so an outside parent's entry is never read.
  const kids = childrenIndex(batch)
  const roots = batch.filter((a) => a.parent_id === null || !inBatch.has(a.parent_id))

  const place = (atom: Atom, x: number, y: number): boolean => {
    if (placed.has(atom.id)) return false
    placed.set(atom.id, { x, y })
    return true
  }

  // One column, each atom followed at once by its own descendants; returns the y after the last.
  const list = (from: Atom, x: number, startY: number): number => {
    let y = startY
    walkDescendants(kids, from.id, (child) => {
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
    const children = childrenIn(kids, root.id)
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
