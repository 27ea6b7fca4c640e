// The canvas and its cards by keyboard, with the real cards: one Tab stop, the
// arrow keys, Enter and Escape, and where the focus goes when what had it goes.
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import type { Atom } from '../../data/types'
import { mountCanvas as mountStoredCanvas, storeAtoms, storeSession } from '../../testing/canvas'
import { useTestDatabase } from '../../testing/database'
import { makeAtom } from '../../testing/records'

useTestDatabase()
beforeEach(() => setActivePinia(createPinia()))
afterEach(() => document.body.replaceChildren())

const S = 's1'
const at = (id: string, parent: string | null, x: number, y: number, more: Partial<Atom> = {}) =>
  makeAtom({ id, title: `Title ${id}`, parent_id: parent, session_id: S, x, y, ...more })
const frames = () => new Promise((resolve) => setTimeout(resolve, 40))

async function mountCanvas(atoms: Atom[]) {
  await storeSession(S)
  const store = await storeAtoms(atoms)
  const wrapper = mountStoredCanvas()
  await frames()
  return { wrapper, store }
}

const card = (id: string) => document.querySelector<HTMLElement>(`[data-id="${id}"] > .atom-card`)!
const focused = () => document.activeElement as HTMLElement
const focusedCard = () => focused().closest<HTMLElement>('.canvas__atom-wrapper')?.dataset.id ?? null
/** The focus sits on a control or a card, never on the page. */
const expectFocusHeld = () => expect(focused()).not.toBe(document.body)

async function key(target: Element, k: string, more: KeyboardEventInit = {}) {
  const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...more })
  target.dispatchEvent(event)
  await frames()
  return event
}
/** Focuses a button and clicks it, as Enter on it does. */
async function press(selector: string) {
  const button = document.querySelector<HTMLElement>(selector)!
  button.focus()
  button.click()
  await frames()
}

// A root with two children in a column and a second root to its right.
const tree = () => [at('r', null, 0, 0), at('c1', 'r', 0, 130), at('c2', 'r', 0, 260), at('s', null, 310, 0)]

describe('the cards by keyboard', () => {
  it('are one Tab stop, each named by its title as a group', async () => {
    await mountCanvas(tree())
    const all = [...document.querySelectorAll<HTMLElement>('.atom-card')]
    expect(all.map((c) => c.getAttribute('aria-label'))).toEqual(['Title r', 'Title c1', 'Title c2', 'Title s'])
    expect(all.every((c) => c.getAttribute('role') === 'group')).toBe(true)
    expect(all.filter((c) => c.tabIndex === 0)).toEqual([card('r')])
  })

  it('move the focus and the Tab stop by the arrow keys, as they stand', async () => {
    await mountCanvas(tree())
    card('r').focus()
    const moves: [string, string][] = [
      ['ArrowDown', 'c1'],
      ['ArrowDown', 'c2'],
      ['ArrowUp', 'c1'],
      ['ArrowRight', 's'],
      ['ArrowLeft', 'r'],
      // Nothing above the root: the focus stays.
      ['ArrowUp', 'r'],
    ]
    for (const [k, expected] of moves) {
      const event = await key(focused(), k)
      expect(event.defaultPrevented).toBe(true)
      expect(focusedCard()).toBe(expected)
      expect(card(expected).tabIndex).toBe(0)
    }
    expect(document.querySelectorAll('.atom-card[tabindex="0"]')).toHaveLength(1)
  })

  it('open with Enter or Space into the popup, and Escape gives the focus back to the card', async () => {
    const { store } = await mountCanvas(tree())
    for (const k of ['Enter', ' ']) {
      card('c1').focus()
      await key(card('c1'), k)
      expect(store.expandedAtomId).toBe('c1')
      expect(store.activeAtomId).toBe('c1')
      expect(focused().closest('.atom-card__popup')).not.toBeNull()
      await key(focused(), 'Escape')
      expect(store.expandedAtomId).toBeNull()
      expect(focused()).toBe(card('c1'))
    }
  })

  it('Escape closes the palette, the insert choice and the delete question first, back on their buttons', async () => {
    const { store } = await mountCanvas(tree())
    card('r').focus()
    await key(card('r'), 'Enter')
    for (const [opener, inside] of [
      ['[title="Color"]', '.atom-card__swatch'],
      ['[title="Insert a new atom"]', '[title="Add a new child branch"]'],
      ['[title="Delete atom"]', '[title="Delete this atom and all its descendants"]'],
    ] as const) {
      await press(`.atom-card__popup ${opener}`)
      expectFocusHeld()
      document.querySelector<HTMLElement>(inside)!.focus()
      await key(focused(), 'Escape')
      expect(store.expandedAtomId).toBe('r')
      expect(focused()).toBe(document.querySelector(`.atom-card__popup ${opener}`))
    }
    await key(focused(), 'Escape')
    expect(store.expandedAtomId).toBeNull()
    expect(focused()).toBe(card('r'))
  })

  it('keep the focus through an edit, a colour and the actions that close the popup', async () => {
    const { store } = await mountCanvas(tree())
    card('c1').focus()
    await key(card('c1'), 'Enter')

    await press('.atom-card__popup [title="Edit atom"]')
    expect(focused().classList.contains('atom-card__edit-title')).toBe(true)
    ;(focused() as HTMLInputElement).value = 'Renamed'
    focused().dispatchEvent(new Event('input'))
    await key(focused(), 'Enter')
    expect(store.atoms.find((a) => a.id === 'c1')!.title).toBe('Renamed')
    expect(focused().title).toBe('Edit atom')

    await press('.atom-card__popup [title="Color"]')
    await press('.atom-card__swatch[title="Green"]')
    expect(store.atoms.find((a) => a.id === 'c1')!.color).toBe('#25d366')
    expect(focused().title).toBe('Color')

    await press('.atom-card__popup [title="Mark as relevant"]')
    expect(store.expandedAtomId).toBeNull()
    expect(focused()).toBe(card('c1'))
  })

  it('hand the focus to the parent card when the focused card is deleted, and on to the nearest', async () => {
    const { store } = await mountCanvas(tree())
    card('c2').focus()
    await key(card('c2'), 'Enter')
    await press('.atom-card__popup [title="Delete atom"]')
    expect(store.atoms.some((a) => a.id === 'c2')).toBe(false)
    expect(focusedCard()).toBe('r')
    expect(card('r').tabIndex).toBe(0)

    // A root without a parent: the card nearest where it stood.
    card('s').focus()
    await key(card('s'), 'Enter')
    await press('.atom-card__popup [title="Delete atom"]')
    expect(focusedCard()).toBe('r')
  })

  it('with no card left, hand the focus to the canvas, not the page', async () => {
    await mountCanvas([at('only', null, 0, 0)])
    card('only').focus()
    await key(card('only'), 'Enter')
    await press('.atom-card__popup [title="Delete atom"]')
    expect(focused().classList.contains('canvas__empty-btn')).toBe(true)
  })

  it('keep the focus on the card when its expansion starts', async () => {
    const { store } = await mountCanvas([at('leaf', null, 0, 0, { raw_content: '# A\ntext\n# B\nmore' })])
    const expand = document.querySelector<HTMLElement>('.atom-card__explore')!
    expand.focus()
    // A store stand-in that only marks the atom busy: what matters is where the focus goes.
    store.deepParseAtom = async (id: string) => void store.deepParsingIds.add(id)
    expand.click()
    await nextTick()
    await frames()
    expect(focused()).toBe(card('leaf'))
  })
})
