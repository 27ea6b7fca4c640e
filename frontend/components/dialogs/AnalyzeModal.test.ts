import { flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { loadAtoms } from '../../data/db'
import { useAtomsStore } from '../../stores/atoms'
import { useHistoryStore } from '../../stores/history'
import { useSessionsStore } from '../../stores/sessions'
import { useSettingsStore } from '../../stores/settings'
import { useTestDatabase } from '../../testing/database'
import { anthropicMessage, openaiCompletion, textBlock, vendorError, type PeerReply } from '../../testing/peers/ai-peer'
import { useProviderPeers } from '../../testing/peers/provider-peers'
import AnalyzeModal from './AnalyzeModal.vue'
import { chatCounters, deferred, exactText, find, get, mountDialog, sessionWith, text } from '../../testing/dialogs'

const sqlite = useTestDatabase()
const peers = useProviderPeers()

const systemPrompt =
  'You are analyzing a set of notes (atoms) extracted from a session. Answer the question using only the provided atoms as context. Be direct and concise. Skip filler openers and closing remarks.'

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

const twoAtoms = [
  { title: 'Budget', body: 'Costs rose 4%.' },
  { title: 'Team', body: '' },
]
const twoAtomsContext = '[ATOM: Budget]\nCosts rose 4%.\n\n[ATOM: Team]\n'

const answerShown = (answer: string) =>
  vi.waitFor(() => expect(exactText('.analyze-modal__answer')).toBe(answer), { timeout: 5000 })
const peerBody = (i = 0) => peers.cloud.requests[i]!.body as { system: string; messages: { content: string }[] }

describe('AnalyzeModal layout', () => {
  it.each([
    ['no active session', async () => undefined],
    [
      'a session without atoms while another has some',
      async () => {
        await sessionWith([{ title: 'elsewhere' }])
        useSessionsStore().createSession('Empty', { origin: 'internal' })
      },
    ],
  ])('with %s only the empty text is shown', async (_, arrange) => {
    await arrange()
    mountDialog(AnalyzeModal)
    expect(text('.analyze-modal__title')).toBe('Analyze session')
    expect(text('.analyze-modal__provider')).toBe('Claude')
    expect(text('.analyze-modal__empty')).toBe('This session has no atoms to analyze.')
    expect(find('.analyze-modal__question')).toBeNull()
    expect(find('.analyze-modal__send')).toBeNull()
  })

  it('shows nothing while closed and draws into the body, the question field focused, once opened', async () => {
    await sessionWith(twoAtoms)
    const wrapper = mountDialog(AnalyzeModal, false)
    expect(find('.analyze-overlay')).toBeNull()
    await wrapper.setProps({ open: true })
    await vi.waitFor(() => expect(document.activeElement).toBe(get('.analyze-modal__question').element))
    expect(get('.analyze-overlay').element.parentElement).toBe(document.body)
    expect(get('.analyze-modal__question').attributes('placeholder')).toBe(
      'What do you want to know about this session?',
    )
    expect(text('.analyze-modal__answer')).toBe('The response will appear here.')
    expect(find('.analyze-modal__actions')).toBeNull()
  })

  it.each([
    { atoms: [{ title: 'A', body: 'b' }], typed: '', line: '1 atom · ~3 tokens' },
    // "[ATOM: A]\nb" (11) + "[ATOM: B]\n" (10) + the blank line (2) = 23 units
    { atoms: [{ title: 'A', body: 'b' }, { title: 'B' }], typed: '', line: '2 atoms · ~6 tokens' },
    // spaces and line breaks of the question count as typed: 23 + 4 = 27 units
    { atoms: [{ title: 'A', body: 'b' }, { title: 'B' }], typed: ' \n\n ', line: '2 atoms · ~7 tokens' },
    // an astral character is two units: 10 + 2 + 1 = 13 units
    { atoms: [{ title: 'A', body: '😀' }], typed: 'x', line: '1 atom · ~4 tokens' },
  ])('counts $line for $typed typed', async ({ atoms, typed, line }) => {
    await sessionWith(atoms)
    mountDialog(AnalyzeModal)
    await get('.analyze-modal__question').setValue(typed)
    expect(text('.analyze-modal__count')).toBe(line)
  })

  it('groups the digits of large numbers the way the locale does', async () => {
    await sessionWith([{ title: 'Long', body: 'x'.repeat(40_000) }])
    useSettingsStore().tokenBudget = 1_000_000
    mountDialog(AnalyzeModal)
    const estimate = Math.ceil(('[ATOM: Long]\n'.length + 40_000) / 4)
    expect(text('.analyze-modal__count')).toBe(`1 atom · ~${estimate.toLocaleString()} tokens`)
    expect(estimate.toLocaleString()).not.toBe(String(estimate))
  })

  it.each([
    // a context of 32 units is 8 tokens
    { budget: 10, warned: true },
    { budget: 11, warned: false },
    { budget: 9, warned: true },
  ])('with 8 tokens and a budget of $budget the warning is shown: $warned', async ({ budget, warned }) => {
    await sessionWith([{ title: 'T', body: 'x'.repeat(22) }])
    useSettingsStore().tokenBudget = budget
    mountDialog(AnalyzeModal)
    expect(text('.analyze-modal__count')).toBe('1 atom · ~8 tokens')
    expect(find('.analyze-modal__warning')?.text() ?? null).toBe(
      warned
        ? `This session is large (~8 tokens, budget ${budget}). The request may be costly or hit model limits.`
        : null,
    )
  })

  it('names the active provider in the header and in the waiting text', async () => {
    await sessionWith(twoAtoms)
    useSessionsStore().activeModel = 'ollama'
    const held = deferred<PeerReply>()
    peers.ollama.reply(() => held.promise)
    mountDialog(AnalyzeModal)
    expect(text('.analyze-modal__provider')).toBe('Ollama (local)')
    await get('.analyze-modal__question').setValue('Why?')
    await get('.analyze-modal__send').trigger('click')
    expect(text('.analyze-modal__answer')).toBe('Waiting for Ollama (local)…')
    expect(text('.analyze-modal__send')).toBe('Analyzing…')
    held.resolve(openaiCompletion('Because.'))
    await answerShown('Because.')
  })
})

describe('sendQuestion', () => {
  it('sends the context and the trimmed question in one message, shows the answer and counts its usage once', async () => {
    const { session } = await sessionWith(twoAtoms)
    peers.cloud.reply(anthropicMessage([textBlock('Line one\n\nLine two ')], { input_tokens: 40, output_tokens: 9 }))
    mountDialog(AnalyzeModal)
    const field = get('.analyze-modal__question')
    await field.setValue('  What rose?\n')
    await field.trigger('keydown', { key: 'Enter' })
    await answerShown('Line one\n\nLine two ')
    expect(peers.cloud.requests).toHaveLength(1)
    expect(peerBody().system).toBe(systemPrompt)
    expect(peerBody().messages).toEqual([{ role: 'user', content: `${twoAtomsContext}\n\nDomanda: What rose?` }])
    expect(chatCounters()).toEqual([40, 9, 40, 9])
    // the question stays; the session's own count is not touched
    expect((field.element as HTMLTextAreaElement).value).toBe('  What rose?\n')
    expect(useSessionsStore().activeSession!.token_count).toBe(session.token_count)
    expect(text('.analyze-modal__copy')).toBe('Copy')
    expect(text('.analyze-modal__keep')).toBe('Set to Independent Atom')
  })

  it('sends noise atoms and atoms hidden on the canvas too, in the store order, and no other session', async () => {
    await sessionWith([{ title: 'Other' }])
    await sessionWith([
      { id: 'p', title: 'Parent', body: 'p' },
      { id: 'c', title: 'Hidden child', body: 'c', parent_id: 'p', depth: 1 },
      { title: 'Noise', body: 'n', noise: true },
    ])
    useAtomsStore().toggleCollapse('p')
    peers.cloud.reply(anthropicMessage([textBlock('ok')]))
    mountDialog(AnalyzeModal)
    expect(text('.analyze-modal__count')).toMatch(/^3 atoms/)
    await get('.analyze-modal__question').setValue('q')
    await get('.analyze-modal__send').trigger('click')
    await answerShown('ok')
    expect(peerBody().messages[0]!.content).toBe(
      '[ATOM: Parent]\np\n\n[ATOM: Hidden child]\nc\n\n[ATOM: Noise]\nn\n\nDomanda: q',
    )
  })

  it('keeps Send disabled for a question of white space, and Enter then sends nothing', async () => {
    await sessionWith(twoAtoms)
    mountDialog(AnalyzeModal)
    const field = get('.analyze-modal__question')
    expect(get('.analyze-modal__send').attributes('disabled')).toBeDefined()
    await field.setValue(' \n\t ')
    expect(get('.analyze-modal__send').attributes('disabled')).toBeDefined()
    await field.trigger('keydown', { key: 'Enter' })
    await new Promise((r) => setTimeout(r, 50))
    expect(peers.cloud.requests).toHaveLength(0)
    expect(text('.analyze-modal__answer')).toBe('The response will appear here.')
  })

  it('lets Shift+Enter and modified Enter keep their line break instead of sending', async () => {
    await sessionWith(twoAtoms)
    mountDialog(AnalyzeModal)
    const field = get('.analyze-modal__question')
    await field.setValue('q')
    for (const mods of [{ shiftKey: true }, { ctrlKey: true }, { altKey: true }]) {
      const event = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true, ...mods })
      field.element.dispatchEvent(event)
      expect(event.defaultPrevented).toBe(false)
    }
    await new Promise((r) => setTimeout(r, 50))
    expect(peers.cloud.requests).toHaveLength(0)
  })

  it.each([
    ['a vendor error', () => peers.cloud.reply(vendorError(401, 'invalid x-api-key')), /invalid x-api-key/],
    [
      'a missing key',
      () => (useSettingsStore().anthropicKey = ''),
      /^No Anthropic API key configured\. Add it in Settings\.$/,
    ],
    ['an answer without text', () => peers.cloud.reply(anthropicMessage([])), /no text content block/],
  ])('shows %s in the answer area, counts nothing, and a new send clears it', async (_, arrange, message) => {
    await sessionWith(twoAtoms)
    arrange()
    mountDialog(AnalyzeModal)
    await get('.analyze-modal__question').setValue('q')
    await get('.analyze-modal__send').trigger('click')
    await vi.waitFor(() => expect(find('.analyze-modal__error')).not.toBeNull())
    expect(text('.analyze-modal__error')).toMatch(message)
    expect(find('.analyze-modal__actions')).toBeNull()
    expect(chatCounters()).toEqual([0, 0, 0, 0])

    useSettingsStore().anthropicKey = 'sk-ant-test'
    peers.cloud.reply(anthropicMessage([textBlock('second')]))
    await get('.analyze-modal__send').trigger('click')
    await answerShown('second')
    expect(find('.analyze-modal__error')).toBeNull()
  })

  it('refuses a second send while one is running', async () => {
    await sessionWith(twoAtoms)
    const held = deferred<PeerReply>()
    peers.cloud.reply(() => held.promise)
    mountDialog(AnalyzeModal)
    const field = get('.analyze-modal__question')
    await field.setValue('q')
    await field.trigger('keydown', { key: 'Enter' })
    expect(field.attributes('disabled')).toBeDefined()
    expect(get('.analyze-modal__send').attributes('disabled')).toBeDefined()
    await field.trigger('keydown', { key: 'Enter' })
    await get('.analyze-modal__send').trigger('click')
    held.resolve(anthropicMessage([textBlock('once')], { input_tokens: 5, output_tokens: 2 }))
    await answerShown('once')
    expect(peers.cloud.requests).toHaveLength(1)
    expect(chatCounters()).toEqual([5, 2, 5, 2])
  })
})

