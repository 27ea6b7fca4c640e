import type { Ref } from 'vue'

export interface Pan {
  /** Starts panning from a press on the empty field. */
  start: (event: PointerEvent) => void
  /** Scrolls with the pointer; false when no pan runs. */
  move: (event: PointerEvent) => boolean
  end: () => void
  active: () => boolean
}

/** Dragging the empty field scrolls the view with the pointer. */
export function usePan({ element }: { element: Ref<HTMLElement | null> }): Pan {
  let panning = false
  let pressX = 0
  let pressY = 0
  let startLeft = 0
  let startTop = 0

  function start(event: PointerEvent): void {
    const area = element.value
    if (!area) return
    panning = true
    pressX = event.clientX
    pressY = event.clientY
    startLeft = area.scrollLeft
    startTop = area.scrollTop
    try {
      area.setPointerCapture(event.pointerId)
    } catch {
      // a pointer that is already gone cannot be captured; the pan still runs
    }
    event.preventDefault()
  }

  function move(event: PointerEvent): boolean {
    const area = element.value
    if (!panning || !area) return false
    area.scrollLeft = startLeft - (event.clientX - pressX)
    area.scrollTop = startTop - (event.clientY - pressY)
    return true
  }

  return {
    start,
    move,
    end: () => {
      panning = false
    },
    active: () => panning,
  }
}
