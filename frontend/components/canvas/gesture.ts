// What every pointer gesture on the canvas shares: it starts from the primary
// button only and owns its pointer until it ends, and it ends however the
// pointer lets go (a release anywhere in the window, a cancel, a lost capture,
// Escape, the window losing focus, or a new press of the same pointer whose
// release never arrived).

/** Pointer travel (straight-line, px) that turns a press into a drag or a pan. */
export const dragThreshold = 5

/** A press of the primary button (a mouse's left button, a touch, a pen's tip). */
export const isPrimaryPress = (event: PointerEvent): boolean => event.button === 0 && event.isPrimary !== false

/** A move with no button held: the release happened where the canvas could not see it. */
export const noButtonHeld = (event: PointerEvent): boolean => event.buttons === 0

export interface GestureEnds {
  /** The pointer was released: the gesture may keep what it did. */
  release: () => void
  /** The gesture ended without a release of its own: it undoes what it showed. */
  cancel: () => void
}

/**
 * Listens for every way the gesture of this pointer can end, until the returned
 * function is called. Each end is reported once; the caller detaches then.
 */
export function watchGestureEnd(area: HTMLElement, pointerId: number, ends: GestureEnds): () => void {
  const mine = (event: PointerEvent) => event.pointerId === pointerId
  const onUp = (event: PointerEvent) => mine(event) && ends.release()
  const onCancel = (event: PointerEvent) => mine(event) && ends.cancel()
  // A capture lost without a release first: a menu or another window took the pointer.
  const onLost = (event: PointerEvent) => mine(event) && ends.cancel()
  const onDown = (event: PointerEvent) => mine(event) && ends.cancel()
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return
    event.preventDefault()
    ends.cancel()
  }
  const onBlur = () => ends.cancel()
  // Capture phase: a handler that stops the event on its way cannot hide the end.
  window.addEventListener('pointerup', onUp, true)
  window.addEventListener('pointercancel', onCancel, true)
  window.addEventListener('pointerdown', onDown, true)
  window.addEventListener('keydown', onKey, true)
  window.addEventListener('blur', onBlur)
  area.addEventListener('lostpointercapture', onLost)
  return () => {
    window.removeEventListener('pointerup', onUp, true)
    window.removeEventListener('pointercancel', onCancel, true)
    window.removeEventListener('pointerdown', onDown, true)
    window.removeEventListener('keydown', onKey, true)
    window.removeEventListener('blur', onBlur)
    area.removeEventListener('lostpointercapture', onLost)
  }
}

/** Takes the pointer for the element; false when the pointer is already gone. */
export function capturePointer(element: HTMLElement, pointerId: number): boolean {
  try {
    element.setPointerCapture(pointerId)
    return true
  } catch {
    return false
  }
}

export interface ClickSwallow {
  /** A gesture moved: the click its release brings is not a click. */
  arm: () => void
  /** Any new press: a gesture released where no click followed leaves nothing to swallow. */
  reset: () => void
  /** In the capture phase: stops the click an armed gesture left behind; true when it did. */
  swallow: (event: MouseEvent) => boolean
}

/** The click that ends a drag or a pan, kept from everything that would take it as a click. */
export function clickSwallow(): ClickSwallow {
  let armed = false
  return {
    arm: () => {
      armed = true
    },
    reset: () => {
      armed = false
    },
    swallow: (event) => {
      if (!armed) return false
      armed = false
      event.stopPropagation()
      return true
    },
  }
}
