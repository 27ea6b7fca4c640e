// One question to the active chat provider and its answer as atoms of the
// session the question was asked in.
import { storeToRefs } from 'pinia'
import { ref, type Ref } from 'vue'
import { failureLabels } from '../../data/db'
import { newId } from '../../data/ids'
import { firstUnits, sessionTitleLength } from '../../data/text-cut'
import type { Atom } from '../../data/types'
import { ingestText } from '../../parser/ingest'
import { chatProviders } from '../../providers/chat'
import { useAtomsStore } from '../../stores/atoms'
import { useInputStore } from '../../stores/input'
import { storeSession } from '../../stores/session-road'
import { useSessionsStore } from '../../stores/sessions'
import { useSettingsStore } from '../../stores/settings'
import { useUsageStore } from '../../stores/usage'

export const chatSystemPrompt =
  'You are a helpful assistant. Be direct and informative. Structure your response with ## for main sections and - for bullet points when listing items. Keep section titles under 60 characters. Skip filler openers and closing remarks.'

/** Length of the root title used when an answer names none. */
export const fallbackTitleLength = 60

function errorAtom(sessionId: string, error: unknown): Atom {
  return {
    id: newId(),
    title: 'Error',
    body: error instanceof Error ? error.message : String(error),
    parent_id: null,
    session_id: sessionId,
    timestamp: Date.now(),
    noise: false,
    depth: 0,
    raw_content: '',
    children_parsed: false,
  }
}

export interface ChatTurnFlags {
  includeNoise?: Readonly<Ref<boolean>>
  isInputThinking?: Ref<boolean>
}

export function useChatTurn(flags: ChatTurnFlags = {}) {
  const sessions = useSessionsStore()
  const settings = useSettingsStore()
  const usage = useUsageStore()
  const atomsStore = useAtomsStore()

  // The popup's text (kept while the popup is closed without sending) and the
  // running turn belong to the store: they outlive a hidden bar.
  const { text, thinking } = storeToRefs(useInputStore())
  const popupOpen = ref(false)

  function setThinking(value: boolean): void {
    thinking.value = value
    if (flags.isInputThinking) flags.isInputThinking.value = value
  }

  async function sendChatTurn(): Promise<void> {
    const question = text.value.trim()
    if (question === '' || thinking.value) return
    text.value = ''
    popupOpen.value = false
    setThinking(true)

    // The turn stays with this session whatever is opened while it waits.
    const session =
      sessions.workSession ??
      sessions.createSession(firstUnits(question, sessionTitleLength), {
        origin: 'internal',
        query: question,
        parserMode: settings.parserMode,
      })
    const sessionId = session.id
    if (session.title === 'New session') sessions.renameSession(sessionId, firstUnits(question, sessionTitleLength))
    // Deleted while the turn waited: the answer has nowhere to go, and storing
    // it would bring the session back.
    const deleted = () => !sessions.sessions.some((s) => s.id === sessionId)

    try {
      let created: Atom[]
      let root: Atom | undefined
      try {
        const earlier = [...sessions.getMessages(sessionId)]
        const asked = { role: 'user', content: question } as const
        sessions.appendMessage(sessionId, asked)
        const reply = await chatProviders[sessions.activeModel].send([...earlier, asked], chatSystemPrompt)
        usage.addChatUsage(reply.usage.inputTokens, reply.usage.outputTokens)
        if (deleted()) return
        sessions.appendMessage(sessionId, { role: 'assistant', content: reply.text })
        sessions.updateTokenCount(sessionId, reply.usage.inputTokens + reply.usage.outputTokens)
        if (settings.parserMode !== 'ai') {
          settings.parserMode = 'ai'
          settings.save()
        }
        const includeNoise = flags.includeNoise ? flags.includeNoise.value : settings.noiseDefault
        created = await ingestText(reply.text, sessionId, firstUnits(question, fallbackTitleLength), includeNoise)
        if (deleted()) return
        root = created.find((a) => a.parent_id === null)
        if (root) sessions.setSubtitle(sessionId, root.title)
      } catch (error) {
        if (deleted()) return
        const failed = errorAtom(sessionId, error)
        atomsStore.addAtoms([failed], { memoryOnly: true })
        atomsStore.revealAtomId = failed.id
        return
      }

      await storeSession(session)
      if (deleted()) return
      // Not awaited: the turn ends first; the answer is stored whole or not at all.
      void atomsStore.addNewAtoms(created, failureLabels.saveAtoms)
      if (root) atomsStore.revealAtomId = root.id
    } finally {
      setThinking(false)
    }
  }

  return { text, thinking, popupOpen, sendChatTurn }
}
