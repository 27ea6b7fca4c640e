import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { ref, type Ref } from 'vue'
import { includeNoiseKey, isInputThinkingKey } from '../../context'
import { settingsStorageKey, useSettingsStore } from '../../stores/settings'
import { useSessionsStore } from '../../stores/sessions'
import { useAtomsStore } from '../../stores/atoms'
import { useHistoryStore } from '../../stores/history'
import { useUsageStore } from '../../stores/usage'
import { useTestDatabase } from '../../testing/database'
import { openaiCompletion, vendorError, type PeerReply } from '../../testing/peers/ai-peer'
import { useProviderPeers } from '../../testing/peers/provider-peers'
import type { ParserMode } from '../../data/types'
import { getDb, loadAtoms, loadSessions, saveSession } from '../../data/db'
import { mountApp } from '../../testing/app'
import { makeAtom } from '../../testing/records'
import { removeSession } from '../../stores/session-road'
import InputBar from './InputBar.vue'
import { chatSystemPrompt } from './useChatTurn'

const sqlite = useTestDatabase()
const peers = useProviderPeers()

const answer = '## Pasta basics\nBoil water and salt it.\n\n## Sauce\n- tomatoes\n- basil'
const usage = { prompt_tokens: 120, completion_tokens: 80 }

interface Mounted {
  wrapper: VueWrapper
  includeNoise: Ref<boolean>
  isInputThinking: Ref<boolean>
}

let mounted: VueWrapper | null = null
let thinkingFlag: Ref<boolean> | null = null
afterEach(() => {
  mounted?.unmount()
  mounted = null
  thinkingFlag = null
  document.body.replaceChildren()
})

function mountBar(options: { provide?: boolean } = {}): Mounted {
  const includeNoise = ref(true)
  const isInputThinking = ref(false)
  const provide =
    options.provide === false ? {} : { [includeNoiseKey]: includeNoise, [isInputThinkingKey]: isInputThinking }
  const wrapper = mount(InputBar, { attachTo: document.body, global: { provide, stubs: { transition: false } } })
  mounted = wrapper
  if (options.provide !== false) thinkingFlag = isInputThinking
  return { wrapper, includeNoise, isInputThinking }
}

const textarea = () => document.querySelector<HTMLTextAreaElement>('.input-popup__textarea')
const submit = () => document.querySelector<HTMLButtonElement>('.input-popup__submit')
const placeholder = (w: VueWrapper) => w.find('.input-bar__trigger-placeholder').text()

async function typeQuestion(wrapper: VueWrapper, text: string): Promise<HTMLTextAreaElement> {
  await wrapper.find('.input-bar__trigger').trigger('click')
  await flushPromises()
  const area = textarea()!
  area.value = text
  area.dispatchEvent(new Event('input'))
  await flushPromises()
  return area
}

function press(area: HTMLElement, key: string, modifiers: Partial<KeyboardEventInit> = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers })
  area.dispatchEvent(event)
  return event
}

/** Asks and waits for the end of the turn: every turn adds atoms, its answer's or an "Error" one. */
async function ask(wrapper: VueWrapper, text: string): Promise<void> {
  const before = useAtomsStore().atoms.length
  press(await typeQuestion(wrapper, text), 'Enter')
  // The first request of a run also loads its client library, which takes a while on a loaded machine.
  await vi.waitFor(() => expect(useAtomsStore().atoms.length).toBeGreaterThan(before), { timeout: 10000 })
  await idle(wrapper)
}

async function idle(wrapper: VueWrapper): Promise<void> {
  await vi.waitFor(() => {
    expect(thinkingFlag?.value ?? false).toBe(false)
    expect(placeholder(wrapper)).toBe('Write or paste.')
  })
}

function useOllama(): void {
  useSessionsStore().activeModel = 'ollama'
}

/** Waits until the turn's atoms are stored and its snapshot taken. */
async function settled(snapshots = 1): Promise<void> {
  await vi.waitFor(() => expect(useHistoryStore()._stack.length).toBe(snapshots))
}

