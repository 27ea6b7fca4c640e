// The question field gives up the focus while its question is out (it is
// disabled then, and the web view moves the focus off it); it takes it back once
// the answer or the failure is in, so that Escape closes the dialog again.
import { flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { useSettingsStore } from '../../stores/settings'
import { useTestDatabase } from '../../testing/database'
import { anthropicMessage, textBlock, vendorError, type PeerReply } from '../../testing/peers/ai-peer'
import { useProviderPeers } from '../../testing/peers/provider-peers'
import AnalyzeModal from './AnalyzeModal.vue'
import { deferred, exactText, get, mountDialog, sessionWith } from '../../testing/dialogs'

useTestDatabase()
const peers = useProviderPeers()

afterEach(() => {
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

describe('AnalyzeModal and the focus', () => {
  it.each([
    ['the answer', () => anthropicMessage([textBlock('Because.')]), 'Because.'],
    ['a failure', () => vendorError(401, 'invalid x-api-key'), /invalid x-api-key/],
  ] as const)('after %s the question field has the focus, and Escape closes', async (_, reply, shown) => {
    useSettingsStore().anthropicKey = 'sk-ant-test'
    await sessionWith([{ title: 'Budget', body: 'Costs rose.' }])
    const held = deferred<PeerReply>()
    peers.cloud.reply(() => held.promise)
    const wrapper = mountDialog(AnalyzeModal)
    const field = get('.analyze-modal__question')
    await vi.waitFor(() => expect(document.activeElement).toBe(field.element))
    await field.setValue('Why?')
    // What the web view does with the focus of a field that turns disabled.
    field.element.blur()
    await field.trigger('keydown', { key: 'Enter' })
    await vi.waitFor(() => expect((field.element as HTMLTextAreaElement).disabled).toBe(true))
    expect(document.activeElement).toBe(document.body)

    held.resolve(reply())
    await vi.waitFor(() => expect(exactText('.analyze-modal__answer')).toMatch(shown), { timeout: 5000 })
    await flushPromises()
    expect(document.activeElement).toBe(field.element)
    await field.trigger('keydown', { key: 'Escape' })
    expect(wrapper.emitted('close')).toHaveLength(1)
  })
})
