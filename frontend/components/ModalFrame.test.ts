import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { h } from 'vue'
import ModalFrame from './ModalFrame.vue'

afterEach(() => {
  document.body.innerHTML = ''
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