describe('sendChatTurn', () => {
  it('turns the first question of a fresh run into a stored session, its atoms and one snapshot', async () => {
    const settings = useSettingsStore()
    settings.parserMode = 'syntactic'
    useOllama()
    const question = `  ${'How do I cook pasta properly for a dinner of six people? '.repeat(2)}  `
    const trimmed = question.trim()
    peers.ollama.reply(openaiCompletion(answer, usage))
    const { wrapper, isInputThinking } = mountBar()

    const area = await typeQuestion(wrapper, question)
    press(area, 'Enter')
    await flushPromises()
    expect(isInputThinking.value).toBe(true)
    expect(wrapper.find('.input-bar__trigger').classes()).toContain('input-bar__trigger--loading')
    expect(placeholder(wrapper)).toBe('Thinking…')
    expect(wrapper.find('.input-bar__loading-bar').exists()).toBe(true)
    expect(textarea()).toBeNull()

    await vi.waitFor(() => expect(isInputThinking.value).toBe(false))
    expect(wrapper.find('.input-bar__loading-bar').exists()).toBe(false)
    await settled()

    expect(peers.ollama.requests).toHaveLength(1)
    const body = peers.ollama.requests[0]!.body as { messages: unknown[] }
    expect(body.messages).toEqual([
      { role: 'system', content: chatSystemPrompt },
      { role: 'user', content: trimmed },
    ])

    const sessions = useSessionsStore()
    const session = sessions.activeSession!
    expect(session).toMatchObject({
      title: trimmed.slice(0, 50),
      origin: 'internal',
      query: trimmed,
      parserMode: 'syntactic',
      token_count: 200,
      subtitle: 'Pasta basics',
    })
    expect(sessions.sessions[0]!.id).toBe(session.id)
    expect(settings.parserMode).toBe('ai')
    expect(JSON.parse(localStorage.getItem(settingsStorageKey)!).parserMode).toBe('ai')
    const counters = useUsageStore()
    expect([counters.sessionChatInput, counters.sessionChatOutput]).toEqual([120, 80])
    expect([counters.lifetimeChatInput, counters.lifetimeChatOutput]).toEqual([120, 80])
    expect(sessions.getMessages(session.id)).toEqual([
      { role: 'user', content: trimmed },
      { role: 'assistant', content: answer },
    ])

    const atoms = useAtomsStore().atoms.filter((a) => a.session_id === session.id)
    expect(atoms.map((a) => a.title)).toEqual(['Pasta basics', 'Pasta basics', 'Sauce'])
    const db = sqlite().raw()
    expect(db.prepare('SELECT title, query, subtitle, token_count, origin FROM sessions').all()).toEqual([
      { title: trimmed.slice(0, 50), query: trimmed, subtitle: 'Pasta basics', token_count: 200, origin: 'internal' },
    ])
    const stored = db.prepare('SELECT id, x, y FROM atoms WHERE session_id = ? ORDER BY timestamp').all(session.id)
    expect(stored).toHaveLength(3)
    const positions = useAtomsStore().positions
    for (const row of stored as { id: string; x: number; y: number }[]) {
      expect({ x: row.x, y: row.y }).toEqual(positions[row.id])
    }
    const snapshot = useHistoryStore()._stack[0]!
    expect(snapshot.atoms.map((a) => a.id).sort()).toEqual(atoms.map((a) => a.id).sort())
  })

  it.each([
    [
      'New session',
      'What is the capital of Portugal, and how old is the city?',
      'What is the capital of Portugal, and how old is th',
    ],
    ['Cooking', 'What is the capital of Portugal?', 'Cooking'],
  ])('an active session titled %j keeps or takes the question as its title', async (title, question, expected) => {
    const sessions = useSessionsStore()
    const session = sessions.createSession(title, { origin: 'internal' })
    useOllama()
    peers.ollama.reply(openaiCompletion('Lisbon.'))
    const { wrapper } = mountBar()
    await ask(wrapper, question)
    await settled()
    expect(sessions.activeSession!.id).toBe(session.id)
    expect(sessions.activeSession!.title).toBe(expected)
    expect(sessions.activeSession!.query).toBeUndefined()
    expect(sessions.sessions).toHaveLength(1)
  })

  it('sends the earlier messages once each: the third turn carries five', async () => {
    useOllama()
    useSessionsStore().createSession('Chat', { origin: 'internal' })
    const { wrapper } = mountBar()
    for (let turn = 1; turn <= 3; turn++) {
      peers.ollama.reply(openaiCompletion(`answer ${turn}`, usage))
      await ask(wrapper, `question ${turn}`)
      await settled(turn)
    }
    const third = peers.ollama.requests[2]!.body as { messages: { role: string; content: string }[] }
    expect(third.messages.slice(1)).toEqual([
      { role: 'user', content: 'question 1' },
      { role: 'assistant', content: 'answer 1' },
      { role: 'user', content: 'question 2' },
      { role: 'assistant', content: 'answer 2' },
      { role: 'user', content: 'question 3' },
    ])
    expect(useSessionsStore().activeSession!.token_count).toBe(600)
    expect(useUsageStore().lifetimeChatInput).toBe(360)
  })

  it.each<[string, () => void, string]>([
    [
      'a missing key',
      () => {
        useSettingsStore().anthropicKey = ''
      },
      'No Anthropic API key configured. Add it in Settings.',
    ],
    ['a vendor error', () => peers.cloud.reply(vendorError(401, 'invalid x-api-key')), 'invalid x-api-key'],
    [
      'an empty answer',
      () => {
        useOllama()
        peers.ollama.reply(openaiCompletion(''))
      },
      'Empty response from Ollama',
    ],
  ])('%s ends the turn in an unsaved "Error" atom and counts nothing', async (_name, arrange, message) => {
    await getDb()
    arrange()
    const { wrapper } = mountBar()
    await ask(wrapper, 'Why is the sky blue?')
    await flushPromises()

    const sessions = useSessionsStore()
    const session = sessions.activeSession!
    const errors = useAtomsStore().atoms.filter((a) => a.title === 'Error')
    expect(errors).toHaveLength(1)
    expect(errors[0]!.body).toContain(message)
    expect(errors[0]).toMatchObject({
      session_id: session.id,
      parent_id: null,
      depth: 0,
      raw_content: '',
      noise: false,
    })
    expect(useAtomsStore().atoms).toHaveLength(1)
    expect(session.token_count).toBe(0)
    expect(useUsageStore().lifetimeTotal).toBe(0)
    expect(sessions.getMessages(session.id)).toEqual([{ role: 'user', content: 'Why is the sky blue?' }])
    expect(useHistoryStore()._stack).toHaveLength(0)
    const db = sqlite().raw()
    expect(db.prepare('SELECT COUNT(*) AS n FROM sessions').get()).toEqual({ n: 0 })
    expect(db.prepare('SELECT COUNT(*) AS n FROM atoms').get()).toEqual({ n: 0 })
  })

  it('gives the exact key message for claude and sends nothing', async () => {
    useSettingsStore().anthropicKey = ''
    const { wrapper } = mountBar()
    await ask(wrapper, 'Hello')
    expect(useAtomsStore().atoms[0]!.body).toBe('No Anthropic API key configured. Add it in Settings.')
    expect(peers.cloud.requests).toHaveLength(0)
  })

  it('sends the question again as an earlier message after a failed turn', async () => {
    useOllama()
    useSessionsStore().createSession('Chat', { origin: 'internal' })
    peers.ollama.reply(openaiCompletion(''), openaiCompletion('fine'))
    const { wrapper } = mountBar()
    await ask(wrapper, 'first')
    await ask(wrapper, 'second')
    const second = peers.ollama.requests[1]!.body as { messages: { role: string; content: string }[] }
    expect(second.messages.slice(1)).toEqual([
      { role: 'user', content: 'first' },
      { role: 'user', content: 'second' },
    ])
  })

  it('logs a failed session save, still shows the atoms and stores both once the database takes writes', async () => {
    useOllama()
    const session = useSessionsStore().createSession('Chat', { origin: 'internal' })
    // Stored once before, so that the atoms can still refer to it.
    await saveSession(session)
    sqlite().failStatements('INSERT INTO sessions', 'disk I/O error')
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    peers.ollama.reply(openaiCompletion(answer))
    const { wrapper } = mountBar()
    await ask(wrapper, 'pasta?')
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith('[lumeq:db] saveAtoms', 'disk I/O error'))
    expect(errors).toHaveBeenCalledWith('[lumeq:db] saveSession', 'disk I/O error')
    expect(useAtomsStore().atoms).toHaveLength(3)
    const db = sqlite().raw()
    // The atoms wait behind the session's row, as the database refuses writes.
    expect(db.prepare('SELECT COUNT(*) AS n FROM atoms').get()).toEqual({ n: 0 })
    expect(db.prepare('SELECT subtitle FROM sessions').get()).toEqual({ subtitle: null })
    sqlite().clearFailures()
    await saveSession(useSessionsStore().activeSession!)
    expect(db.prepare('SELECT COUNT(*) AS n FROM atoms').get()).toEqual({ n: 3 })
    expect(db.prepare('SELECT subtitle FROM sessions').get()).not.toEqual({ subtitle: null })
    errors.mockRestore()
  })

  it('logs a failed atoms save and pushes no snapshot', async () => {
    useOllama()
    sqlite().failStatements('INSERT OR REPLACE INTO atoms', 'database is locked')
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    peers.ollama.reply(openaiCompletion(answer))
    const { wrapper } = mountBar()
    await ask(wrapper, 'pasta?')
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith('[lumeq:db] saveAtoms', 'database is locked'))
    expect(useHistoryStore()._stack).toHaveLength(0)
    expect(useAtomsStore().atoms).toHaveLength(3)
    expect(sqlite().raw().prepare('SELECT COUNT(*) AS n FROM sessions').get()).toEqual({ n: 1 })
    errors.mockRestore()
  })

  it('keeps to the session it started in when another is opened while it waits', async () => {
    useOllama()
    const sessions = useSessionsStore()
    const other = sessions.createSession('Other', { origin: 'internal' })
    const asked = sessions.createSession('Asked', { origin: 'internal' })
    peers.ollama.reply(openaiCompletion(answer, usage))
    const { wrapper } = mountBar()
    press(await typeQuestion(wrapper, 'pasta?'), 'Enter')
    sessions.setActive(other.id)
    await vi.waitFor(() => expect(useAtomsStore().atoms.length).toBeGreaterThan(0))
    await idle(wrapper)
    await settled()
    expect(useAtomsStore().atoms.every((a) => a.session_id === asked.id)).toBe(true)
    expect(sessions.sessions.find((s) => s.id === asked.id)!.token_count).toBe(200)
    expect(sessions.sessions.find((s) => s.id === other.id)!.token_count).toBe(0)
    expect(sessions.getMessages(other.id)).toEqual([])
    expect(sessions.getMessages(asked.id)).toHaveLength(2)
  })

  it('refuses a second send while a turn runs, and the trigger does not open meanwhile', async () => {
    useOllama()
    peers.ollama.reply(openaiCompletion(answer))
    const { wrapper } = mountBar()
    press(await typeQuestion(wrapper, 'first'), 'Enter')
    await flushPromises()
    await wrapper.find('.input-bar__trigger').trigger('click')
    await flushPromises()
    expect(textarea()).toBeNull()
    await vi.waitFor(() => expect(useAtomsStore().atoms.length).toBeGreaterThan(0))
    await idle(wrapper)
    expect(peers.ollama.requests).toHaveLength(1)
  })

  it.each<[string, boolean | undefined, boolean, boolean]>([
    ['the injected flag off', false, true, false],
    ['the injected flag on', true, false, true],
    ['no flag, the noise default off', undefined, false, false],
    ['no flag, the noise default on', undefined, true, true],
  ])('ingests with %s', async (_name, flag, noiseDefault, kept) => {
    useOllama()
    useSettingsStore().noiseDefault = noiseDefault
    peers.ollama.reply(openaiCompletion('Sure!\n\n## Pasta\nBoil water.'))
    const includeNoise = ref(flag ?? false)
    const provide = flag === undefined ? {} : { [includeNoiseKey]: includeNoise }
    const wrapper = mount(InputBar, { attachTo: document.body, global: { provide, stubs: { transition: false } } })
    mounted = wrapper
    await ask(wrapper, 'pasta?')
    const root = useAtomsStore().atoms.find((a) => a.parent_id === null)!
    expect(root.raw_content.includes('Sure!')).toBe(kept)
  })

  it('takes its fallback root title from the first 60 characters, and no cut splits a surrogate pair', async () => {
    useOllama()
    // A pair across each cut: units 49–50 and 59–60.
    const question = `${'é'.repeat(49)}😀${'x'.repeat(8)}😀${'x'.repeat(10)}`
    peers.ollama.reply(openaiCompletion('ok'))
    const { wrapper } = mountBar()
    await ask(wrapper, question)
    const root = useAtomsStore().atoms.find((a) => a.parent_id === null)!
    expect(root.title).toBe(`${'é'.repeat(49)}😀${'x'.repeat(8)}`)
    const session = useSessionsStore().activeSession!
    expect(session.title).toBe('é'.repeat(49))
    await vi.waitFor(async () => expect((await loadAtoms(session.id)).map((a) => a.title)).toContain(root.title))
    expect((await loadSessions()).find((s) => s.id === session.id)?.title).toBe('é'.repeat(49))
  })
})

