import { onBeforeUnmount, ref, shallowRef, type Ref } from 'vue'
import type { Atom, Position, PositionUpdate } from '../../data/types'
import { childrenIndex, descendantsOf } from '../../data/atom-tree'
import {
  capturePointer,
  dragThreshold,
  isPrimaryPress,
  noButtonHeld,
  watchGestureEnd,
  type ClickSwallow,
} from './gesture'
import type { Offsets } from './geometry'
import type { LiveState } from './live'
import { useLongPress } from './useLongPress'

export const groupVibration = 30

export interface CardDragOptions {
  element: Ref<HTMLElement | null>
  zoom: Ref<number>
  offsets: () => Offsets
  positionOf: (id: string) => Position | undefined
  /** The atoms a group drag takes its members from (the canvas's atoms, hidden ones included). */
  canvasAtoms: () => readonly Atom[]
  /** The rendered wrapper of a card, moved directly during the drag. */
  elementOf: (id: string) => HTMLElement | undefined
  live: LiveState
  /** Stores the drop of a whole gesture: one history step, a group drag too. */
  setPositions: (updates: readonly PositionUpdate[]) => void
  /** Armed when a real drag ends, so that the click that follows never reaches the card. */
  click: ClickSwallow
}

export interface CardDrag {
  /** The card being dragged once the drag is real; null otherwise. */
  draggedId: Ref<string | null>
  /** The members of a group drag. */
  groupIds: Ref<ReadonlySet<string>>
  press: (event: PointerEvent, atomId: string) => void
  /** Follows the pointer; true while a card press is in progress. */
  move: (event: PointerEvent) => boolean
  /** The pointer was released: a real drag stores its drop. */
  release: () => void
  /** Ends the gesture without a drop: the cards go back to their stored places. */
  cancel: () => void
}

const origin: Position = { x: 0, y: 0 }
const empty: ReadonlySet<string> = new Set()

/**
 * Pressing a card with the primary button and moving it 5 px starts a drag;
 * Shift with a mouse, or a long hold of another pointer, drags the card's whole
 * subtree. The drag takes the pointer at 5 px (not at the press, so that a
 * click still reaches the card) and owns it until it ends. The cards move by
 * direct style writes while the lines follow `dragPositions`; positions are
 * stored once, on release, as one history step. A drag that ends any other way
 * puts every card back where the store has it, so what is drawn is what is stored.
 */
