// The atom tree as pure functions: an atom's children, its descendants and its
// ancestors. They read lookups built once (by parent, by id) rather than
// scanning the list, so a walk over a large session stays linear. Parent links
// may form a cycle (a session file can carry one): every walk takes each id at
// most once and never comes back to the atom it starts from.

import type { Atom } from './types'

/** Parent id → its children, in list order. */
export type ChildrenIndex = ReadonlyMap<string, readonly Atom[]>

/** The children index of a list: every atom with a parent under its parent's id, in list order. */
export function childrenIndex(atoms: readonly Atom[]): Map<string, Atom[]> {
  const index = new Map<string, Atom[]>()
  for (const atom of atoms) {
    if (atom.parent_id === null) continue
    const list = index.get(atom.parent_id)
    if (list) list.push(atom)
    else index.set(atom.parent_id, [atom])
  }
  return index
}

/** First atom of each id wins, as a lookup over the list in its order would find it. */
export function atomsById(atoms: readonly Atom[]): Map<string, Atom> {
  const byId = new Map<string, Atom>()
  for (const atom of atoms) if (!byId.has(atom.id)) byId.set(atom.id, atom)
  return byId
}

const noChildren: readonly Atom[] = []

/** The atom's children in list order (the index's own list: callers that change it copy it first). */
export function childrenIn(index: ChildrenIndex, id: string): readonly Atom[] {
  return index.get(id) ?? noChildren
}

export type TreeOrder = 'depth-first' | 'breadth-first'

/**
 * Called once for each descendant when the walk first meets its id, with its
 * generation (1 for a child). Returning false passes over the atom together
 * with its subtree.
 */
export type DescendantVisit = (atom: Atom, generation: number) => boolean | void

/**
 * Walks below the atom, the atom itself excluded. Depth first: each child, then
 * at once its own descendants; breadth first: generation by generation.
 * Children come in the index's order.
 */
export function walkDescendants(
  index: ChildrenIndex,
  id: string,
  visit: DescendantVisit,
  order: TreeOrder = 'depth-first',
): void {
  const seen = new Set([id])
  const enter = (atom: Atom, generation: number): boolean => {
    if (seen.has(atom.id)) return false
    seen.add(atom.id)
    return visit(atom, generation) !== false
  }
  if (order === 'breadth-first') {
    let level = childrenIn(index, id)
    for (let generation = 1; level.length > 0; generation++) {
      const next: Atom[] = []
      for (const atom of level) {
        if (!enter(atom, generation)) continue
        const children = childrenIn(index, atom.id)
        for (const child of children) next.push(child)
      }
      level = next
    }
    return
  }
  // Two parallel stacks (the lists being walked and the next place in each),
  // and no entry for a leaf: most atoms of a big tree are leaves.
  const lists: (readonly Atom[])[] = [childrenIn(index, id)]
  const next: number[] = [0]
  while (lists.length > 0) {
    const top = lists.length - 1
    const list = lists[top]!
    const k = next[top]!
    if (k >= list.length) {
      lists.pop()
      next.pop()
      continue
    }
    next[top] = k + 1
    const atom = list[k]!
    if (!enter(atom, lists.length)) continue
    const children = childrenIn(index, atom.id)
    if (children.length > 0) {
      lists.push(children)
      next.push(0)
    }
  }
}

/** The atom's descendants in the chosen order, the atom itself excluded. */
export function descendantsOf(index: ChildrenIndex, id: string, order: TreeOrder = 'depth-first'): Atom[] {
  const out: Atom[] = []
  walkDescendants(index, id, (atom) => void out.push(atom), order)
  return out
}

/**
 * Walks up from the atom, its parent first, the atom itself excluded; stops at
 * a root, at a parent that is not in the lookup, at an atom met before (a
 * parent cycle) or when `visit` returns false.
 */
export function walkAncestors(
  byId: ReadonlyMap<string, Atom>,
  id: string,
  visit: (ancestor: Atom) => boolean | void,
): void {
  const seen = new Set([id])
  let current = byId.get(id)
  while (current && current.parent_id !== null) {
    if (seen.has(current.parent_id)) return
    const parent = byId.get(current.parent_id)
    if (!parent) return
    seen.add(parent.id)
    if (visit(parent) === false) return
    current = parent
  }
}

/** The atom's ancestors, root first, the atom itself excluded. */
export function ancestorsOf(byId: ReadonlyMap<string, Atom>, id: string): Atom[] {
  const out: Atom[] = []
  walkAncestors(byId, id, (ancestor) => void out.push(ancestor))
  return out.reverse()
}