describe('InputBar', () => {
  it.each<[string, Partial<KeyboardEventInit>, { prevented: boolean; sent: boolean; open: boolean }]>([
    ['Enter', {}, { prevented: true, sent: true, open: false }],
    ['Enter', { shiftKey: true }, { prevented: false, sent: false, open: true }],
    ['Enter', { ctrlKey: true }, { prevented: false, sent: false, open: true }],
    ['Enter', { altKey: true }, { prevented: false, sent: false, open: true }],
    ['Enter', { metaKey: true }, { prevented: false, sent: false, open: true }],
    ['Escape', {}, { prevented: true, sent: false, open: false }],
    ['Escape', { ctrlKey: true }, { prevented: false, sent: false, open: true }],
    ['a', {}, { prevented: false, sent: false, open: true }],
  ])('key %s with %j', async (key, modifiers, expected) => {
    useOllama()
    peers.ollama.reply(openaiCompletion('ok'))
    const { wrapper } = mountBar()
    const area = await typeQuestion(wrapper, 'hello')
    const event = press(area, key, modifiers)
    await flushPromises()
    expect(event.defaultPrevented).toBe(expected.prevented)
    expect(textarea() !== null).toBe(expected.open)
    if (expected.sent) await vi.waitFor(() => expect(useAtomsStore().atoms.length).toBeGreaterThan(0))
    else expect(textarea()?.value ?? '').toBe(expected.open ? 'hello' : '')
    await idle(wrapper)
    expect(peers.ollama.requests).toHaveLength(expected.sent ? 1 : 0)
  })

  it.each(['', '   \n\t '])(
    'does nothing for the text %j: the button is disabled and Enter keeps the popup',
    async (text) => {
      const { wrapper } = mountBar()
      const area = await typeQuestion(wrapper, text)
      expect(submit()!.disabled).toBe(true)
      press(area, 'Enter')
      await flushPromises()
      expect(textarea()).not.toBeNull()
      expect(useSessionsStore().sessions).toHaveLength(0)
      expect(placeholder(wrapper)).toBe('Write or paste.')
    },
  )

  it('draws the popup at the end of the body with its texts, and focuses the text area', async () => {
    const { wrapper } = mountBar()
    await typeQuestion(wrapper, '')
    const overlay = document.querySelector('.input-popup__overlay')!
    expect(overlay.parentElement).toBe(document.body)
    expect(document.body.lastElementChild).toBe(overlay)
    expect(document.activeElement).toBe(textarea())
    expect(textarea()!.placeholder).toBe('Write or paste.')
    expect(document.querySelector('.input-popup__hint')!.textContent).toBe('Shift+Enter for newline · Esc to close')
    expect(submit()!.textContent!.trim()).toBe('→')
  })

  it.each([
    ['Escape', (_overlay: HTMLElement, area: HTMLElement) => press(area, 'Escape')],
    ['a click outside the popup', (overlay: HTMLElement) => overlay.click()],
  ])('keeps the text when closed with %s', async (_name, close) => {
    const { wrapper } = mountBar()
    const area = await typeQuestion(wrapper, 'half a thought')
    document.querySelector<HTMLElement>('.input-popup')!.click()
    await flushPromises()
    expect(textarea()).not.toBeNull()
    close(document.querySelector<HTMLElement>('.input-popup__overlay')!, area)
    await flushPromises()
    expect(textarea()).toBeNull()
    await wrapper.find('.input-bar__trigger').trigger('click')
    await flushPromises()
    expect(textarea()!.value).toBe('half a thought')
  })

  it('clicking the send button sends, and the text is gone at the next opening', async () => {
    useOllama()
    peers.ollama.reply(openaiCompletion('ok'))
    const { wrapper } = mountBar()
    await typeQuestion(wrapper, 'via the button')
    submit()!.click()
    await vi.waitFor(() => expect(useAtomsStore().atoms.length).toBeGreaterThan(0))
    await idle(wrapper)
    expect(peers.ollama.requests).toHaveLength(1)
    await wrapper.find('.input-bar__trigger').trigger('click')
    await flushPromises()
    expect(textarea()!.value).toBe('')
  })

  it('shows the budget warning line while the active session is at 80% of the budget', async () => {
    const sessions = useSessionsStore()
    sessions.tokenBudget = 1000
    const session = sessions.createSession('Chat', { origin: 'internal' })
    const { wrapper } = mountBar()
    expect(wrapper.find('.input-bar__token-warn').exists()).toBe(false)
    sessions.updateTokenCount(session.id, 800)
    await flushPromises()
    expect(wrapper.find('.input-bar__token-warn').text()).toBe('Token budget at 80%+')
  })

  it('works without the provided flags', async () => {
    useOllama()
    peers.ollama.reply(openaiCompletion(answer))
    const { wrapper } = mountBar({ provide: false })
    await ask(wrapper, 'pasta?')
    await settled()
    expect(useAtomsStore().atoms).toHaveLength(3)
  })
})

