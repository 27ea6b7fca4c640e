import {
  computed,
  nextTick,
  onBeforeUnmount,
  shallowRef,
  watch,
  type ComputedRef,
  type Ref,
  type ShallowRef,
} from 'vue'
import type { Atom, Position } from '../../data/types'
import {
  cardMeets,
  drawnBoxFor,
  fieldSizeOf,
  nearViewBox,
  nearViewMargin,
  offsetScrollShift,
  originOffsetsOf,
  viewBoxOf,
  type Box,
  type FieldSize,
  type Offsets,
  type ScrollPoint,
} from './geometry'

export const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()))

/**
 * When many new cards come into the drawn box at once, a frame mounts as many of
 * them as mount in about `sliceMs` by the pace of the last many mounted, at least
 * `cardsPerFrame` and at most `largestSlice`; `firstSlice` before any pace is known.
 */
export const cardsPerFrame = 10
export const largestSlice = 12 * cardsPerFrame
export const firstSlice = 3 * cardsPerFrame
export const sliceMs = 90

export interface DrawnAreaOptions {
  /** The scroll area. */
  element: Ref<HTMLElement | null>
  zoom: Ref<number>
  /** The open session's atoms as plain records, hidden ones included: they span the field. */
  records: () => readonly Atom[]
  positions: () => Readonly<Record<string, Position>>
  /** The atoms that get cards (the proxies the cards follow), and the same as plain records, in the same order. */
  displayed: () => readonly Atom[]
  displayedRecords: () => readonly Atom[]
  /** Cards drawn wherever they stand: their state must outlive leaving the view. */
  kept: () => ReadonlySet<string>
}

export interface DrawnArea {
  /** Field point of canvas point (0, 0); equal offsets keep the previous object. */
  offsets: ComputedRef<Offsets>
  fieldSize: ComputedRef<FieldSize>
  /** The field's part whose cards are drawn; null draws every card. */
  drawnBox: ShallowRef<Box | null>
  /** The displayed atoms whose cards are drawn (many new ones a slice per frame, see `cardsPerFrame`). */
  drawnAtoms: ComputedRef<readonly Atom[]>
  /**
   * Follows the view (the current zoom and scroll unless given). `margin`: null
   * keeps the drawn box while it still serves the view; a number draws a new box
   * around the view, that part of its size wider on each side (0: the view alone,
   * for a first drawing that must be quick).
   */
  update: (zoom?: number, scroll?: ScrollPoint, margin?: number | null) => void
  /** After a first drawing of the view alone: the cards near it follow once it is painted. */
  drawNearAfterPaint: () => void
}

/**
 * The field the open session's atoms span and the part of it that is drawn:
 * only the cards in and near the view, as the field's part that the view can
 * reach in a pan or a zoom step. The drawn box moves only when the view leaves
 * it, so most scroll frames change nothing. Without a laid-out view (not
 * measured yet) every card is drawn.
 */
