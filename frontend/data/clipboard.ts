// Copies of atom subtrees and the new atoms built from them, as plain values;
// the clipboard store feeds these from the atoms store.

import { childrenIn, childrenIndex, walkDescendants } from './atom-tree'
import { newId } from './ids'
import { columnPitch, rowOffset } from './layout'
import type { Atom, Position, PositionMap } from './types'

/** One copied atom, placed relative to the copied root. */
export interface ClipboardAtom {
  title: string
  body: string
  raw_content: string
  children_parsed: boolean
  noise: boolean
  relevant?: boolean
  unstructured?: boolean
  depth: number
  parentIndex: number | null
  relX: number
  relY: number
}

export interface ClipboardEntry {
  /** Breadth-first, the copied atom first. */
  atoms: ClipboardAtom[]
  rootTitle: string
  timestamp: number
}

const origin: Position = { x: 0, y: 0 }

/** The atom and all its descendants, breadth-first; null when the atom is unknown. */
export function copySubtree(
  atoms: readonly Atom[],
  positions: Readonly<PositionMap>,
  atomId: string,
  now = Date.now(),
): ClipboardEntry | null {
  const root = atoms.find((a) => a.id === atomId)
  if (!root) return null
  const base = positions[root.id] ?? origin
  const copied: ClipboardAtom[] = []
  // Each id is copied once (parent links read from a file may form a cycle), so
  // a copy's parent is the copy made under its parent's id.
  const copiedAt = new Map<string, number>()
  const copy = (atom: Atom, parentIndex: number | null) => {
    copiedAt.set(atom.id, copied.length)
    const p = positions[atom.id] ?? origin
    copied.push({
      title: atom.title,
      body: atom.body,
      raw_content: atom.raw_content,
      children_parsed: atom.children_parsed,
      noise: atom.noise,
      relevant: atom.relevant,
      unstructured: atom.unstructured,
      depth: atom.depth - root.depth,
      parentIndex,
      relX: p.x - base.x,
      relY: p.y - base.y,
    })
  }
  copy(root, null)
  walkDescendants(childrenIndex(atoms), root.id, (atom) => copy(atom, copiedAt.get(atom.parent_id!)!), 'breadth-first')
  return { atoms: copied, rootTitle: root.title, timestamp: now }
}

/**
 * New atoms for an entry, with fresh ids, the copied root at `at` under
 * `parentId` (null for a root) at depth `depth`; timestamps follow the order.
 */
export function buildFromEntry(
  entry: ClipboardEntry,
  sessionId: string,
  at: Position,
  parentId: string | null,
  depth: number,
): Atom[] {
  const ids = entry.atoms.map(() => newId())
  const now = Date.now()
  return entry.atoms.map((c, i) => {
    const atom: Atom = {
      id: ids[i]!,
      title: c.title,
      body: c.body,
      parent_id: c.parentIndex === null ? parentId : ids[c.parentIndex]!,
      session_id: sessionId,
      timestamp: now + i,
      noise: c.noise,
      depth: depth + c.depth,
      raw_content: c.raw_content,
      children_parsed: c.children_parsed,
      x: at.x + c.relX,
      y: at.y + c.relY,
    }
    if (c.relevant !== undefined) atom.relevant = c.relevant
    if (c.unstructured !== undefined) atom.unstructured = c.unstructured
    return atom
  })
}

/** Where a subtree pasted under the parent puts its root: right of the right-most child, one row down. */
export function childPastePoint(atoms: readonly Atom[], positions: Readonly<PositionMap>, parentId: string): Position {
  const p = positions[parentId] ?? origin
  const children = childrenIn(childrenIndex(atoms), parentId)
  const x =
    children.length > 0
      ? children.reduce((most, c) => Math.max(most, positions[c.id]?.x ?? p.x), -Infinity) + columnPitch
      : p.x
  return { x, y: p.y + rowOffset }
}