// Parser modes other than the default, to show the switch to "ai" from each.
describe.each<ParserMode>(['manual', 'semantic'])('from parser mode %s', (mode) => {
  it('the setting is "ai" after a turn', async () => {
    useOllama()
    useSettingsStore().parserMode = mode
    peers.ollama.reply(openaiCompletion('ok'))
    const { wrapper } = mountBar()
    await ask(wrapper, 'q')
    expect(useSettingsStore().parserMode).toBe('ai')
    expect(JSON.parse(localStorage.getItem(settingsStorageKey)!).parserMode).toBe('ai')
  })
})

/** An answer held back until the test lets it go. */
function heldReply(reply: PeerReply): () => void {
  let release!: () => void
  const gate = new Promise<void>((resolve) => (release = resolve))
  peers.ollama.reply(() => gate.then(() => reply))
  return release
}

const count = (query: string) => (sqlite().raw().prepare(query).get() as { n: number }).n

describe('a session deleted while its turn waits', () => {
  it.each<[string, boolean, PeerReply]>([
    ['a stored session, answered', true, openaiCompletion(answer)],
    ['the session the turn made, answered', false, openaiCompletion(answer)],
    ['a stored session, failed', true, openaiCompletion('')],
  ])('%s: it stays deleted and nothing of the turn is kept', async (_name, stored, reply) => {
    useOllama()
    const sessions = useSessionsStore()
    if (stored) await saveSession(sessions.createSession('Chat', { origin: 'internal' }))
    const release = heldReply(reply)
    const { wrapper } = mountBar()
    press(await typeQuestion(wrapper, 'pasta?'), 'Enter')
    await vi.waitFor(() => expect(peers.ollama.requests).toHaveLength(1))
    const id = sessions.activeSessionId!
    removeSession(id)
    release()
    await idle(wrapper)
    await flushPromises()

    expect(sessions.sessions).toEqual([])
    expect(sessions.getMessages(id)).toEqual([])
    expect(useAtomsStore().atoms).toEqual([])
    expect(useHistoryStore()._stack).toHaveLength(0)
    expect(count('SELECT COUNT(*) AS n FROM sessions')).toBe(0)
    expect(count('SELECT COUNT(*) AS n FROM atoms')).toBe(0)
  })
})