export function useDrawnArea(options: DrawnAreaOptions): DrawnArea {
  const { element, zoom } = options

  const offsets = computed<Offsets>((previous) => {
    const next = originOffsetsOf(options.records(), options.positions())
    return previous && previous.x === next.x && previous.y === next.y ? previous : next
  })
  const fieldSize = computed(() => fieldSizeOf(options.records(), options.positions(), offsets.value))

  // An origin offset that changes (a card moved to a negative coordinate) moves
  // the scroll with it, so the view stays on the same cards. After the render,
  // so that the field already has its new size.
  watch(
    offsets,
    (after, before) => {
      const area = element.value
      if (!area || !before) return
      const shift = offsetScrollShift(before, after, zoom.value)
      area.scrollLeft += shift.left
      area.scrollTop += shift.top
    },
    { flush: 'post' },
  )

  const drawnBox = shallowRef<Box | null>(null)

  function update(z = zoom.value, scroll?: ScrollPoint, margin: number | null = null): void {
    const area = element.value
    if (!area || area.clientWidth === 0 || area.clientHeight === 0) {
      if (drawnBox.value !== null) drawnBox.value = null
      return
    }
    const view = viewBoxOf(
      scroll ?? { left: area.scrollLeft, top: area.scrollTop },
      area.clientWidth,
      area.clientHeight,
      z,
    )
    const next = margin === null ? drawnBoxFor(drawnBox.value, view) : nearViewBox(view, margin)
    if (next !== drawnBox.value) drawnBox.value = next
  }

  // The cards near the view come in two rings, each once the frame before it is
  // painted, unless the view has meanwhile moved to a box of its own.
  function drawNearAfterPaint(margins = [nearViewMargin / 2, nearViewMargin]): void {
    const before = drawnBox.value
    const [margin, ...rest] = margins
    if (margin === undefined) return
    void nextFrame().then(() =>
      setTimeout(() => {
        if (drawnBox.value !== before) return
        update(zoom.value, undefined, margin)
        drawNearAfterPaint(rest)
      }),
    )
  }

  // Cards that come into the drawn box all at once (a session opened, a jump
  // across the field) are mounted a slice per frame: the frame that shows the
  // change that brought them paints the new field with the first slice, each
  // later frame the next, and none does all of it. A slice that would leave
  // fewer than `cardsPerFrame` behind takes them too: a frame of their own would
  // cost more than they do.
  const slice = shallowRef(0)
  // While slicing: how many new cards the frame being made may still mount.
  let room: number | null = null
  let slicePending = false
  let sliceSize = firstSlice
  function nextSlice(): void {
    if (slicePending) return
    slicePending = true
    void nextFrame().then(() =>
      setTimeout(() => {
        slicePending = false
        room = sliceSize
        slice.value += 1
      }),
    )
  }

  // The pace of a batch of new cards (their render, read once they are mounted)
  // sizes the next slices. A batch of a few is not timed: its time is mostly the
  // rest of the render's.
  function timeMount(count: number): void {
    if (count < cardsPerFrame) return
    const start = performance.now()
    void nextTick(() => {
      const perCard = Math.max(0.1, (performance.now() - start) / count)
      sliceSize = Math.round(Math.min(largestSlice, Math.max(cardsPerFrame, sliceMs / perCard)))
    })
  }

  const drawnAtoms = computed<readonly Atom[]>((previous) => {
    void slice.value
    const box = drawnBox.value
    const shown = options.displayed()
    if (!box) {
      room = null
      return shown
    }
    const records = options.displayedRecords()
    const kept = options.kept()
    const p = options.positions()
    const o = offsets.value
    const before = new Set(previous?.map((a) => a.id))
    const wanted: number[] = []
    let fresh = 0
    for (let i = 0; i < shown.length; i++) {
      const id = records[i]!.id
      if (kept.has(id)) wanted.push(i)
      else if (cardMeets(p[id], o, box)) {
        wanted.push(i)
        if (!before.has(id)) fresh += 1
      }
    }
    let left = room ?? sliceSize
    if (left > 0 && fresh - left < cardsPerFrame) left = fresh
    let mounted = 0
    const drawn: Atom[] = []
    for (const i of wanted) {
      const id = records[i]!.id
      if (before.has(id) || kept.has(id)) drawn.push(shown[i]!)
      else if (mounted < left) {
        mounted += 1
        drawn.push(shown[i]!)
      }
    }
    timeMount(mounted)
    room = drawn.length < wanted.length ? left - mounted : null
    if (room !== null) nextSlice()
    return drawn
  })

  // The view's size decides what is drawn; it is measured as the area is laid out.
  const areaObserver = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => update())
  watch(
    element,
    (area, previous) => {
      if (previous) areaObserver?.unobserve(previous)
      if (area) areaObserver?.observe(area)
      update()
    },
    { flush: 'post' },
  )
  onBeforeUnmount(() => areaObserver?.disconnect())

  return { offsets, fieldSize, drawnBox, drawnAtoms, update, drawNearAfterPaint: () => drawNearAfterPaint() }
}
