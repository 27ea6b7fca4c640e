import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it } from 'vitest'
import { useSettingsStore } from '../../stores/settings'
import HelpModal from './HelpModal.vue'

enableAutoUnmount(afterEach)
afterEach(() => {
  document.body.replaceChildren()
})

function mountHelp(visible: boolean, touch = false) {
  const pinia = createPinia()
  setActivePinia(pinia)
  useSettingsStore().forceTouch = touch
  return mount(HelpModal, { props: { visible }, attachTo: document.body, global: { plugins: [pinia] } })
}

const modal = () => document.body.querySelector<HTMLElement>('.help-modal')

function sections(): [string, string[][]][] {
  return [...modal()!.querySelectorAll('section')].map((section) => [
    section.querySelector('h3')!.textContent!,
    [...section.querySelectorAll('.help-modal__row')].map((row) => [
      row.querySelector('kbd')!.textContent!,
      row.querySelector('.help-modal__desc')!.textContent!,
    ]),
  ])
}

const expected: [string, string[][]][] = [
  [
    'Canvas',
    [
      ['Drag', 'Move a single atom'],
      ['Shift + Drag', 'Move atom and all its descendants as a group'],
      ['Drag on empty space', 'Pan the canvas'],
      ['Scroll', 'Zoom in / out (centered on cursor)'],
      ['Double-click on empty space', 'Fit all atoms in view'],
      ['⊡', 'Fit all atoms in view (top-right button)'],
    ],
  ],
  [
    'Atoms',
    [
      ['Click', 'Select atom and open popup'],
      ['+', 'Deep-parse atom into child atoms (second level, on demand)'],
      ['›', 'Collapse / expand atom children'],
      ['Set head', 'Focus the canvas on this atom and its subtree'],
      ['↩', 'Exit head mode and return to full view'],
      ['Relevant', 'Mark atom with a blue border (highlight)'],
      ['Edit', 'Edit atom title and body in-place'],
      ['Delete', 'Delete atom — if it has children, choose: keep chain or delete all'],
      ['~', 'Atom badge: structure not detected — open to retry or keep as-is'],
    ],
  ],
  [
    'Parser',
    [
      ['Syntactic', 'Extract structure from headings, bullets, and formatting (no LLM if structure exists)'],
      ['Semantic', 'Group by meaning — Haiku identifies macro-sections even without formatting'],
      [
        'Try with better model',
        'If no structure detected, retry with a more capable model (same provider, better tier)',
      ],
      ['Keep as-is', 'Accept the unstructured atom — use + to parse manually'],
    ],
  ],
  [
    'Sessions & Input',
    [
      ['Input bar', 'Type a prompt — response is parsed into atoms automatically'],
      ['Noise toggle', 'Include / exclude noise atoms (greetings, CTAs, filler)'],
      ['History panel', 'Browse past sessions — pin to keep, click to switch'],
      ['Double-click session title', 'Rename session inline'],
    ],
  ],
  [
    'Keyboard',
    [
      ['F1', 'Open / close this help'],
      ['Esc', 'Close this help'],
      ['Ctrl + Z', 'Undo last action'],
      ['Ctrl + Shift + Z', 'Redo'],
      ['Ctrl + Y', 'Redo (alternative)'],
    ],
  ],
]

const touchSection: [string, string[][]] = [
  'Touch gestures',
  [
    ['Tap atom', 'Select atom and open popup'],
    ['Drag atom', 'Move a single atom'],
    ['Long press → Drag', 'Move atom and all its descendants as a group'],
    ['Drag on empty space', 'Pan the canvas'],
    ['Pinch', 'Zoom in / out'],
  ],
]

describe('HelpModal', () => {
  it('renders nothing while hidden and the whole reference into the body while shown', async () => {
    const wrapper = mountHelp(false)
    expect(modal()).toBeNull()
    await wrapper.setProps({ visible: true })
    const dialog = modal()!
    expect(dialog.parentElement!.classList.contains('help-overlay')).toBe(true)
    expect(dialog.querySelector('.help-modal__title')!.textContent).toBe('Lumeq — Help')
    const close = dialog.querySelector('.help-modal__close')!
    expect([close.textContent!.trim(), close.getAttribute('title'), close.getAttribute('aria-label')]).toEqual([
      '×',
      'Close (Esc or F1)',
      'Close (Esc or F1)',
    ])
    expect(sections()).toEqual(expected)
    const footer = dialog.querySelector('.help-modal__footer')!
    expect(footer.textContent!.replace(/\s+/g, ' ').trim()).toBe('Press F1 or Esc to close')
    expect([...footer.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(['F1', 'Esc'])
  })

  it('adds the touch section between "Sessions & Input" and "Keyboard" on touch interfaces, live', async () => {
    mountHelp(true, true)
    const withTouch = [...expected]
    withTouch.splice(4, 0, touchSection)
    expect(sections()).toEqual(withTouch)
    expect(modal()!.querySelectorAll('.help-modal__section--touch')).toHaveLength(1)
    useSettingsStore().forceTouch = false
    await flushPromises()
    expect(sections()).toEqual(expected)
  })

  it.each([
    ['hidden', false],
    ['shown', true],
  ])('takes Escape from the page while %s and asks to close', (_, visible) => {
    const wrapper = mountHelp(visible)
    const event = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    window.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(wrapper.emitted('close')).toHaveLength(1)
    const other = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true })
    window.dispatchEvent(other)
    expect(other.defaultPrevented).toBe(false)
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('stops listening once unmounted', () => {
    const wrapper = mountHelp(false)
    wrapper.unmount()
    const event = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })
    window.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(false)
  })

  it('closes from the backdrop itself and the ×, not from a click inside', async () => {
    const wrapper = mountHelp(true)
    modal()!.querySelector<HTMLElement>('.help-modal__body')!.click()
    expect(wrapper.emitted('close')).toBeUndefined()
    document.body.querySelector<HTMLElement>('.help-overlay')!.click()
    expect(wrapper.emitted('close')).toHaveLength(1)
    modal()!.querySelector<HTMLElement>('.help-modal__close')!.click()
    expect(wrapper.emitted('close')).toHaveLength(2)
  })
})