describe('the "Error" atom of a failed turn', () => {
  const history = () => useHistoryStore()
  it.each<[string, (errorId: string) => Promise<void>]>([
    [
      'undo and redo after a later turn whose snapshot holds it',
      async () => {
        await useAtomsStore().applySnapshot(history().travel(-1)!)
        await useAtomsStore().applySnapshot(history().travel(1)!)
      },
    ],
    ['an edit of its text', (id) => useAtomsStore().commitAtomEdit(id, 'Error', 'seen, retrying later')],
    ['an atom inserted above it', (id) => useAtomsStore().insertAtomAbove(id)],
  ])('is never stored, not by %s', async (_name, act) => {
    useOllama()
    const session = useSessionsStore().createSession('Chat', { origin: 'internal' })
    await saveSession(session)
    useAtomsStore().pushSnapshot()
    peers.ollama.reply(openaiCompletion(''), openaiCompletion(answer))
    const { wrapper } = mountBar()
    await ask(wrapper, 'first')
    await ask(wrapper, 'second')
    await settled(2)
    const error = useAtomsStore().atoms.find((a) => a.title === 'Error')!
    expect(history()._stack[1]!.atoms.map((a) => a.id)).toContain(error.id)

    await act(error.id)

    expect(useAtomsStore().atoms.map((a) => a.id)).toContain(error.id)
    expect(count(`SELECT COUNT(*) AS n FROM atoms WHERE id = '${error.id}'`)).toBe(0)
    expect(count(`SELECT COUNT(*) AS n FROM atoms WHERE session_id = '${session.id}'`)).toBeGreaterThanOrEqual(3)
  })
})

