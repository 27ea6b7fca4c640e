// Builders that turn parsed items into atoms. They fill identity, tree and
// text fields only; the atoms store places the atoms on the canvas.

import { v4 as uuidv4 } from 'uuid'
import { answerText } from '../data/answer-text'
import { firstUnits } from '../data/text-cut'
import type { AiAtomItem, Atom, ParsedItem } from '../data/types'

export function newAtomId(): string {
  return typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : uuidv4()
}

/** The first 60 characters of a title, no surrogate pair split. */
export function cutTitle(text: string): string {
  return firstUnits(text, 60)
}

interface AtomFields {
  title: string
  body: string
  raw_content: string
  parent_id: string | null
  session_id: string
  depth: number
  noise?: boolean
  children_parsed?: boolean
  id?: string
}

export function makeAtom(fields: AtomFields): Atom {
  return {
    id: fields.id ?? newAtomId(),
    title: fields.title,
    body: fields.body,
    parent_id: fields.parent_id,
    session_id: fields.session_id,
    timestamp: Date.now(),
    noise: fields.noise ?? false,
    depth: fields.depth,
    raw_content: fields.raw_content,
    children_parsed: fields.children_parsed ?? false,
  }
}

export function buildRootAtom(title: string, rawContent: string, sessionId: string, body: string): Atom {
  return makeAtom({ title, body, raw_content: rawContent, parent_id: null, session_id: sessionId, depth: 0 })
}

export function buildAtomsFromItems(
  items: ParsedItem[],
  sessionId: string,
  parentAtomId: string,
  baseDepth = 1,
): Atom[] {
  const ids = items.map(() => newAtomId())
  // Our parsers always name an earlier item; anything else is treated as top level.
  const parentOf = items.map((item, i) => {
    const p = item.parent_index
    return typeof p === 'number' && Number.isInteger(p) && p >= 0 && p < i ? p : null
  })
  const hasChildren = new Array<boolean>(items.length).fill(false)
  for (const p of parentOf) if (p !== null) hasChildren[p] = true
  const depths: number[] = []
  return items.map((item, i) => {
    const p = parentOf[i] ?? null
    const depth = p === null ? baseDepth : (depths[p] as number) + 1
    depths.push(depth)
    return makeAtom({
      id: ids[i],
      title: item.title,
      body: '',
      raw_content: item.raw_content,
      parent_id: p === null ? parentAtomId : (ids[p] as string),
      session_id: sessionId,
      depth,
      children_parsed: hasChildren[i],
    })
  })
}

/** An index into the list: a whole number, also when written as text. */
function indexValue(value: unknown, count: number): number | null {
  let n: number
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && /^\d+$/.test(value)) n = Number(value)
  else return null
  return Number.isInteger(n) && n >= 0 && n < count ? n : null
}

/**
 * Parent index of each item, or null for the parent atom. An index that leads
 * back to its own item (itself or through a loop) is no parent, so the atoms
 * always form a tree. Linear: each item's chain is walked once.
 */
function resolveParents(raw: (number | null)[]): (number | null)[] {
  const state = new Uint8Array(raw.length) // 0 new, 1 on the current walk, 2 settled
  const onLoop = new Uint8Array(raw.length)
  for (let start = 0; start < raw.length; start++) {
    if (state[start] !== 0) continue
    const path: number[] = []
    let node: number | null = start
    while (node !== null && state[node] === 0) {
      state[node] = 1
      path.push(node)
      node = raw[node] ?? null
    }
    if (node !== null && state[node] === 1) {
      // The walk met itself: every node from `node` to the end of the path is on a loop.
      for (let k = path.indexOf(node); k < path.length; k++) onLoop[path[k] as number] = 1
    }
    for (const p of path) state[p] = 2
  }
  return raw.map((p, i) => (onLoop[i] ? null : p))
}

/** An item of a model's list: an object that is not an array. */
export function isAnswerItem(item: unknown): item is Record<string, unknown> {
  return item !== null && typeof item === 'object' && !Array.isArray(item)
}

function field(item: unknown, name: keyof AiAtomItem): unknown {
  return isAnswerItem(item) ? item[name] : undefined
}

/**
 * Atoms from a model's list. Items that are not objects are skipped; the
 * parent indices still count them, and an index naming one gives top level.
 */
export function buildAtomsFromJson(items: unknown[], sessionId: string, depth: number, parentAtomId: string): Atom[] {
  const ids = items.map(() => newAtomId())
  const parentIndex = (item: unknown): number | null => {
    const p = indexValue(field(item, 'parent_id'), items.length)
    return p !== null && isAnswerItem(items[p]) ? p : null
  }
  const parents = resolveParents(items.map(parentIndex))
  const depths = new Array<number>(items.length).fill(-1)
  const depthOf = (start: number): number => {
    // Iterative, since a model's chain of parents may be very long.
    const chain: number[] = []
    let node: number | null = start
    while (node !== null && depths[node] === -1) {
      chain.push(node)
      node = parents[node] ?? null
    }
    let d = node === null ? depth - 1 : (depths[node] as number)
    for (let k = chain.length - 1; k >= 0; k--) depths[chain[k] as number] = ++d
    return depths[start] as number
  }
  const atoms: Atom[] = []
  items.forEach((item, i) => {
    if (!isAnswerItem(item)) return
    const p = parents[i] ?? null
    const body = answerText(field(item, 'body'))
    atoms.push(
      makeAtom({
        id: ids[i],
        title: answerText(field(item, 'title')),
        body,
        raw_content: body,
        parent_id: p === null ? parentAtomId : (ids[p] as string),
        session_id: sessionId,
        depth: depthOf(i),
        noise: field(item, 'noise') === true,
      }),
    )
  })
  return atoms
}
