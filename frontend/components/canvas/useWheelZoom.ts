import { onBeforeUnmount, watch, type Ref } from 'vue'
import { clampScroll, wheelZoom, zoomScroll, type FieldSize, type ScrollPoint } from './geometry'

/** Quiet time after the last wheel event before sizes and scrolls are settled. */
export const wheelRest = 150

export interface WheelZoomOptions {
  /** The scroll area; the listener follows it as it appears and goes. */
  element: Ref<HTMLElement | null>
  /** The scaled field, whose transform shows a zoom step at once. */
  field: Ref<HTMLElement | null>
  /** The box the scroll area scrolls over: the field's size at the settled zoom. */
  sizer: Ref<HTMLElement | null>
  /** The settled zoom: what the field's size, the scroll and every other reader go by. */
  zoom: Ref<number>
  /** The field's size in field units. */
  fieldSize: () => FieldSize
  /** Told the zoom and scroll that the view shows after each step (before they are settled) and once settled. */
  onView?: (zoom: number, scroll: ScrollPoint) => void
}

export interface WheelZoom {
  zoomAtCursor: (event: WheelEvent) => void
  /** Applies a running zoom gesture now, zoom, field size and scroll together (before anything reads them). */
  settle: () => void
  /** Drops a running gesture without applying it (the zoom is being set otherwise). */
  cancel: () => void
}

/**
 * Every wheel event over the scroll area zooms about the pointer and never
 * scrolls: the listener is not passive so that it can stop the scroll. A step
 * changes only the field's transform, which shows the new zoom and scroll
 * without touching the layout; once the wheel rests, or at once when something
 * must read the view (a press), the zoom, the field's size and the scroll are
 * applied together.
 */
export function useWheelZoom({ element, field, sizer, zoom, fieldSize, onView }: WheelZoomOptions): WheelZoom {
  // The gesture: the zoom and scroll shown, and the scroll the layout still has.
  let target: { zoom: number; scroll: ScrollPoint; from: ScrollPoint } | null = null
  let restTimer: ReturnType<typeof setTimeout> | null = null

  function clearTimer(): void {
    if (restTimer !== null) clearTimeout(restTimer)
    restTimer = null
  }

  function showTransform(): void {
    const el = field.value
    if (!el || !target) return
    const dx = target.from.left - target.scroll.left
    const dy = target.from.top - target.scroll.top
    el.style.transform = `translate(${dx}px, ${dy}px) scale(${target.zoom})`
  }

  function settle(): void {
    clearTimer()
    const done = target
    target = null
    if (!done) return
    const area = element.value
    // The field is sized for the new zoom here rather than by the render that
    // follows (which writes the same size): a scroll set before it would be
    // clamped to the old size, and one set after it would leave whatever reads
    // the view right after this call (a press) with the new zoom and the old scroll.
    const box = sizer.value
    if (box) {
      const size = fieldSize()
      box.style.width = `${size.width * done.zoom}px`
      box.style.height = `${size.height * done.zoom}px`
    }
    const el = field.value
    if (el) el.style.transform = `scale(${done.zoom})`
    if (area) {
      area.scrollLeft = done.scroll.left
      area.scrollTop = done.scroll.top
    }
    if (zoom.value !== done.zoom) zoom.value = done.zoom
    if (area) onView?.(done.zoom, { left: area.scrollLeft, top: area.scrollTop })
  }

  function cancel(): void {
    clearTimer()
    if (!target) return
    target = null
    const el = field.value
    if (el) el.style.transform = `scale(${zoom.value})`
  }

  function zoomAtCursor(event: WheelEvent): void {
    event.preventDefault()
    const area = element.value
    if (!area) return
    const before = target?.zoom ?? zoom.value
    const after = wheelZoom(before, event.deltaY)
    if (after === before) return
    const from = target?.from ?? { left: area.scrollLeft, top: area.scrollTop }
    const scroll = target?.scroll ?? from
    const rect = area.getBoundingClientRect()
    const next = zoomScroll(scroll, event.clientX - rect.left, event.clientY - rect.top, before, after)
    // The scroll area clamps the scroll to the scaled field; the step does the same.
    const size = fieldSize()
    const clamped = clampScroll(
      next,
      { width: size.width * after, height: size.height * after },
      area.clientWidth,
      area.clientHeight,
    )
    target = { zoom: after, scroll: clamped, from }
    showTransform()
    onView?.(after, clamped)
    clearTimer()
    restTimer = setTimeout(settle, wheelRest)
  }

  // The field's transform is written here only, never by a render: a render
  // for any other reason would otherwise undo a step in flight. A zoom set
  // otherwise (a fit, a session switch) is written after the render that sizes
  // the field for it, in the same frame.
  watch(
    [field, zoom],
    () => {
      if (!target && field.value) field.value.style.transform = `scale(${zoom.value})`
    },
    { immediate: true, flush: 'post' },
  )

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
  onBeforeUnmount(() => {
    detach()
    clearTimer()
    target = null
  })
  return { zoomAtCursor, settle, cancel }
}
