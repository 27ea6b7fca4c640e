// Long work on the page's one script thread is done in steps that let a frame
// be drawn between them, so the screen shows what the person just did (a
// popup closing, the loading dots) instead of freezing on the last frame.

/** Work on a text this long is broken into steps that yield to the frame. */
export const bigText = 100_000

/** Resolves after the next frame has been drawn (or soon, in a page that draws none while hidden). */
export function yieldToFrame(): Promise<void> {
  return new Promise((resolve) => {
    let done = false
    const finish = () => {
      if (done) return
      done = true
      resolve()
    }
    // The frame callback runs before the paint; the task after it runs once the frame is out.
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(finish, 0))
    setTimeout(finish, 100)
  })
}