/** The whole shell started, the local model chosen and a stored chat session open. */
async function shellWithChat() {
  const app = await mountApp(sqlite())
  mounted = app.wrapper
  await app.started()
  useOllama()
  const sessions = useSessionsStore()
  const chat = sessions.createSession('Chat', { origin: 'internal' })
  await saveSession(chat)
  return { app, sessions, chat }
}

describe('a turn in the shell', () => {
  it('brings its new root card into view, the third "Error" of a session too', async () => {
    // Real layout is absent here: a view of 400 × 300 whose cards are 80 high.
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(400)
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(300)
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(80)
    const { app, chat } = await shellWithChat()
    await flushPromises()
    peers.ollama.reply(openaiCompletion(''), openaiCompletion(''), openaiCompletion(''))
    const area = document.querySelector('.canvas') as HTMLElement
    /** The scroll that centres the card: the middle of its wrapper at the field's zoom. */
    const centred = (id: string) => {
      const el = document.querySelector(`[data-id="${id}"]`) as HTMLElement
      const zoom = Number(
        /scale\(([\d.]+)\)/.exec((document.querySelector('.canvas__field') as HTMLElement).style.transform)![1],
      )
      return [(parseFloat(el.style.left) + 130) * zoom - 200, (parseFloat(el.style.top) + 40) * zoom - 150]
    }
    for (const question of ['first', 'second', 'third']) {
      await ask(app.wrapper, question)
      const error = useAtomsStore()
        .atoms.filter((a) => a.session_id === chat.id)
        .at(-1)!
      expect(error.title).toBe('Error')
      await vi.waitFor(() => expect([area.scrollLeft, area.scrollTop]).toEqual(centred(error.id)))
    }
    // Each failed turn stood in a row of its own, below the one before.
    const mine = useAtomsStore().atoms.filter((a) => a.session_id === chat.id)
    expect(new Set(mine.map((a) => useAtomsStore().positions[a.id]!.y)).size).toBe(3)
  })
})