export function useCardDrag(options: CardDragOptions): CardDrag {
  const { element, zoom, live } = options
  const draggedId = ref<string | null>(null)
  const groupIds = shallowRef<ReadonlySet<string>>(empty)
  const longPress = useLongPress()

  // Per-gesture values, plain on purpose.
  let atomId: string | null = null
  let moved = false
  let grabX = 0
  let grabY = 0
  let pressX = 0
  let pressY = 0
  let drop: Position | null = null
  // Where the pressed card stood; the group's members stood at their offsets from it.
  let start: Position = origin
  let group = false
  let members: { id: string; dx: number; dy: number }[] = []
  let pointerId: number | null = null
  let captured = false
  let detach: (() => void) | null = null

  function startGroup(id: string): void {
    group = true
    members = descendantsOf(childrenIndex(options.canvasAtoms()), id).map((a) => {
      const p = options.positionOf(a.id) ?? origin
      return { id: a.id, dx: p.x - start.x, dy: p.y - start.y }
    })
    groupIds.value = new Set(members.map((m) => m.id))
    if (typeof navigator !== 'undefined' && typeof navigator.vibrate === 'function') navigator.vibrate(groupVibration)
  }

  function press(event: PointerEvent, id: string): void {
    if (!isPrimaryPress(event)) return
    if ((event.target as Element | null)?.closest?.('button')) return
    const area = element.value
    if (!area) return
    // Another finger while one drags: the first keeps the gesture.
    if (atomId !== null && event.pointerId !== pointerId) return
    end(false)
    const mouse = event.pointerType === 'mouse'
    if (!mouse) event.preventDefault()
    const rect = area.getBoundingClientRect()
    const p = options.positionOf(id) ?? origin
    start = p
    const o = options.offsets()
    grabX = event.clientX - rect.left + area.scrollLeft - (p.x + o.x) * zoom.value
    grabY = event.clientY - rect.top + area.scrollTop - (p.y + o.y) * zoom.value
    pressX = event.clientX
    pressY = event.clientY
    atomId = id
    moved = false
    drop = null
    members = []
    pointerId = event.pointerId
    captured = false
    detach = watchGestureEnd(area, event.pointerId, { release, cancel })
    if (mouse && event.shiftKey) {
      startGroup(id)
      return
    }
    group = false
    groupIds.value = empty
    if (!mouse) longPress.start(() => startGroup(id))
  }

  function place(id: string, x: number, y: number, o: Offsets): void {
    const el = options.elementOf(id)
    if (el) {
      el.style.transform = ''
      el.style.left = `${x + o.x}px`
      el.style.top = `${y + o.y}px`
    }
    live.dragPositions.set(id, { x, y })
  }

  // While the pointer moves a card is shifted from where it stood, not placed
  // anew: a shifted layer is moved by the compositor, without a layout of the
  // field, which a group of hundreds of cards would otherwise cost every frame.
  function shift(id: string, x: number, y: number, from: Position): void {
    const el = options.elementOf(id)
    if (el) el.style.transform = `translate(${x - from.x}px, ${y - from.y}px)`
    live.dragPositions.set(id, { x, y })
  }

  function move(event: PointerEvent): boolean {
    const area = element.value
    if (atomId === null || !area || event.pointerId !== pointerId) return false
    if (noButtonHeld(event)) {
      cancel()
      return true
    }
    const travel = Math.hypot(event.clientX - pressX, event.clientY - pressY)
    if (longPress.running()) {
      if (travel <= dragThreshold) return true
      longPress.cancel()
    }
    if (!moved) {
      if (travel < dragThreshold) return true
      // A pointer that cannot be taken is no longer down: there is no drag to make.
      if (!capturePointer(area, pointerId)) {
        cancel()
        return true
      }
      captured = true
      moved = true
      draggedId.value = atomId
    }
    const rect = area.getBoundingClientRect()
    const o = options.offsets()
    const x = (event.clientX - rect.left + area.scrollLeft - grabX) / zoom.value - o.x
    const y = (event.clientY - rect.top + area.scrollTop - grabY) / zoom.value - o.y
    drop = { x, y }
    shift(atomId, x, y, start)
    if (group) for (const m of members) shift(m.id, x + m.dx, y + m.dy, { x: start.x + m.dx, y: start.y + m.dy })
    return true
  }

  /** Ends the gesture; with a drop the positions are stored, without one the cards go back. */
  function end(keep: boolean): void {
    longPress.cancel()
    detach?.()
    detach = null
    const area = element.value
    if (captured && area && pointerId !== null && area.hasPointerCapture?.(pointerId)) {
      area.releasePointerCapture(pointerId)
    }
    if (atomId !== null && moved) {
      const ids = [atomId, ...(group ? members.map((m) => m.id) : [])]
      if (keep && drop) {
        const { x, y } = drop
        options.setPositions([
          { id: atomId, x, y },
          ...(group ? members.map((m) => ({ id: m.id, x: x + m.dx, y: y + m.dy })) : []),
        ])
      }
      // Also after a drop: the store may round or refuse, and its place is the one to show.
      const o = options.offsets()
      // A card without a stored place is drawn at the origin, as the wrapper draws it.
      for (const id of ids) {
        const p = options.positionOf(id) ?? origin
        place(id, p.x, p.y, o)
      }
      options.click.arm()
    }
    atomId = null
    moved = false
    drop = null
    group = false
    members = []
    pointerId = null
    captured = false
    draggedId.value = null
    if (groupIds.value.size > 0) groupIds.value = empty
    live.dragPositions.clear()
  }

  function release(): void {
    end(true)
  }

  function cancel(): void {
    end(false)
  }

  // A canvas that goes mid-drag leaves no listener behind.
  onBeforeUnmount(cancel)

  return { draggedId, groupIds, press, move, release, cancel }
}
