import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { h } from 'vue'
import ModalFrame from './ModalFrame.vue'
import { trackFocusSource } from './modal-focus'

afterEach(() => {
  document.body.replaceChildren()
})

describe('ModalFrame', () => {
  it('renders into the body only while open and asks to close on a click of the backdrop itself', async () => {
    const wrapper = mount(ModalFrame, {
      props: { open: false, overlayClass: 'demo-overlay' },
      slots: { default: () => h('div', { class: 'demo-dialog' }, 'inside') },
      attachTo: document.body,
      global: { stubs: { transition: false } },
    })
    expect(document.querySelector('.demo-overlay')).toBeNull()

    await wrapper.setProps({ open: true })
    const overlay = document.querySelector('.demo-overlay') as HTMLElement
    expect(overlay.parentElement).toBe(document.body)
    ;(document.querySelector('.demo-dialog') as HTMLElement).click()
    expect(wrapper.emitted('backdrop')).toBeUndefined()

    overlay.click()
    expect(wrapper.emitted('backdrop')).toHaveLength(1)
    wrapper.unmount()
  })
})

describe('ModalFrame and the keyboard', () => {
  const key = (target: Element, init: KeyboardEventInit) => {
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
    target.dispatchEvent(e)
    return e
  }
  function frame(name: string, open = false) {
    return mount(ModalFrame, {
      props: { open, overlayClass: `${name}-overlay` },
      slots: {
        default: () =>
          h('div', { class: `${name}-dialog` }, [
            h('button', { class: `${name}-first` }, 'first'),
            h('button', { class: `${name}-off`, disabled: true }, 'off'),
            h('input', { class: `${name}-last` }),
          ]),
      },
      attachTo: document.body,
      global: { stubs: { transition: false } },
    })
  }

  it('takes the focus, keeps Tab inside, lets no key but Escape and F1 past, and gives the focus back', async () => {
    const behind = document.body.appendChild(document.createElement('button'))
    behind.focus()
    const seen: string[] = []
    const onKey = (e: KeyboardEvent) => seen.push(e.key)
    window.addEventListener('keydown', onKey)
    const wrapper = frame('demo')
    await wrapper.setProps({ open: true })
    await flushPromises()
    const q = (s: string) => document.querySelector(s) as HTMLElement
    expect(document.activeElement).toBe(q('.demo-dialog'))

    expect(key(q('.demo-last'), { key: 'Tab' }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(q('.demo-first'))
    expect(key(q('.demo-first'), { key: 'Tab', shiftKey: true }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(q('.demo-last'))
    // Between the ends Tab is the web view's own.
    q('.demo-first').focus()
    expect(key(q('.demo-first'), { key: 'Tab' }).defaultPrevented).toBe(false)

    for (const k of ['z', 'Enter', 'Escape', 'F1']) key(q('.demo-first'), { key: k, ctrlKey: k === 'z' })
    expect(seen).toEqual(['Escape', 'F1'])
    behind.focus()
    expect(document.activeElement).toBe(q('.demo-first'))

    await wrapper.setProps({ open: false })
    await flushPromises()
    expect(document.activeElement).toBe(behind)
    window.removeEventListener('keydown', onKey)
    wrapper.unmount()
  })

  it('lets only the newest of two open dialogs own the keyboard', async () => {
    const older = frame('older', true)
    await flushPromises()
    const newer = frame('newer', true)
    await flushPromises()
    const q = (s: string) => document.querySelector(s) as HTMLElement
    expect(document.activeElement).toBe(q('.newer-dialog'))
    q('.older-first').focus()
    expect(document.activeElement).toBe(q('.newer-first'))
    newer.unmount()
    await flushPromises()
    q('.older-last').focus()
    expect(document.activeElement).toBe(q('.older-last'))
    older.unmount()
  })

  it("draws a named panel with the dialogs' shared header, and the empty line instead of the content", async () => {
    const wrapper = mount(ModalFrame, {
      props: { open: true, overlayClass: 'demo-overlay', panel: 'demo-modal', title: 'Demo', provider: 'Claude' },
      slots: { default: () => h('p', { class: 'demo-content' }, 'content') },
      attachTo: document.body,
      global: { stubs: { transition: false } },
    })
    await flushPromises()
    const panel = document.querySelector('.demo-overlay > .demo-modal[role="dialog"]') as HTMLElement
    const title = panel.querySelector('.demo-modal__header > .demo-modal__title')!
    expect(panel.getAttribute('aria-labelledby')).toBe(title.id)
    expect(title.textContent).toBe('Demo')
    expect(panel.querySelector('.demo-modal__provider')!.textContent).toBe('Claude')
    expect(panel.querySelector('.demo-content')).not.toBeNull()
    ;(panel.querySelector('.demo-modal__close') as HTMLElement).click()
    expect(wrapper.emitted('close')).toHaveLength(1)
    await wrapper.setProps({ empty: 'Nothing here.' })
    expect(panel.querySelector('.demo-modal__empty')!.textContent).toBe('Nothing here.')
    expect(panel.querySelector('.demo-content')).toBeNull()
    wrapper.unmount()
  })

  it('tells Escape as `escape`, unless a field inside has used it', async () => {
    const wrapper = frame('demo', true)
    await flushPromises()
    const field = document.querySelector('.demo-last') as HTMLElement
    field.addEventListener('keydown', (e) => e.key === 'Escape' && e.shiftKey && e.preventDefault())
    key(field, { key: 'Escape', shiftKey: true })
    expect(wrapper.emitted('escape')).toBeUndefined()
    key(field, { key: 'Escape' })
    expect(wrapper.emitted('escape')).toHaveLength(1)
    wrapper.unmount()
  })

  it('with its opener gone, or opened from nowhere, gives the focus to the page, never to the body', async () => {
    for (const before of ['gone', 'none'] as const) {
      const first = document.body.appendChild(document.createElement('button'))
      const opener = document.body.appendChild(document.createElement('button'))
      if (before === 'gone') opener.focus()
      else (document.activeElement as HTMLElement | null)?.blur()
      const wrapper = frame('demo', false)
      await wrapper.setProps({ open: true })
      await flushPromises()
      opener.remove()
      await wrapper.setProps({ open: false })
      await flushPromises()
      expect(document.activeElement, before).toBe(first)
      wrapper.unmount()
      document.body.replaceChildren()
    }
  })

  it('marks whether the person last used the keys or the pointer, which draws the focus ring', () => {
    const stop = trackFocusSource()
    const source = () => document.documentElement.getAttribute('data-focus-source')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab' }))
    expect(source()).toBe('keyboard')
    window.dispatchEvent(new PointerEvent('pointerdown'))
    expect(source()).toBe('pointer')
    // A shortcut with Ctrl is no move of the focus.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true }))
    expect(source()).toBe('pointer')
    stop()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab' }))
    expect(source()).toBe('pointer')
    document.documentElement.removeAttribute('data-focus-source')
  })
})
