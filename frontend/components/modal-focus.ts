// Modal for the keyboard: while a dialog's backdrop is in the page, focus moves
// into it and stays there, Tab and Shift+Tab go round its controls, and no key
// reaches the page behind it; when it goes, focus returns where it was (or to
// the page's first control when that is gone). Only the newest of several open
// dialogs owns the keyboard. The session panel and its info popup use it too.
import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

const openFrames: HTMLElement[] = []

/** Whether a modal dialog is shown: the page behind it takes no keys then. */
export function modalShown(): boolean {
  return openFrames.length > 0
}

/** Escape and F1 pass: the help and the shell read them on the window, for the dialog shown too. */
const passes = (event: KeyboardEvent) => event.key === 'Escape' || event.key === 'F1'

const focusableSelector = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

function focusables(root: HTMLElement): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(focusableSelector)]
  // With a real layout, what is not drawn cannot take focus either.
  if (root.getClientRects().length === 0) return all
  return all.filter((el) => el.getClientRects().length > 0)
}

/** The dialog's panel: the first element inside the backdrop, made focusable. */
function panelOf(root: HTMLElement): HTMLElement {
  const panel = (root.firstElementChild as HTMLElement | null) ?? root
  if (!panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1')
  panel.setAttribute('data-modal-panel', '')
  return panel
}

const focusInto = (root: HTMLElement) => (focusables(root)[0] ?? panelOf(root)).focus()
const isNewest = (root: HTMLElement) => openFrames[openFrames.length - 1] === root

/** Whether the focus has fallen out of every control: onto the body, or with an element that left the page. */
export function focusLost(): boolean {
  const active = document.activeElement
  return active === null || active === document.body || !active.isConnected
}

/**
 * The root attribute `data-focus-source` says how the person last acted: "keyboard"
 * after a key, "pointer" after a press. The focus style is drawn on every focused
 * control while it is "keyboard", whichever way the focus came there: the engine
 * draws no ring for focus that a script moved, as a dialog does when it opens.
 * Installed once, before any dialog, so that it sees each key first.
 */
export function trackFocusSource(): () => void {
  const root = document.documentElement
  const set = (source: string) => {
    if (root.getAttribute('data-focus-source') !== source) root.setAttribute('data-focus-source', source)
  }
  const onKey = (event: KeyboardEvent) => {
    if (!event.metaKey && !event.ctrlKey && !event.altKey) set('keyboard')
  }
  const onPress = () => set('pointer')
  window.addEventListener('keydown', onKey, true)
  window.addEventListener('pointerdown', onPress, true)
  return () => {
    window.removeEventListener('keydown', onKey, true)
    window.removeEventListener('pointerdown', onPress, true)
  }
}

/** Whether the person's last act was a key. */
export const keyboardActing = () => document.documentElement.getAttribute('data-focus-source') === 'keyboard'

export interface ModalFocusOptions {
  /** The element that takes the focus when the frame opens, instead of its panel. */
  initialFocus?: () => HTMLElement | null | undefined
}

/** Keeps the keyboard in the backdrop element while it exists; bind `onKeydown` on it. */
export function useModalFocus(
  overlay: Ref<HTMLElement | null>,
  options: ModalFocusOptions = {},
): { onKeydown: (event: KeyboardEvent) => void } {
  let returnFocus: HTMLElement | null = null

  function onFocusIn(event: FocusEvent): void {
    const root = overlay.value
    if (!root || !isNewest(root) || root.contains(event.target as Node)) return
    focusInto(root)
  }

  // Window, capture phase: before anything behind the dialog sees the key.
  function onKeydownOutside(event: KeyboardEvent): void {
    const root = overlay.value
    if (!root || !isNewest(root) || root.contains(event.target as Node) || passes(event)) return
    event.preventDefault()
    event.stopImmediatePropagation()
    focusInto(root)
  }

  // Keys inside the dialog stay in it.
  function onKeydown(event: KeyboardEvent): void {
    const root = overlay.value
    if (!root || !isNewest(root)) return
    if (!passes(event)) event.stopPropagation()
    if (event.key !== 'Tab') return
    const list = focusables(root)
    if (list.length === 0) {
      event.preventDefault()
      return
    }
    const first = list[0]!
    const last = list[list.length - 1]!
    const active = document.activeElement
    const inList = list.includes(active as HTMLElement)
    if (event.shiftKey && (active === first || !inList)) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && (active === last || !inList)) {
      event.preventDefault()
      first.focus()
    }
  }

  function release(root: HTMLElement | null): void {
    const i = root ? openFrames.indexOf(root) : -1
    if (i < 0) return
    openFrames.splice(i, 1)
    document.removeEventListener('focusin', onFocusIn, true)
    window.removeEventListener('keydown', onKeydownOutside, true)
  }

  watch(
    overlay,
    async (root, previous) => {
      if (previous) {
        release(previous)
        const back = returnFocus
        returnFocus = null
        const newest = openFrames.at(-1)
        if (back?.isConnected && (!newest || newest.contains(back))) back.focus()
        // What opened the frame is gone, or nothing did (a page from the browser):
        // the newest frame left, or the page, takes the focus rather than the body.
        else if (focusLost() || previous.contains(document.activeElement)) {
          if (newest) focusInto(newest)
          else
            focusables(document.body)
              .find((el) => !previous.contains(el))
              ?.focus()
        }
      }
      if (!root) return
      const active = document.activeElement
      returnFocus = active instanceof HTMLElement && active !== document.body ? active : null
      openFrames.push(root)
      document.addEventListener('focusin', onFocusIn, true)
      window.addEventListener('keydown', onKeydownOutside, true)
      // The dialog may focus a field of its own as it opens; otherwise its panel takes the focus.
      await nextTick()
      if (overlay.value !== root || root.contains(document.activeElement)) return
      ;(options.initialFocus?.() ?? panelOf(root)).focus()
    },
    { flush: 'post' },
  )

  onBeforeUnmount(() => release(overlay.value))

  return { onKeydown }
}
