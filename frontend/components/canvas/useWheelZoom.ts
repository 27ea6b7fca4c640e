import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'
import { wheelZoom, zoomScroll } from './geometry'

export interface WheelZoomOptions {
  /** The scroll area; the listener follows it as it appears and goes. */
  element: Ref<HTMLElement | null>
  zoom: Ref<number>
}

/**
 * Every wheel event over the scroll area zooms about the pointer and never
 * scrolls: the listener is not passive so that it can stop the scroll.
 */
export function useWheelZoom({ element, zoom }: WheelZoomOptions): { zoomAtCursor: (event: WheelEvent) => void } {
  function zoomAtCursor(event: WheelEvent): void {
    event.preventDefault()
    const area = element.value
    if (!area) return
    const before = zoom.value
    const after = wheelZoom(before, event.deltaY)
    if (after === before) return
    const rect = area.getBoundingClientRect()
    const target = zoomScroll(
      { left: area.scrollLeft, top: area.scrollTop },
      event.clientX - rect.left,
      event.clientY - rect.top,
      before,
      after,
    )
    zoom.value = after
    // The scaled field grows or shrinks with the next render; scrolling before
    // it would be clamped to the old size.
    void nextTick(() => {
      area.scrollLeft = target.left
      area.scrollTop = target.top
    })
  }

  let attached: HTMLElement | null = null
  const detach = () => {
    attached?.removeEventListener('wheel', zoomAtCursor)
    attached = null
  }
  watch(
    element,
    (el) => {
      detach()
      if (!el) return
      el.addEventListener('wheel', zoomAtCursor, { passive: false })
      attached = el
    },
    { immediate: true, flush: 'post' },
  )
  onBeforeUnmount(detach)
  return { zoomAtCursor }
}
