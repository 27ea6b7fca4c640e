import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { demoSessionId } from '../data/demo'
import { newId } from '../data/ids'
import type { ChatMessage, ParserMode, ProviderId, Session, SessionOrigin } from '../data/types'

export const tokenWarningRatio = 0.8
export const maxSessionMessages = 20

export interface SessionOptions {
  origin: SessionOrigin
  query?: string
  url?: string
  subtitle?: string
  parserMode?: ParserMode
}

// Memory only: the callers decide when a session reaches the database.
export const useSessionsStore = defineStore('sessions', () => {
  const sessions = ref<Session[]>([])
  const activeSessionId = ref<string | null>(null)
  const activeModel = ref<ProviderId>('claude')
  const tokenBudget = ref(100000)
  const messagesBySession = ref(new Map<string, ChatMessage[]>())

  const find = (id: string) => sessions.value.find((s) => s.id === id)

  const activeSession = computed(() => (activeSessionId.value === null ? null : (find(activeSessionId.value) ?? null)))

  // The tutorial is written afresh at every start, so what a person brings in
  // (a question, a page, a new atom) never goes there: it starts a session of
  // its own, as when none is active.
  const workSession = computed(() => (activeSession.value?.id === demoSessionId ? null : activeSession.value))

  const sortedSessions = computed(() =>
    // Array.prototype.sort is stable, so equal keys keep their list order.
    [...sessions.value].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updated_at - a.updated_at),
  )

  const tokenWarning = computed(() => {
    const session = activeSession.value
    return session !== null && session.token_count / tokenBudget.value >= tokenWarningRatio
  })

  function putFirst(session: Session): void {
    sessions.value.unshift(session)
    activeSessionId.value = session.id
    messagesBySession.value.set(session.id, [])
  }

  function createSession(title: string, options: SessionOptions): Session {
    const now = Date.now()
    const session: Session = {
      id: newId(),
      title,
      created_at: now,
      updated_at: now,
      pinned: false,
      token_count: 0,
      origin: options.origin,
    }
    for (const key of ['query', 'url', 'subtitle', 'parserMode'] as const) {
      if (options[key] !== undefined) Object.assign(session, { [key]: options[key] })
    }
    putFirst(session)
    // The reactive copy, so that later field writes by callers are seen.
    return sessions.value[0]!
  }

  function addExistingSession(session: Session): void {
    putFirst(session)
  }

  function setActive(id: string): void {
    activeSessionId.value = id
    if (!messagesBySession.value.has(id)) messagesBySession.value.set(id, [])
  }

  function getMessages(id: string): ChatMessage[] {
    return messagesBySession.value.get(id) ?? []
  }

  function appendMessage(id: string, message: ChatMessage): void {
    const list = [...(messagesBySession.value.get(id) ?? []), message]
    messagesBySession.value.set(id, list.slice(Math.max(0, list.length - maxSessionMessages)))
  }

  function updateTokenCount(id: string, n: number): void {
    const session = find(id)
    if (!session) return
    session.token_count += n
    session.updated_at = Date.now()
  }

  function renameSession(id: string, title: string): void {
    const session = find(id)
    if (session) session.title = title
  }

  function setSubtitle(id: string, text: string): void {
    const session = find(id)
    if (session) session.subtitle = text
  }

  function togglePin(id: string): void {
    const session = find(id)
    if (session) session.pinned = !session.pinned
  }

  function deleteSession(id: string): void {
    sessions.value = sessions.value.filter((s) => s.id !== id)
    messagesBySession.value.delete(id)
    if (activeSessionId.value === id) activeSessionId.value = sessions.value[0]?.id ?? null
  }

  return {
    sessions,
    activeSessionId,
    activeModel,
    tokenBudget,
    activeSession,
    workSession,
    sortedSessions,
    tokenWarning,
    createSession,
    addExistingSession,
    setActive,
    getMessages,
    appendMessage,
    updateTokenCount,
    renameSession,
    setSubtitle,
    togglePin,
    deleteSession,
  }
})
