// The canvas by keyboard: the arrow keys move the focus from card to card by
// where the cards stand, as on a map, and a card that leaves the canvas hands
// the focus to its nearest remaining ancestor.
import { cardHeight, cardWidth } from '../../data/layout'
import type { Atom, Position } from '../../data/types'

export type Direction = 'left' | 'right' | 'up' | 'down'

export const arrowDirections: Readonly<Record<string, Direction>> = {
  ArrowLeft: 'left',
  ArrowRight: 'right',
  ArrowUp: 'up',
  ArrowDown: 'down',
}

const centreOf = (p: Position | undefined) => ({ x: (p?.x ?? 0) + cardWidth / 2, y: (p?.y ?? 0) + cardHeight / 2 })

/**
 * The card the focus moves to from `from` in this direction: of the cards whose
 * centre lies that way (within 45° of it when there is one), the one nearest
 * along the direction, a step aside counting twice as much as a step ahead (so
 * that the card straight below wins over a nearer one off to the side). Null
 * when no card lies that way.
 */
export function cardTowards(
  from: string,
  direction: Direction,
  ids: readonly string[],
  positions: Readonly<Record<string, Position>>,
): string | null {
  const start = centreOf(positions[from])
  let best: string | null = null
  let bestScore = Infinity
  for (const id of ids) {
    if (id === from) continue
    const c = centreOf(positions[id])
    const dx = c.x - start.x
    const dy = c.y - start.y
    const ahead = direction === 'right' ? dx : direction === 'left' ? -dx : direction === 'down' ? dy : -dy
    const aside = Math.abs(direction === 'left' || direction === 'right' ? dy : dx)
    if (ahead <= 0) continue
    // A card more than 45° off the direction is taken only when none lies within it.
    const score = ahead + 2 * aside + (aside > ahead ? offCourse : 0)
    if (score < bestScore) {
      best = id
      bestScore = score
    }
  }
  return best
}

const offCourse = 1e9

/**
 * Where the focus goes when the card `gone` has left the shown cards: its nearest
 * ancestor still shown (the parent links as they stood before), else the shown
 * card nearest to where it stood, else none.
 */
export function focusHeir(
  gone: string,
  before: readonly Atom[],
  shown: readonly string[],
  positions: Readonly<Record<string, Position>>,
  lastPlace: Position | undefined,
): string | null {
  const shownSet = new Set(shown)
  const parentOf = new Map(before.map((a) => [a.id, a.parent_id]))
  const seen = new Set<string>()
  for (let id = parentOf.get(gone) ?? null; id !== null && !seen.has(id); id = parentOf.get(id) ?? null) {
    if (shownSet.has(id)) return id
    seen.add(id)
  }
  const at = centreOf(lastPlace)
  let best: string | null = null
  let bestDistance = Infinity
  for (const id of shown) {
    const c = centreOf(positions[id])
    const d = Math.hypot(c.x - at.x, c.y - at.y)
    if (d < bestDistance) {
      best = id
      bestDistance = d
    }
  }
  return best
}
