import { watch, type Ref } from 'vue'
import type { LiveState } from './live'

export interface RubberBandOptions {
  element: Ref<HTMLElement | null>
  zoom: Ref<number>
  linkSourceId: () => string | null
  live: LiveState
}

/** While a link source is chosen, the rubber band's end follows the pointer in field units. */
export function useRubberBand({ element, zoom, linkSourceId, live }: RubberBandOptions) {
  watch(linkSourceId, (id) => {
    if (id === null) live.rubberBandEnd = null
  })

  function follow(event: PointerEvent): void {
    const area = element.value
    // A second finger does not pull the band away from the first.
    if (linkSourceId() === null || !area || event.isPrimary === false) return
    const rect = area.getBoundingClientRect()
    live.rubberBandEnd = {
      x: (event.clientX - rect.left + area.scrollLeft) / zoom.value,
      y: (event.clientY - rect.top + area.scrollTop) / zoom.value,
    }
  }

  /** After a gesture: the band goes unless a source is still chosen. */
  function release(): void {
    if (linkSourceId() === null) live.rubberBandEnd = null
  }

  return { follow, release }
}
