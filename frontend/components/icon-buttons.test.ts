// A button that shows only a symbol (×, ⊡, ↩, a colour swatch) is announced by its accessible name;
// the canvas controls and the colour swatches by the text of their tooltips. Every surface of the
// page is opened in turn and every such button in it is checked.
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, expect, it, vi } from 'vitest'
import { demoSessionId } from '../data/demo'
import { useAtomsStore } from '../stores/atoms'
import { useClipboardStore } from '../stores/clipboard'
import { useSkiaStore } from '../stores/skia'
import { mountApp, resetPage } from '../testing/app'
import { useTestDatabase } from '../testing/database'
import LinkPopover from './canvas/LinkPopover.vue'
import UpdateDialog from './dialogs/UpdateDialog.vue'

const database = useTestDatabase()
enableAutoUnmount(afterEach)
afterEach(() => {
  resetPage()
  vi.restoreAllMocks()
})

const iconOnly = (button: Element) => !/[\p{L}\p{N}]/u.test(button.textContent ?? '')

function accessibleName(button: Element): string {
  const labelledBy = button.getAttribute('aria-labelledby')
  if (labelledBy)
    return labelledBy
      .split(/\s+/)
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' ')
      .trim()
  return button.getAttribute('aria-label')?.trim() ?? ''
}

/** The icon-only buttons now in the page, each as its symbol, its name and its tooltip. */
function iconButtons(): { symbol: string; name: string; title: string | null; tooltipNamed: boolean }[] {
  return [...document.querySelectorAll('button')].filter(iconOnly).map((b) => ({
    symbol: b.textContent!.trim() || `(${b.className})`,
    name: accessibleName(b),
    title: b.getAttribute('title'),
    tooltipNamed: b.matches('.canvas__controls button, .atom-card__swatch'),
  }))
}

function checkPage(surface: string, expectedSymbols: string[]): void {
  const buttons = iconButtons()
  for (const symbol of expectedSymbols)
    expect(
      buttons.map((b) => b.symbol),
      `${surface} shows ${symbol}`,
    ).toContain(symbol)
  for (const b of buttons) {
    expect(b.name, `${surface}: ${b.symbol} has an accessible name`).not.toBe('')
    if (b.tooltipNamed) expect(b.name, `${surface}: ${b.symbol} is named by its tooltip`).toBe(b.title)
  }
}

const click = async (selector: string) => {
  const element = document.querySelector<HTMLElement>(selector)
  expect(element, selector).not.toBeNull()
  element!.click()
  await flushPromises()
}
const buttonLabelled = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent!.trim() === label)

it('every button that shows only a symbol has an accessible name, its tooltip where it has one', async () => {
  const app = await mountApp(database())
  await app.started()
  await flushPromises()
  const atoms = useAtomsStore()
  const root = atoms.atoms.find((a) => a.session_id === demoSessionId && a.parent_id === null)
  const child = atoms.atoms.find((a) => a.parent_id === root!.id)
  checkPage('the shell', ['≡', '+', '⚙', '⊡', '⤢', '⌕', '⤓'])

  await click('.app__settings')
  checkPage('the settings dialog', ['×'])
  await click('.settings-modal__close')

  await click('.app__history-toggle')
  checkPage('the session list', ['↑', '↓', '×'])
  await click('.app__history-toggle')

  await click('.input-bar__trigger')
  checkPage('the input popup', ['→'])
  ;(document.querySelector('.input-popup__overlay') as HTMLElement).click()
  await flushPromises()

  for (const [selector, symbols] of [
    ['.canvas__controls button[title^="Analyze"]', ['×']],
    ['.canvas__controls button[title^="Export"]', ['×']],
  ] as const) {
    await click(selector)
    checkPage(`the dialog of ${selector}`, [...symbols])
    await click('.modal-frame__close')
  }

  atoms.setExpanded(root!.id)
  await flushPromises()
  buttonLabelled('◉ Colors')!.click()
  await flushPromises()
  checkPage('the card popup with its palette', ['×', '✕', '↓', '(atom-card__swatch)'])
  buttonLabelled('Edit')!.click()
  await flushPromises()
  checkPage('the card editor', ['⤢'])
  await click('.atom-card__edit-fs-btn')
  checkPage('the full-window editor', ['⤡'])
  atoms.setExpanded(null)
  await flushPromises()

  useClipboardStore().copy(child!.id)
  atoms.setActive(child!.id)
  atoms.setHead(child!.id)
  await flushPromises()
  checkPage('the clipboard tray and the head bar', ['↳', '×', '↩'])
  atoms.clearHead()
  atoms.setActive(null)

  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F1' }))
  await flushPromises()
  checkPage('the help', ['×'])

  const skia = useSkiaStore()
  await skia.createLink(root!.id, child!.id, demoSessionId)
  mount(LinkPopover, {
    props: { popover: { linkId: skia.links[0]!.id, screenX: 10, screenY: 10 } },
    attachTo: document.body,
  })
  const update = { version: '9.0.0', currentVersion: '1.0.0', downloadAndInstall: async () => {} }
  mount(UpdateDialog, { props: { visible: true, update }, attachTo: document.body })
  await flushPromises()
  checkPage('the link popover and the update dialog', ['×'])
  expect(document.querySelector('.canvas__skia-popover-close')).not.toBeNull()
  expect(document.querySelector('.update-dialog__close')).not.toBeNull()
  // Every surface of the page in turn: a while on a loaded machine.
}, 30000)
