// Shared shapes of atoms for tests.

import type { Atom, PositionMap } from '../data/types'
import { makeAtom } from './records'

// Root R at (100, 50), depth 2, with children C1 and C2, each with one child;
// store order puts grandchildren first to show the walk is breadth-first.
export function subtreeFamily(): [Atom[], PositionMap] {
  const s = 's'
  const r = makeAtom({ id: 'R', session_id: s, depth: 2, title: 'Root', color: '#ff0000', relevant: true })
  const c1 = makeAtom({ id: 'C1', session_id: s, depth: 3, parent_id: 'R', unstructured: true, noise: true })
  const c2 = makeAtom({ id: 'C2', session_id: s, depth: 3, parent_id: 'R', body: 'b2', raw_content: 'raw2' })
  const g1 = makeAtom({ id: 'G1', session_id: s, depth: 4, parent_id: 'C1', children_parsed: true })
  const g2 = makeAtom({ id: 'G2', session_id: s, depth: 4, parent_id: 'C2' })
  const other = makeAtom({ id: 'O', session_id: s })
  return [
    [g2, g1, other, r, c1, c2],
    { R: { x: 100, y: 50 }, C1: { x: 0, y: 180 }, C2: { x: 310, y: 180 }, G1: { x: -5, y: 310 } },
  ]
}
