// The canvas's geometry as pure functions over plain values: which atoms get
// cards, at which depth, where the field's origin lies, where lines run, how
// the wheel and the fit move the view, and how an expansion's children are
// laid out again. The components only bind the results.
//
// Parent links may form a cycle (a session file can carry one): every walk
// here goes through data/atom-tree.ts, which takes each id at most once.

import { cardHeight, cardWidth, rowOffset } from '../../data/layout'
import { cutWithEllipsis } from '../../data/text-cut'
import type { Atom, Position, PositionMap, PositionUpdate, SkiaLink } from '../../data/types'
import {
  atomsById,
  childrenIn,
  childrenIndex,
  descendantsOf,
  walkAncestors,
  walkDescendants,
} from '../../data/atom-tree'

export const halfCard = cardWidth / 2
export const originMinX = 800
export const originMinY = 600
export const fieldMargin = 800
export const fieldMinWidth = 2400
export const fieldMinHeight = 1800
export const fitZoom = 0.8
export const zoomStep = 0.08
export const minZoom = 0.15
export const maxZoom = 2
export const fitCardHeight = 80
export const subtreeGap = 15
export const unrenderedHeight = 40
export const startInset = 48
export const headInset = 60
/** Horizontal pitch of a cluster row in the re-layout. */
export const clusterPitch = 280

export interface Offsets {
  x: number
  y: number
}

export interface FieldSize {
  width: number
  height: number
}

export interface BondLine {
  x1: number
  y1: number
  x2: number
  y2: number
}

export interface SkiaBond extends BondLine {
  id: string
  mx: number
  my: number
  hasNote: boolean
}

export interface ScrollPoint {
  left: number
  top: number
}

const origin: Position = { x: 0, y: 0 }

/** The open session's atoms in store order; noise only while it is included. */
export function canvasAtomsOf(atoms: readonly Atom[], sessionId: string | null, includeNoise: boolean): Atom[] {
  if (sessionId === null) return []
  return atoms.filter((a) => a.session_id === sessionId && (includeNoise || !a.noise))
}

/**
 * The atoms that get cards. Head mode shows the head's subtree and applies
 * only while the head atom is among the canvas's atoms, so a head left in
 * another session (or hidden as noise) never hides the open session's cards.
 * Otherwise the descendants of collapsed atoms are hidden.
 */
export function displayedAtomsOf(
  canvasAtoms: readonly Atom[],
  headAtomId: string | null,
  collapsed: ReadonlySet<string>,
): Atom[] {
  const index = childrenIndex(canvasAtoms)
  const headShown = headAtomId !== null && canvasAtoms.some((a) => a.id === headAtomId)
  if (headShown) {
    const kept = new Set([headAtomId])
    walkDescendants(index, headAtomId, (atom) => void kept.add(atom.id), 'breadth-first')
    return canvasAtoms.filter((a) => kept.has(a.id))
  }
  if (collapsed.size === 0) return [...canvasAtoms]
  // Each collapse hides what lies below it, but never the collapsed atom itself
  // (in a parent cycle it is its own descendant).
  const hidden = new Set<string>()
  for (const id of collapsed) walkDescendants(index, id, (atom) => void hidden.add(atom.id))
  return canvasAtoms.filter((a) => !hidden.has(a.id))
}

/**
 * Level shown per atom: 0 without a parent among the atoms, else the parent's
 * level + 1. In a parent cycle the atom whose parent closes the loop counts as
 * a root.
 */
