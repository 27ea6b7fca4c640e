import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { makeSession } from '../testing/records'
import { useSessionsStore } from './sessions'

beforeEach(() => setActivePinia(createPinia()))

describe('sessions store', () => {
  it('creates a session first in the list, active, with only the given options', () => {
    const store = useSessionsStore()
    store.addExistingSession(makeSession({ id: 'old' }))
    const before = Date.now()
    const s = store.createSession('Hello', { origin: 'extension', url: 'https://example.org/' })
    expect(s.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(s).toEqual({
      id: s.id,
      title: 'Hello',
      created_at: s.created_at,
      updated_at: s.created_at,
      pinned: false,
      token_count: 0,
      origin: 'extension',
      url: 'https://example.org/',
    })
    expect(s.created_at).toBeGreaterThanOrEqual(before)
    expect(store.sessions.map((x) => x.id)).toEqual([s.id, 'old'])
    expect(store.activeSession?.id).toBe(s.id)
    expect(store.getMessages(s.id)).toEqual([])
    s.title = 'Changed through the returned record'
    expect(store.sessions[0]!.title).toBe('Changed through the returned record')
  })

  it('keeps the last 20 of 21 messages, oldest dropped first', () => {
    const store = useSessionsStore()
    for (let i = 0; i < 21; i++) store.appendMessage('x', { role: i % 2 ? 'assistant' : 'user', content: `m${i}` })
    const messages = store.getMessages('x')
    expect(messages).toHaveLength(20)
    expect(messages[0]!.content).toBe('m1')
    expect(messages[19]!.content).toBe('m20')
    expect(store.getMessages('never')).toEqual([])
  })

  it('setActive gives a session an empty history only when it has none; an import always does', () => {
    const store = useSessionsStore()
    store.appendMessage('a', { role: 'user', content: 'hi' })
    store.setActive('a')
    expect(store.getMessages('a')).toHaveLength(1)
    store.setActive('unlisted')
    expect(store.activeSessionId).toBe('unlisted')
    expect(store.activeSession).toBeNull()
    // An imported session starts its chat afresh, whatever was kept under its id.
    store.addExistingSession(makeSession({ id: 'a' }))
    expect(store.activeSession?.id).toBe('a')
    expect(store.getMessages('a')).toEqual([])
  })

  it.each([
    [80000, 100000, true],
    [79999, 100000, false],
    [5000, 5000, true],
  ])('tokenWarning with %i tokens of a %i budget is %s', (tokens, budget, warning) => {
    const store = useSessionsStore()
    store.addExistingSession(makeSession({ token_count: tokens }))
    store.tokenBudget = budget
    expect(store.tokenWarning).toBe(warning)
  })

  it('tokenWarning is false without an active session', () => {
    const store = useSessionsStore()
    store.sessions.push(makeSession({ token_count: 1e9 }))
    expect(store.tokenWarning).toBe(false)
  })

  it('sorts pinned first, then newest, keeping the list order of equal keys', () => {
    const store = useSessionsStore()
    store.sessions.push(
      makeSession({ id: 'a', updated_at: 5 }),
      makeSession({ id: 'b', updated_at: 9 }),
      makeSession({ id: 'c', updated_at: 5 }),
      makeSession({ id: 'd', updated_at: 1, pinned: true }),
      makeSession({ id: 'e', updated_at: 5 }),
    )
    expect(store.sortedSessions.map((s) => s.id)).toEqual(['d', 'b', 'a', 'c', 'e'])
    expect(store.sessions.map((s) => s.id)).toEqual(['a', 'b', 'c', 'd', 'e'])
  })

  it('edits fields of listed sessions only', () => {
    const store = useSessionsStore()
    store.sessions.push(makeSession({ id: 'a', updated_at: 1, token_count: 10 }))
    store.updateTokenCount('a', 5)
    store.renameSession('a', 'New')
    store.setSubtitle('a', 'Sub')
    store.togglePin('a')
    expect(store.sessions[0]).toMatchObject({ token_count: 15, title: 'New', subtitle: 'Sub', pinned: true })
    expect(store.sessions[0]!.updated_at).toBeGreaterThan(1)
    const snapshot = JSON.stringify(store.sessions)
    store.updateTokenCount('missing', 1)
    store.renameSession('missing', 'x')
    store.setSubtitle('missing', 'x')
    expect(JSON.stringify(store.sessions)).toBe(snapshot)
  })

  it('deleting the active session activates the first one left in list order, then none', () => {
    const store = useSessionsStore()
    store.sessions.push(
      makeSession({ id: 'a', updated_at: 1 }),
      makeSession({ id: 'b', updated_at: 2 }),
      makeSession({ id: 'c', updated_at: 3, pinned: true }),
    )
    store.setActive('b')
    store.appendMessage('b', { role: 'user', content: 'x' })
    store.deleteSession('b')
    expect(store.activeSessionId).toBe('a')
    expect(store.sortedSessions[0]!.id).toBe('c')
    expect(store.getMessages('b')).toEqual([])
    store.deleteSession('c')
    expect(store.activeSessionId).toBe('a')
    store.deleteSession('a')
    expect(store.activeSessionId).toBeNull()
  })
})
