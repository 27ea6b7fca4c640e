import { onBeforeUnmount, type Ref } from 'vue'
import { capturePointer, isPrimaryPress, noButtonHeld, watchGestureEnd } from './gesture'

export interface Pan {
  /** Starts panning from a press of the primary button on the empty field. */
  start: (event: PointerEvent) => void
  /** Scrolls with the pointer; false when no pan runs. */
  move: (event: PointerEvent) => boolean
  end: () => void
  active: () => boolean
}

/** Dragging the empty field scrolls the view with the pointer, until the pointer lets go in any way. */
export function usePan({ element }: { element: Ref<HTMLElement | null> }): Pan {
  let panning = false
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
    panning = false
    pointerId = null
  }

  function start(event: PointerEvent): void {
    const area = element.value
    if (!area || !isPrimaryPress(event)) return
    end()
    // Without the pointer the pan could not see its release.
    if (!capturePointer(area, event.pointerId)) return
    panning = true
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
    area.scrollLeft = startLeft - (event.clientX - pressX)
    area.scrollTop = startTop - (event.clientY - pressY)
    return true
  }

  onBeforeUnmount(end)

  return { start, move, end, active: () => panning }
}