export function displayDepthsOf(canvasAtoms: readonly Atom[]): Map<string, number> {
  const byId = atomsById(canvasAtoms)
  const depths = new Map<string, number>()
  for (const atom of canvasAtoms) {
    if (depths.has(atom.id)) continue
    // Most atoms come after their parent: one step, without a chain.
    const parentDepth = atom.parent_id === null ? undefined : depths.get(atom.parent_id)
    if (atom.parent_id === null || parentDepth !== undefined || !byId.has(atom.parent_id)) {
      depths.set(atom.id, parentDepth === undefined ? 0 : parentDepth + 1)
      continue
    }
    // The chain up to the first ancestor whose level is known, or to its root.
    const chain = [atom.id]
    let base = -1
    walkAncestors(byId, atom.id, (ancestor) => {
      const known = depths.get(ancestor.id)
      if (known !== undefined) {
        base = known
        return false
      }
      chain.push(ancestor.id)
    })
    for (let i = chain.length - 1, d = base + 1; i >= 0; i--, d++) depths.set(chain[i]!, d)
  }
  return depths
}

const positionOf = (positions: Readonly<PositionMap>, id: string): Position => positions[id] ?? origin

export function originOffsetsOf(canvasAtoms: readonly Atom[], positions: Readonly<PositionMap>): Offsets {
  if (canvasAtoms.length === 0) return { x: originMinX, y: originMinY }
  let minX = 0
  let minY = 0
  for (const atom of canvasAtoms) {
    const p = positionOf(positions, atom.id)
    if (p.x < minX) minX = p.x
    if (p.y < minY) minY = p.y
  }
  return { x: Math.max(originMinX, fieldMargin - minX), y: Math.max(originMinY, fieldMargin - minY) }
}

export function fieldSizeOf(
  canvasAtoms: readonly Atom[],
  positions: Readonly<PositionMap>,
  offsets: Offsets,
): FieldSize {
  if (canvasAtoms.length === 0) return { width: fieldMinWidth, height: fieldMinHeight }
  let right = 0
  let bottom = 0
  for (const atom of canvasAtoms) {
    const p = positionOf(positions, atom.id)
    right = Math.max(right, p.x + cardWidth)
    bottom = Math.max(bottom, p.y + cardHeight)
  }
  return {
    width: Math.max(fieldMinWidth, offsets.x + right + fieldMargin),
    height: Math.max(fieldMinHeight, offsets.y + bottom + fieldMargin),
  }
}

/** The scroll change that keeps the view on the same cards when an origin offset changes. */
export function offsetScrollShift(before: Offsets, after: Offsets, zoom: number): ScrollPoint {
  return { left: (after.x - before.x) * zoom, top: (after.y - before.y) * zoom }
}

/** Rendered height of a card, or undefined when it has none. */
export type HeightOf = (id: string) => number | undefined

/** One parent-child line: the child's id (which keys the line) and its parent's, both displayed. */
export interface BondEnds {
  id: string
  parentId: string
}

export function bondEndsOf(displayed: readonly Atom[]): BondEnds[] {
  const shown = new Set(displayed.map((a) => a.id))
  const ends: BondEnds[] = []
  for (const atom of displayed) {
    if (atom.parent_id !== null && shown.has(atom.parent_id)) ends.push({ id: atom.id, parentId: atom.parent_id })
  }
  return ends
}

/** The line from the parent's bottom centre to the child's top centre. */
export function bondLineOf(
  ends: BondEnds,
  at: (id: string) => Position,
  offsets: Offsets,
  heightOf: HeightOf,
): BondLine {
  const parent = at(ends.parentId)
  const child = at(ends.id)
  return {
    x1: parent.x + offsets.x + halfCard,
    y1: parent.y + offsets.y + (heightOf(ends.parentId) ?? cardHeight),
    x2: child.x + offsets.x + halfCard,
    y2: child.y + offsets.y,
  }
}

export function bondLinesOf(
  displayed: readonly Atom[],
  positions: Readonly<PositionMap>,
  dragPositions: ReadonlyMap<string, Position>,
  offsets: Offsets,
  heightOf: HeightOf,
): BondLine[] {
  const at = (id: string) => dragPositions.get(id) ?? positions[id] ?? origin
  return bondEndsOf(displayed).map((ends) => bondLineOf(ends, at, offsets, heightOf))
}

