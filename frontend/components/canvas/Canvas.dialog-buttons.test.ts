import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useAtomsStore } from '../../stores/atoms'
import { useSessionsStore } from '../../stores/sessions'
import { mountCanvas as mountStoredCanvas, storeSession } from '../../testing/canvas'
import { useTestDatabase } from '../../testing/database'
import { makeAtom, makeSession } from '../../testing/records'

useTestDatabase()
beforeEach(() => setActivePinia(createPinia()))
afterEach(() => {
  document.body.replaceChildren()
})

const analyzeButton = '[title="Analyze this session with AI"]'
const exportButton = '[title="Export this session as a document"]'

async function mountCanvas() {
  await storeSession('s1')
  return mountStoredCanvas({ includeNoise: false, stubs: { AtomCard: true, transition: false } })
}

describe('the Analyze and Export buttons of the canvas', () => {
  it('are offered only while the session has atoms in memory, noise atoms counting', async () => {
    const wrapper = await mountCanvas()
    expect(wrapper.find(analyzeButton).exists()).toBe(false)
    expect(wrapper.find(exportButton).exists()).toBe(false)
    // a noise atom alone, not shown while noise is left out
    useAtomsStore().addAtoms([makeAtom({ session_id: 's1', noise: true })])
    await wrapper.vm.$nextTick()
    expect(wrapper.find(analyzeButton).text()).toBe('⌕')
    expect(wrapper.find(exportButton).text()).toBe('⤓')
    // atoms of another session do not count
    useSessionsStore().addExistingSession(makeSession({ id: 's2' }))
    await wrapper.vm.$nextTick()
    expect(wrapper.find(analyzeButton).exists()).toBe(false)
  })

  it.each([
    [analyzeButton, '.analyze-modal', '.analyze-modal__close'],
    [exportButton, '.export-modal', '.export-modal__close'],
  ])('%s opens its dialog, whose close event closes it', async (button, dialog, close) => {
    const wrapper = await mountCanvas()
    useAtomsStore().addAtoms([makeAtom({ session_id: 's1' })])
    await wrapper.vm.$nextTick()
    expect(document.querySelector(dialog)).toBeNull()
    await wrapper.find(button).trigger('click')
    expect(document.querySelector(dialog)).not.toBeNull()
    ;(document.querySelector(close) as HTMLElement).click()
    await wrapper.vm.$nextTick()
    expect(document.querySelector(dialog)).toBeNull()
  })
})