describe('closing', () => {
  it.each([
    ['×', () => get('.analyze-modal__close').trigger('click')],
    ['the backdrop', () => get('.analyze-overlay').trigger('click')],
    ['Escape in the field', () => get('.analyze-modal__question').trigger('keydown', { key: 'Escape' })],
  ])('%s clears the texts and asks to close', async (_, act) => {
    await sessionWith(twoAtoms)
    peers.cloud.reply(anthropicMessage([textBlock('an answer')]))
    const wrapper = mountDialog(AnalyzeModal)
    await get('.analyze-modal__question').setValue('q')
    await get('.analyze-modal__send').trigger('click')
    await answerShown('an answer')
    await get('.analyze-modal__answer').trigger('click')
    expect(wrapper.emitted('close')).toBeUndefined()

    await act()
    expect(wrapper.emitted('close')).toHaveLength(1)
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    expect((get('.analyze-modal__question').element as HTMLTextAreaElement).value).toBe('')
    expect(text('.analyze-modal__answer')).toBe('The response will appear here.')
  })

  it('a request still running when the dialog closes shows its answer at the next opening, kept as "Analysis"', async () => {
    const { session } = await sessionWith(twoAtoms)
    const held = deferred<PeerReply>()
    peers.cloud.reply(() => held.promise)
    const wrapper = mountDialog(AnalyzeModal)
    await get('.analyze-modal__question').setValue('Summarise')
    await get('.analyze-modal__send').trigger('click')
    await get('.analyze-modal__close').trigger('click')
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    expect(text('.analyze-modal__answer')).toBe('Waiting for Claude…')
    expect(get('.analyze-modal__question').attributes('disabled')).toBeDefined()
    expect(get('.analyze-modal__send').attributes('disabled')).toBeDefined()

    held.resolve(anthropicMessage([textBlock('Late answer')]))
    await answerShown('Late answer')
    await get('.analyze-modal__keep').trigger('click')
    await vi.waitFor(() => expect(wrapper.emitted('close')).toHaveLength(2))
    const stored = (await loadAtoms(session.id)).find((a) => a.body === 'Late answer')
    expect(stored).toMatchObject({ title: 'Analysis', parent_id: null, depth: 0, children_parsed: true })
  })
})

