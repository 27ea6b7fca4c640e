// Modal for the keyboard: while a dialog's backdrop is in the page, focus moves
// into it and stays there, Tab and Shift+Tab go round its controls, and no key
// reaches the page behind it; when it goes, focus returns where it was. Only the
// newest of several open dialogs owns the keyboard.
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

/** Keeps the keyboard in the backdrop element while it exists; bind `onKeydown` on it. */
export function useModalFocus(overlay: Ref<HTMLElement | null>): { onKeydown: (event: KeyboardEvent) => void } {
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
        if (back?.isConnected && (openFrames.length === 0 || openFrames.at(-1)!.contains(back))) back.focus()
      }
      if (!root) return
      returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null
      openFrames.push(root)
      document.addEventListener('focusin', onFocusIn, true)
      window.addEventListener('keydown', onKeydownOutside, true)
      // The dialog may focus a field of its own as it opens; otherwise its panel takes the focus.
      await nextTick()
      if (overlay.value === root && !root.contains(document.activeElement)) panelOf(root).focus()
    },
    { flush: 'post' },
  )

  onBeforeUnmount(() => release(overlay.value))

  return { onKeydown }
}
