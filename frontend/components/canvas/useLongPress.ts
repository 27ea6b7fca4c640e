import { onBeforeUnmount } from 'vue'

export const longPressDelay = 500

export interface LongPress {
  /** Starts (or restarts) the timer; `fire` runs once after the delay unless cancelled first. */
  start: (fire: () => void) => void
  cancel: () => void
  running: () => boolean
}

/** One hold timer for a press of a pointer that is not a mouse. */
export function useLongPress(delay = longPressDelay): LongPress {
  let timer: ReturnType<typeof setTimeout> | null = null
  const cancel = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  const start = (fire: () => void) => {
    cancel()
    timer = setTimeout(() => {
      timer = null
      fire()
    }, delay)
  }
  onBeforeUnmount(cancel)
  return { start, cancel, running: () => timer !== null }
}
