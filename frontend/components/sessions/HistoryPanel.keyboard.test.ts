// The session panel by keyboard: it takes the focus as it opens and gives it
// back as it closes, Escape closes its info popup and then the panel, entries
// open with Enter, and after a deletion, a pin or a rename the focus stays in
// the list, never on the page.
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { saveSession } from '../../data/db'
import type { Session } from '../../data/types'
import { useSessionsStore } from '../../stores/sessions'
import { useTestDatabase } from '../../testing/database'
import { makeSession } from '../../testing/records'
import HistoryPanel from './HistoryPanel.vue'

useTestDatabase()
enableAutoUnmount(afterEach)
beforeEach(() => setActivePinia(createPinia()))
afterEach(() => document.body.replaceChildren())

const frames = () => new Promise((resolve) => setTimeout(resolve, 30))
const focused = () => document.activeElement as HTMLElement
const entry = (title: string) => document.querySelector<HTMLElement>(`.history-panel__item[aria-label="${title}"]`)!
const button = (title: string, label: string) =>
  entry(title).querySelector<HTMLElement>(`.history-panel__action-btn[aria-label="${label}"]`)!

async function key(target: Element, k: string) {
  const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  await flushPromises()
  await frames()
  return event
}
async function press(el: HTMLElement) {
  el.focus()
  el.click()
  await flushPromises()
  await frames()
}

/** Three stored sessions, B active, and the panel mounted closed with the focus on an opener behind it. */
async function setUp(): Promise<{ w: VueWrapper; opener: HTMLButtonElement; list: Session[] }> {
  const list = ['A', 'B', 'C'].map((title, i) => makeSession({ id: title.toLowerCase(), title, updated_at: 30 - i }))
  for (const s of list) await saveSession(s)
  const sessions = useSessionsStore()
  sessions.sessions = list.map((s) => ({ ...s }))
  sessions.setActive('b')
  const opener = document.body.appendChild(document.createElement('button'))
  opener.focus()
  const w = mount(HistoryPanel, { props: { open: false }, attachTo: document.body })
  return { w, opener, list }
}

async function open(w: VueWrapper) {
  await w.setProps({ open: true })
  await flushPromises()
  await frames()
}

describe('the session panel and the focus', () => {
  it('takes the focus onto the active entry as it opens, and gives it back as it closes', async () => {
    const { w, opener } = await setUp()
    await open(w)
    expect(focused()).toBe(entry('B'))
    expect(entry('B').tabIndex).toBe(0)
    expect(entry('B').getAttribute('aria-current')).toBe('true')
    // Escape asks to close; the shell then closes it, and the opener has the focus again.
    await key(focused(), 'Escape')
    expect(w.emitted('close')).toHaveLength(1)
    await w.setProps({ open: false })
    await frames()
    expect(focused()).toBe(opener)
  })

  it('opens an entry with Enter, as a click does', async () => {
    const { w } = await setUp()
    await open(w)
    entry('C').focus()
    const event = await key(entry('C'), 'Enter')
    expect(event.defaultPrevented).toBe(true)
    expect(useSessionsStore().activeSessionId).toBe('c')
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('Escape closes the info popup first, which gives the focus back to its button', async () => {
    const { w } = await setUp()
    await open(w)
    await press(button('A', 'Session info'))
    expect(document.querySelector('.history-panel__meta-popup')).not.toBeNull()
    expect(focused().closest('.history-panel__meta-popup')).not.toBeNull()
    await key(focused(), 'Escape')
    expect(document.querySelector('.history-panel__meta-popup')).toBeNull()
    expect(w.emitted('close')).toBeUndefined()
    expect(focused()).toBe(button('A', 'Session info'))
  })

  it('after a deletion hands the focus to the next entry, the one before at the end, the import button at last', async () => {
    const { w } = await setUp()
    await open(w)
    const steps: [string, string | null][] = [
      ['A', 'B'],
      ['C', 'B'],
      ['B', null],
    ]
    for (const [gone, heir] of steps) {
      await press(button(gone, 'Delete session'))
      expect(useSessionsStore().sessions.some((s) => s.title === gone)).toBe(false)
      if (heir) expect(focused()).toBe(entry(heir))
      else expect(focused().classList.contains('history-panel__import')).toBe(true)
    }
  })

  it('keeps the focus on the pin as the entry moves, and on the rename button after a rename', async () => {
    const { w } = await setUp()
    await open(w)
    await press(button('C', 'Pin'))
    expect(useSessionsStore().sortedSessions[0]!.title).toBe('C')
    expect(focused()).toBe(button('C', 'Unpin'))

    for (const [k, title] of [
      ['Enter', 'A2'],
      // Escape drops what was typed.
      ['Escape', 'A'],
    ]) {
      await press(button('A', 'Rename session'))
      const field = focused() as HTMLInputElement
      expect(field.classList.contains('history-panel__item-title-input')).toBe(true)
      field.value = 'A2'
      field.dispatchEvent(new Event('input'))
      await key(field, k)
      expect(document.querySelector('.history-panel__item-title-input')).toBeNull()
      expect(focused()).toBe(button(title, 'Rename session'))
      if (k === 'Enter') {
        useSessionsStore().renameSession('a', 'A')
        await frames()
      }
    }
    // Escape in the field ended the rename only: the panel stayed.
    expect(w.emitted('close')).toBeUndefined()
  })

  it('keeps Tab inside the panel', async () => {
    const { w } = await setUp()
    await open(w)
    const controls = [...document.querySelectorAll<HTMLElement>('.history-panel button, .history-panel__item')]
    controls.at(-1)!.focus()
    const event = await key(focused(), 'Tab')
    expect(event.defaultPrevented).toBe(true)
    expect(focused().closest('.history-panel')).not.toBeNull()
  })
})
