import { nextTick, type Ref } from 'vue'
import type { Position } from '../../data/types'
import {
  fieldPointScroll,
  fitScroll,
  fitZoom,
  halfCard,
  headScroll,
  startScroll,
  viewCenter,
  type Box,
  type ScrollPoint,
} from './geometry'
import { nextFrame, type DrawnArea } from './useDrawnArea'
import { useWheelZoom, type WheelZoom } from './useWheelZoom'

export interface CanvasViewOptions {
  /** The scroll area. */
  element: Ref<HTMLElement | null>
  /** The scaled field and the box the scroll area scrolls over. */
  field: Ref<HTMLElement | null>
  sizer: Ref<HTMLElement | null>
  /** The settled zoom, which this view sets. */
  zoom: Ref<number>
  drawn: DrawnArea
  /** The box a fit centres (the session's roots), null when there is nothing to fit. */
  fitBox: () => Box | null
}

export interface CanvasView {
  wheel: WheelZoom
  scrollTo: (point: ScrollPoint, behavior?: ScrollBehavior) => void
  /** Brings the field point to the centre of the view, smoothly unless told otherwise. */
  scrollToFieldPoint: (fx: number, fy: number, behavior?: ScrollBehavior) => void
  /** Centres the session's roots at zoom 0.8; it does not scale to show every card. */
  fitView: () => Promise<void>
  /** At mount: the field origin near the view's corner, and a fit once cards are shown. */
  start: (cardsShown: boolean) => void
  /**
   * After a session switch or a change of the cards shown: a switch starts at
   * zoom 1 with the field origin near the corner; the first cards shown after
   * mount or after a switch are fitted.
   */
  follow: (switched: boolean, cardsShown: boolean) => Promise<void>
  /** The head card centred horizontally, a little below the view's top, smoothly. */
  scrollToHead: (p: Position) => void
  /** The centre of a card of this height at p comes to the view's centre. */
  centreCard: (p: Position, height: number) => void
  /** Whether a card of this height at p stands wholly in the view. */
  showsCard: (p: Position, height: number) => boolean
  /** The view's centre in canvas units, the zoom settled first. */
  centre: () => Position | null
}

/**
 * The view over the field: the zoom, the scroll, the wheel's zoom about the
 * pointer and its settle, the fit and the automatic scrolls. Every scroll it
 * makes tells the drawn area, so that the cards of the new view are drawn.
 */
export function useCanvasView({ element, field, sizer, zoom, drawn, fitBox }: CanvasViewOptions): CanvasView {
  let fitPending = true

  const wheel = useWheelZoom({
    element,
    field,
    sizer,
    zoom,
    fieldSize: () => drawn.fieldSize.value,
    onView: (z, scroll) => drawn.update(z, scroll),
  })

  function scrollTo(point: ScrollPoint, behavior: ScrollBehavior = 'auto'): void {
    const area = element.value
    if (!area) return
    if (behavior === 'smooth' && typeof area.scrollTo === 'function') {
      area.scrollTo({ left: point.left, top: point.top, behavior })
    } else {
      area.scrollLeft = point.left
      area.scrollTop = point.top
    }
    drawn.update()
  }

  function scrollToFieldPoint(fx: number, fy: number, behavior: ScrollBehavior = 'smooth'): void {
    const area = element.value
    if (!area) return
    scrollTo(fieldPointScroll(fx, fy, zoom.value, area.clientWidth, area.clientHeight), behavior)
  }

  /**
   * Sets the fit's zoom and draws the cards of the view it will scroll to, so the
   * render that applies the zoom already mounts the fitted view's cards. Answers
   * the scroll to apply once that render is done, or null when there is nothing to fit.
   */
  function planFit(): (() => void) | null {
    const area = element.value
    if (!area) return null
    const box = fitBox()
    if (!box) return null
    wheel.cancel()
    zoom.value = fitZoom
    const target = () => fitScroll(box, drawn.offsets.value, area.clientWidth, area.clientHeight)
    drawn.update(fitZoom, target(), 0)
    return () => {
      scrollTo(target())
      drawn.drawNearAfterPaint()
    }
  }

  async function scrollAfterRender(scroll: () => void): Promise<void> {
    await nextTick()
    // Before its first layout the view has no size to centre in.
    if (!element.value?.clientWidth) await nextFrame()
    if (element.value) scroll()
  }

  async function fitView(): Promise<void> {
    const scroll = planFit()
    if (scroll) await scrollAfterRender(scroll)
  }

  function start(cardsShown: boolean): void {
    scrollTo(startScroll(drawn.offsets.value, zoom.value))
    if (cardsShown) {
      fitPending = false
      void nextTick(fitView)
    }
  }

  // A switch that brings its cards at once goes straight to the fitted view:
  // the start view would be drawn, cards and all, only to be replaced before
  // anyone sees it.
  async function follow(switched: boolean, cardsShown: boolean): Promise<void> {
    if (switched) {
      wheel.cancel()
      zoom.value = 1
      fitPending = true
    }
    const scroll = cardsShown && fitPending ? planFit() : null
    if (cardsShown) fitPending = false
    if (scroll) await scrollAfterRender(scroll)
    else if (switched) void nextTick(() => scrollTo(startScroll(drawn.offsets.value, 1)))
  }

  function scrollToHead(p: Position): void {
    const area = element.value
    if (area) scrollTo(headScroll(p, drawn.offsets.value, zoom.value, area.clientWidth), 'smooth')
  }

  function centreCard(p: Position, height: number): void {
    const o = drawn.offsets.value
    scrollToFieldPoint(p.x + o.x + halfCard, p.y + o.y + height / 2)
  }

  function showsCard(p: Position, height: number): boolean {
    const area = element.value
    if (!area) return false
    const o = drawn.offsets.value
    const x = (p.x + o.x) * zoom.value - area.scrollLeft
    const y = (p.y + o.y) * zoom.value - area.scrollTop
    return (
      x >= 0 &&
      y >= 0 &&
      x + 2 * halfCard * zoom.value <= area.clientWidth &&
      y + height * zoom.value <= area.clientHeight
    )
  }

  function centre(): Position | null {
    const area = element.value
    if (!area) return null
    wheel.settle()
    return viewCenter(
      { left: area.scrollLeft, top: area.scrollTop },
      area.clientWidth,
      area.clientHeight,
      zoom.value,
      drawn.offsets.value,
    )
  }

  return {
    wheel,
    scrollTo,
    scrollToFieldPoint,
    fitView,
    start,
    follow,
    scrollToHead,
    centreCard,
    showsCard,
    centre,
  }
}