export function atomCenterOf(
  id: string,
  positions: Readonly<PositionMap>,
  offsets: Offsets,
  heightOf: HeightOf,
): { x: number; y: number } {
  const p = positionOf(positions, id)
  return { x: p.x + offsets.x + halfCard, y: p.y + offsets.y + (heightOf(id) ?? cardHeight) / 2 }
}

export function skiaBondsOf(
  links: readonly SkiaLink[],
  displayedIds: ReadonlySet<string>,
  center: (id: string) => { x: number; y: number },
): SkiaBond[] {
  const bonds: SkiaBond[] = []
  for (const link of links) {
    if (!displayedIds.has(link.from_id) || !displayedIds.has(link.to_id)) continue
    const a = center(link.from_id)
    const b = center(link.to_id)
    bonds.push({
      id: link.id,
      x1: a.x,
      y1: a.y,
      x2: b.x,
      y2: b.y,
      mx: (a.x + b.x) / 2,
      my: (a.y + b.y) / 2,
      hasNote: !!link.note,
    })
  }
  return bonds
}

/** Where a field box and the view meet: a box in field units (scroll-area pixels divided by the zoom). */
export function viewBoxOf(scroll: ScrollPoint, viewWidth: number, viewHeight: number, zoom: number): Box {
  return {
    left: scroll.left / zoom,
    top: scroll.top / zoom,
    right: (scroll.left + viewWidth) / zoom,
    bottom: (scroll.top + viewHeight) / zoom,
  }
}

/** Share of the view's width and height drawn beyond each of its edges. */
export const nearViewMargin = 0.5

/** The view grown by half its size on every side: what is drawn, so that a pan or a zoom step finds its cards there. */
export function nearViewBox(view: Box, margin = nearViewMargin): Box {
  const dx = (view.right - view.left) * margin
  const dy = (view.bottom - view.top) * margin
  return { left: view.left - dx, top: view.top - dy, right: view.right + dx, bottom: view.bottom + dy }
}

const areaOf = (b: Box) => Math.max(0, b.right - b.left) * Math.max(0, b.bottom - b.top)

/**
 * The drawn box after the view moved: the same box while it still holds the
 * view and is not much larger than needed (so a pan redraws nothing for most
 * frames), else a new box around the view.
 */
export function drawnBoxFor(drawn: Box | null, view: Box): Box {
  const near = nearViewBox(view)
  if (
    drawn &&
    drawn.left <= view.left &&
    drawn.top <= view.top &&
    drawn.right >= view.right &&
    drawn.bottom >= view.bottom &&
    areaOf(drawn) <= 2 * areaOf(near)
  ) {
    return drawn
  }
  return near
}

export const boxesMeet = (a: Box, b: Box) =>
  a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom

/** Height assumed for a card when deciding whether it is near the view: a card with its preview and badges. */
export const nearCardHeight = 160

/** Whether a card at the position (canvas units) meets the box (field units). */
export function cardMeets(p: Position | undefined, offsets: Offsets, box: Box, height = nearCardHeight): boolean {
  const left = (p?.x ?? 0) + offsets.x
  const top = (p?.y ?? 0) + offsets.y
  return left <= box.right && left + cardWidth >= box.left && top <= box.bottom && top + height >= box.top
}

/** Whether a line's bounding box meets the box: lines crossing the view are drawn even when both ends are far. */
export function lineMeets(l: BondLine, box: Box): boolean {
  return (
    Math.min(l.x1, l.x2) <= box.right &&
    Math.max(l.x1, l.x2) >= box.left &&
    Math.min(l.y1, l.y2) <= box.bottom &&
    Math.max(l.y1, l.y2) >= box.top
  )
}

/** A scroll position as the scroll area would clamp it for a content of that size. */
export function clampScroll(
  scroll: ScrollPoint,
  content: FieldSize,
  viewWidth: number,
  viewHeight: number,
): ScrollPoint {
  return {
    left: Math.min(Math.max(0, scroll.left), Math.max(0, content.width - viewWidth)),
    top: Math.min(Math.max(0, scroll.top), Math.max(0, content.height - viewHeight)),
  }
}

