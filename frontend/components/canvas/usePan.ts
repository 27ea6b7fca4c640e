import { onBeforeUnmount, type Ref } from 'vue'
import {
  capturePointer,
  dragThreshold,
  isPrimaryPress,
  noButtonHeld,
  watchGestureEnd,
  type ClickSwallow,
} from './gesture'

export interface PanOptions {
  element: Ref<HTMLElement | null>
  /** Armed when a pan that moved ends: its release is not a click on the empty field. */
  click: ClickSwallow
}

export interface Pan {
  /** Starts panning from a press of the primary button on the empty field. */
  start: (event: PointerEvent) => void
  /** Scrolls with the pointer; false when no pan runs. */
  move: (event: PointerEvent) => boolean
  end: () => void
  active: () => boolean
}

/**
 * Dragging the empty field scrolls the view with the pointer, until the pointer
 * lets go in any way. A press and release that travels less than the drag
 * threshold is still a click on the field.
 */
export function usePan({ element, click }: PanOptions): Pan {
  let panning = false
  let moved = false
  let pointerId: number | null = null
  let pressX = 0
  let pressY = 0
  let startLeft = 0
  let startTop = 0
  let detach: (() => void) | null = null

  function end(): void {
    detach?.()
    detach = null
    const area = element.value
    if (panning && area && pointerId !== null && area.hasPointerCapture?.(pointerId)) {
      area.releasePointerCapture(pointerId)
    }
    if (panning && moved) click.arm()
    panning = false
    moved = false
    pointerId = null
  }

  function start(event: PointerEvent): void {
    const area = element.value
    if (!area || !isPrimaryPress(event)) return
    end()
    // Without the pointer the pan could not see its release.
    if (!capturePointer(area, event.pointerId)) return
    panning = true
    moved = false
    pointerId = event.pointerId
    pressX = event.clientX
    pressY = event.clientY
    startLeft = area.scrollLeft
    startTop = area.scrollTop
    detach = watchGestureEnd(area, event.pointerId, { release: end, cancel: end })
    event.preventDefault()
  }

  function move(event: PointerEvent): boolean {
    const area = element.value
    if (!panning || !area || event.pointerId !== pointerId) return false
    if (noButtonHeld(event)) {
      end()
      return false
    }
    const dx = event.clientX - pressX
    const dy = event.clientY - pressY
    if (!moved && Math.hypot(dx, dy) >= dragThreshold) moved = true
    area.scrollLeft = startLeft - dx
    area.scrollTop = startTop - dy
    return true
  }

  onBeforeUnmount(end)

  return { start, move, end, active: () => panning }
}