describe('the answer', () => {
  it('"Set to Independent Atom" stores a root atom titled with the first 60 characters, one history step', async () => {
    const { session } = await sessionWith(twoAtoms)
    peers.cloud.reply(anthropicMessage([textBlock('The whole answer.')]))
    const wrapper = mountDialog(AnalyzeModal)
    const question = 'q'.repeat(59) + 'Q' + 'z'.repeat(20)
    await get('.analyze-modal__question').setValue(`  ${question}  `)
    await get('.analyze-modal__send').trigger('click')
    await answerShown('The whole answer.')
    const steps = useHistoryStore()._stack.length
    await get('.analyze-modal__keep').trigger('click')
    await vi.waitFor(() => expect(wrapper.emitted('close')).toHaveLength(1))

    const stored = (await loadAtoms(session.id)).filter((a) => a.body === 'The whole answer.')
    expect(stored).toHaveLength(1)
    expect(stored[0]).toMatchObject({
      title: 'q'.repeat(59) + 'Q',
      parent_id: null,
      session_id: session.id,
      depth: 0,
      raw_content: '',
      children_parsed: true,
      noise: false,
    })
    expect(useAtomsStore().atoms.some((a) => a.id === stored[0]!.id)).toBe(true)
    expect(useHistoryStore()._stack.length).toBe(steps + 1)
  })

  it('"Set to Independent Atom" clicked twice before its save ends makes one atom', async () => {
    const { session } = await sessionWith(twoAtoms)
    peers.cloud.reply(anthropicMessage([textBlock('Only once.')]))
    const wrapper = mountDialog(AnalyzeModal)
    await get('.analyze-modal__question').setValue('q')
    await get('.analyze-modal__send').trigger('click')
    await answerShown('Only once.')
    const steps = useHistoryStore()._stack.length
    const keep = get('.analyze-modal__keep').element
    keep.click()
    keep.click()
    await vi.waitFor(() => expect(wrapper.emitted('close')).toHaveLength(1))
    await flushPromises()

    expect((await loadAtoms(session.id)).filter((a) => a.body === 'Only once.')).toHaveLength(1)
    expect(useAtomsStore().atoms.filter((a) => a.body === 'Only once.')).toHaveLength(1)
    expect(useHistoryStore()._stack.length).toBe(steps + 1)
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('a failed save keeps the dialog open with its answer and writes the error to the console', async () => {
    await sessionWith(twoAtoms)
    peers.cloud.reply(anthropicMessage([textBlock('kept')]))
    const wrapper = mountDialog(AnalyzeModal)
    await get('.analyze-modal__question').setValue('q')
    await get('.analyze-modal__send').trigger('click')
    await answerShown('kept')
    sqlite().failStatements('INSERT', 'disk I/O error')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await get('.analyze-modal__keep').trigger('click')
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('[lumeq:db] saveAtoms', 'disk I/O error'))
    expect(wrapper.emitted('close')).toBeUndefined()
    expect(text('.analyze-modal__answer')).toBe('kept')
    expect(useAtomsStore().atoms.some((a) => a.body === 'kept')).toBe(true)
  })

  it.each([
    ['accepted', () => Promise.resolve()],
    ['refused', () => Promise.reject(new DOMException('denied', 'NotAllowedError'))],
  ])('Copy writes the answer to the clipboard (%s) and shows "Copied ✓" for 1.5 s', async (_, outcome) => {
    await sessionWith(twoAtoms)
    peers.cloud.reply(anthropicMessage([textBlock('copy me\nplease')]))
    mountDialog(AnalyzeModal)
    await get('.analyze-modal__question').setValue('q')
    await get('.analyze-modal__send').trigger('click')
    await answerShown('copy me\nplease')
    const write = vi.spyOn(navigator.clipboard, 'writeText').mockImplementation(outcome)
    vi.useFakeTimers()
    await get('.analyze-modal__copy').trigger('click')
    expect(write).toHaveBeenCalledWith('copy me\nplease')
    expect(text('.analyze-modal__copy')).toBe('Copied ✓')
    await vi.advanceTimersByTimeAsync(1499)
    expect(text('.analyze-modal__copy')).toBe('Copied ✓')
    await vi.advanceTimersByTimeAsync(1)
    expect(text('.analyze-modal__copy')).toBe('Copy')
  })
})