/** The zoom after one wheel event; rounded so that repeated steps do not drift. */
export function wheelZoom(zoom: number, deltaY: number): number {
  const step = deltaY > 0 ? -zoomStep : zoomStep
  const next = Math.min(maxZoom, Math.max(minZoom, zoom + step))
  return Math.round(next * 1e6) / 1e6
}

/** Scroll that keeps the field point under the pointer (px, py from the area's corner) in place. */
export function zoomScroll(scroll: ScrollPoint, px: number, py: number, before: number, after: number): ScrollPoint {
  const ratio = after / before
  return { left: (scroll.left + px) * ratio - px, top: (scroll.top + py) * ratio - py }
}

export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}

/** The box of the roots (or of all atoms when no atom is a root) that the fit centres; null when none has a position. */
export function fitBoxOf(
  canvasAtoms: readonly Atom[],
  depths: ReadonlyMap<string, number>,
  positions: Readonly<PositionMap>,
): Box | null {
  const roots = canvasAtoms.filter((a) => (depths.get(a.id) ?? 0) === 0)
  const chosen = roots.length > 0 ? roots : canvasAtoms
  let box: Box | null = null
  for (const atom of chosen) {
    const p = positions[atom.id]
    if (!p) continue
    if (!box) box = { left: p.x, top: p.y, right: p.x + cardWidth, bottom: p.y + fitCardHeight }
    else {
      box.left = Math.min(box.left, p.x)
      box.top = Math.min(box.top, p.y)
      box.right = Math.max(box.right, p.x + cardWidth)
      box.bottom = Math.max(box.bottom, p.y + fitCardHeight)
    }
  }
  return box
}

/** Scroll that centres the box at the fit zoom. */
export function fitScroll(box: Box, offsets: Offsets, viewWidth: number, viewHeight: number): ScrollPoint {
  return {
    left: ((box.left + box.right) / 2 + offsets.x) * fitZoom - viewWidth / 2,
    top: ((box.top + box.bottom) / 2 + offsets.y) * fitZoom - viewHeight / 2,
  }
}

/** Scroll that brings the field point to the view's centre. */
export function fieldPointScroll(fx: number, fy: number, zoom: number, viewWidth: number, viewHeight: number) {
  return { left: fx * zoom - viewWidth / 2, top: fy * zoom - viewHeight / 2 }
}

/** Scroll that shows the head card centred horizontally, 60 px below the view's top. */
export function headScroll(p: Position, offsets: Offsets, zoom: number, viewWidth: number): ScrollPoint {
  return { left: (p.x + offsets.x + halfCard) * zoom - viewWidth / 2, top: (p.y + offsets.y) * zoom - headInset }
}

/** The scroll that puts the field origin 48 px inside the view's top-left corner. */
export function startScroll(offsets: Offsets, zoom: number): ScrollPoint {
  return { left: offsets.x * zoom - startInset, top: offsets.y * zoom - startInset }
}

/**
 * New places after an expansion under parentId: the non-noise children in a
 * column (or a cluster row), each subtree 15 below the previous one, and the
 * parent's later siblings pushed down so that they stay below. Empty when the
 * parent has no position or no such children.
 */