describe('the bar hidden by the shell and shown again', () => {
  it('still shows its running turn, runs no second one beside it, and keeps the typed text', async () => {
    const { app, sessions, chat } = await shellWithChat()
    const bar = () => app.wrapper.find('.input-bar')
    // An extension session with atoms hides the bar; opening the chat again shows a new one.
    const hideAndShow = async () => {
      const page = sessions.createSession('Page', { origin: 'extension' })
      useAtomsStore().addAtoms([makeAtom({ session_id: page.id, x: 0, y: 0 })])
      await flushPromises()
      expect(bar().exists()).toBe(false)
      sessions.setActive(chat.id)
      await flushPromises()
      expect(bar().exists()).toBe(true)
    }

    const release = heldReply(openaiCompletion(answer))
    press(await typeQuestion(app.wrapper, 'first'), 'Enter')
    await vi.waitFor(() => expect(peers.ollama.requests).toHaveLength(1))
    await hideAndShow()
    expect(placeholder(app.wrapper)).toBe('Thinking…')
    await app.wrapper.find('.input-bar__trigger').trigger('click')
    await flushPromises()
    expect(textarea()).toBeNull()
    release()
    await vi.waitFor(() => expect(placeholder(app.wrapper)).toBe('Write or paste.'))
    expect(peers.ollama.requests).toHaveLength(1)
    expect(useAtomsStore().atoms.filter((a) => a.session_id === chat.id)).toHaveLength(3)

    press(await typeQuestion(app.wrapper, 'half a thought'), 'Escape')
    await flushPromises()
    await hideAndShow()
    await app.wrapper.find('.input-bar__trigger').trigger('click')
    await flushPromises()
    expect(textarea()!.value).toBe('half a thought')
  })
})
