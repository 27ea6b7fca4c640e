import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'
import { clampScroll, wheelZoom, zoomScroll, type FieldSize, type ScrollPoint } from './geometry'

/** Quiet time after the last wheel event before sizes and scrolls are settled. */
export const wheelRest = 150

export interface WheelZoomOptions {
  /** The scroll area; the listener follows it as it appears and goes. */
  element: Ref<HTMLElement | null>
  /** The scaled field, whose transform shows a zoom step at once. */
  field: Ref<HTMLElement | null>
  /** The settled zoom: what the field's size, the scroll and every other reader go by. */
  zoom: Ref<number>
  /** The field's size in field units. */
  fieldSize: () => FieldSize
  /** Told the zoom and scroll that the view shows after each step (before they are settled) and once settled. */
  onView?: (zoom: number, scroll: ScrollPoint) => void
}

export interface WheelZoom {
  zoomAtCursor: (event: WheelEvent) => void
  /** Applies a running zoom gesture now (before anything reads the zoom or the scroll). */
  settle: () => void
  /** Drops a running gesture without applying it (the zoom is being set otherwise). */
  cancel: () => void
}

/**
 * Every wheel event over the scroll area zooms about the pointer and never
 * scrolls: the listener is not passive so that it can stop the scroll. A step
 * changes only the field's transform, which shows the new zoom and scroll
 * without touching the layout; once the wheel rests, the zoom is applied (the
 * field's size follows) and the scroll is set, in one render.
 */
export function useWheelZoom({ element, field, zoom, fieldSize, onView }: WheelZoomOptions): WheelZoom {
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
    const el = field.value
    if (zoom.value !== done.zoom) zoom.value = done.zoom
    // Wait for the render that sizes the field for the new zoom: a scroll set
    // before it would be clamped to the old size.
    void nextTick(() => {
      if (el && !target) el.style.transform = `scale(${zoom.value})`
      if (!area) return
      area.scrollLeft = done.scroll.left
      area.scrollTop = done.scroll.top
      onView?.(zoom.value, { left: area.scrollLeft, top: area.scrollTop })
    })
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
  // for any other reason would otherwise undo a step in flight. The settled zoom
  // is written after the render that sizes the field for it, in the same frame.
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