export function relayoutMoves(
  parentId: string,
  atoms: readonly Atom[],
  positions: Readonly<PositionMap>,
  heightOf: HeightOf,
  cluster: boolean,
): PositionUpdate[] {
  const parentPos = positions[parentId]
  const parent = atoms.find((a) => a.id === parentId)
  if (!parentPos || !parent) return []
  const order = new Map(atoms.map((a, i) => [a, i]))
  const yOf = (a: Atom) => positions[a.id]?.y ?? 0
  const index = childrenIndex(atoms)
  const children = childrenIn(index, parentId)
    .filter((a) => !a.noise && a.id !== parentId)
    .sort((a, b) => yOf(a) - yOf(b) || order.get(a)! - order.get(b)!)
  if (children.length === 0) return []

  const n = children.length
  if (cluster) {
    return children.map((c, i) => ({
      id: c.id,
      x: parentPos.x + (i - (n - 1) / 2) * clusterPitch,
      y: parentPos.y + rowOffset,
    }))
  }

  const moves = new Map<string, Position>()
  const current = (id: string) => moves.get(id) ?? positions[id]

  // Descendants with a position, depth first; one without a position is passed over with its subtree.
  const placedBelow = (id: string): Atom[] => {
    const out: Atom[] = []
    walkDescendants(index, id, (atom) => {
      if (atom.id === parentId || !current(atom.id)) return false
      out.push(atom)
    })
    return out
  }

  let y = parentPos.y + rowOffset
  for (const child of children) {
    const oldY = positions[child.id]?.y ?? y
    moves.set(child.id, { x: parentPos.x, y })
    const below = placedBelow(child.id)
    const dy = y - oldY
    if (dy !== 0) {
      for (const atom of below) {
        const p = current(atom.id)!
        moves.set(atom.id, { x: p.x, y: p.y + dy })
      }
    }
    let bottom = y + (heightOf(child.id) ?? unrenderedHeight)
    for (const atom of below) bottom = Math.max(bottom, current(atom.id)!.y + (heightOf(atom.id) ?? unrenderedHeight))
    y = bottom + subtreeGap
  }

  const siblings = atoms.filter(
    (a) => a.session_id === parent.session_id && a.id !== parentId && a.parent_id === parent.parent_id,
  )
  const below = siblings.filter((a) => yOf(a) > parentPos.y)
  const placedYs = below.filter((a) => positions[a.id]).map((a) => positions[a.id]!.y)
  if (placedYs.length > 0) {
    const shift = Math.max(0, y - Math.min(...placedYs))
    if (shift > 0) {
      for (const sibling of below) {
        for (const atom of [sibling, ...descendantsOf(index, sibling.id)]) {
          const p = current(atom.id)
          if (p) moves.set(atom.id, { x: p.x, y: p.y + shift })
        }
      }
    }
  }
  return [...moves].map(([id, p]) => ({ id, x: p.x, y: p.y }))
}

/** Delay between the flashes of consecutive atoms of a chain. */
export const flashStep = 65

/** The open link popover: which link, and the window point of the click that opened it. */
export interface LinkPopoverState {
  linkId: string
  screenX: number
  screenY: number
}

export const popoverWidth = 240
export const popoverEdge = 8
export const popoverAbove = 180
export const popoverBelow = 16
export const crumbLength = 22
export const headBarRise = 28
export const headBarMinTop = 6

/** Where the link popover stands (window pixels) for a click at (x, y). */
export function popoverPlacement(x: number, y: number, windowWidth: number): { left: number; top: number } {
  const left = Math.min(Math.max(x - popoverWidth / 2, popoverEdge), windowWidth - popoverWidth - popoverEdge)
  const top = y - popoverAbove < popoverEdge ? y + popoverBelow : y - popoverAbove
  return { left, top }
}

/** A breadcrumb title: its first 22 characters and "…" when longer. */
export function crumbText(title: string): string {
  return cutWithEllipsis(title, crumbLength)
}

/** The head bar's field place, 28 px above the head card but never above 6. */
export function headBarPlace(head: Position | undefined, offsets: Offsets): { left: number; top: number } {
  const p = head ?? { x: 60, y: 60 }
  return { left: p.x + offsets.x, top: Math.max(headBarMinTop, p.y + offsets.y - headBarRise) }
}

/** The view's centre in canvas units. */
export function viewCenter(scroll: ScrollPoint, viewWidth: number, viewHeight: number, zoom: number, offsets: Offsets) {
  return {
    x: (scroll.left + viewWidth / 2) / zoom - offsets.x,
    y: (scroll.top + viewHeight / 2) / zoom - offsets.y,
  }
}
