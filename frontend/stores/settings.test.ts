import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeCredentials, installFakeHost, type FakeCredentialStore, type FakeHost } from '../testing/fake-host'
import { defaultSettings, loadSettings, useSettingsStore } from './settings'

const stored = () => JSON.parse(localStorage.getItem('lumeq_settings') ?? 'null')

let host: FakeHost
let creds: FakeCredentialStore

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  host = installFakeHost()
  creds = installFakeCredentials(host)
})
afterEach(() => host.uninstall())

describe('loading settings', () => {
  it.each([
    ['absent', null],
    ['empty', ''],
    ['unparsable', '{"tokenBudget": 5'],
  ])('%s stored text gives the defaults and leaves storage alone', (_, text) => {
    if (text !== null) localStorage.setItem('lumeq_settings', text)
    expect(loadSettings()).toEqual(defaultSettings)
    expect(localStorage.getItem('lumeq_settings')).toBe(text)
  })

  it.each([
    ['reading', 'getItem'],
    ['writing the migrated model', 'setItem'],
  ] as const)('storage refusing %s gives the defaults', (_, method) => {
    localStorage.setItem('lumeq_settings', '{"tokenBudget":5000,"claudeChatModel":"claude-opus-4-6"}')
    const refuse = vi.spyOn(localStorage, method).mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError')
    })
    try {
      expect(loadSettings()).toEqual(defaultSettings)
    } finally {
      refuse.mockRestore()
    }
    expect(localStorage.getItem('lumeq_settings')).toBe('{"tokenBudget":5000,"claudeChatModel":"claude-opus-4-6"}')
  })

  it('lays stored keys over the defaults without rewriting storage', () => {
    localStorage.setItem('lumeq_settings', '{"tokenBudget":5000}')
    const s = useSettingsStore()
    expect(s.tokenBudget).toBe(5000)
    expect(s.defaultModel).toBe('claude')
    expect(s.parserModel).toBe('claude-haiku-4-5-20251001')
    expect(s.previewDescription).toBe(true)
    expect(localStorage.getItem('lumeq_settings')).toBe('{"tokenBudget":5000}')
  })

  it.each([
    ['claude-sonnet-4-20250514', 'claude-sonnet-5'],
    ['claude-sonnet-4-6', 'claude-sonnet-5'],
    ['claude-opus-4-6', 'claude-opus-5'],
  ])('migrates the chat model %s and rewrites storage keeping every field', (from, to) => {
    const before = { claudeChatModel: from, parserModel: 'claude-opus-4-6', anthropicKey: 'sk-old', extra: 7 }
    localStorage.setItem('lumeq_settings', JSON.stringify(before))
    const s = useSettingsStore()
    expect(s.claudeChatModel).toBe(to)
    expect(s.parserModel).toBe('claude-opus-4-6')
    expect(stored()).toEqual({ ...defaultSettings, ...before, claudeChatModel: to })
  })

  it('leaves an unknown model and inherited names alone', () => {
    for (const model of ['claude-3-unknown', 'toString', 'constructor']) {
      localStorage.setItem('lumeq_settings', JSON.stringify({ claudeChatModel: model }))
      expect(loadSettings().claudeChatModel).toBe(model)
      expect(stored()).toEqual({ claudeChatModel: model })
    }
  })
})

describe('save', () => {
  it('writes exactly the sixteen keys in order, dropping legacy and unknown fields', () => {
    localStorage.setItem('lumeq_settings', JSON.stringify({ openaiKey: 'k', junk: true, showMedia: true }))
    const s = useSettingsStore()
    s.tokenBudget = 42
    s.save()
    const text = localStorage.getItem('lumeq_settings')!
    expect(Object.keys(JSON.parse(text))).toEqual(Object.keys(defaultSettings))
    expect(JSON.parse(text)).toEqual({ ...defaultSettings, tokenBudget: 42, showMedia: true })
    expect(text).not.toMatch(/\s/)
  })
})

describe('loadKeys', () => {
  it('moves a legacy key into the credential store and saves without it', async () => {
    localStorage.setItem('lumeq_settings', JSON.stringify({ anthropicKey: 'sk-legacy', tokenBudget: 9 }))
    const s = useSettingsStore()
    await s.loadKeys()
    expect(creds.entries.get('anthropicKey')).toBe('sk-legacy')
    expect(s.anthropicKey).toBe('sk-legacy')
    expect(stored()).toEqual({ ...defaultSettings, tokenBudget: 9 })
  })

  it('prefers an existing entry and leaves the legacy field until the next save', async () => {
    const text = JSON.stringify({ anthropicKey: 'sk-legacy' })
    localStorage.setItem('lumeq_settings', text)
    creds.entries.set('anthropicKey', 'sk-stored')
    creds.entries.set('googleKey', 'g-stored')
    const s = useSettingsStore()
    await s.loadKeys()
    expect([s.anthropicKey, s.openaiKey, s.googleKey]).toEqual(['sk-stored', '', 'g-stored'])
    expect(creds.entries.get('anthropicKey')).toBe('sk-stored')
    expect(localStorage.getItem('lumeq_settings')).toBe(text)
    expect(host.calls.map((c) => c.command)).toEqual(['get_secret', 'get_secret', 'get_secret'])
  })

  it.each([
    ['get_secret rejects', 'get_secret'],
    ['set_secret rejects', 'set_secret'],
  ])('%s: the legacy value is used and nothing is written', async (_, failing) => {
    const text = JSON.stringify({ openaiKey: 'sk-legacy', googleKey: 42 })
    localStorage.setItem('lumeq_settings', text)
    creds.failing.set(failing, 'no storage access')
    const s = useSettingsStore()
    await s.loadKeys()
    expect([s.anthropicKey, s.openaiKey, s.googleKey]).toEqual(['', 'sk-legacy', ''])
    expect(creds.entries.size).toBe(0)
    expect(localStorage.getItem('lumeq_settings')).toBe(text)
  })

  it('works without any stored settings', async () => {
    creds.entries.set('openaiKey', 'o')
    const s = useSettingsStore()
    await s.loadKeys()
    expect([s.anthropicKey, s.openaiKey, s.googleKey]).toEqual(['', 'o', ''])
    expect(localStorage.getItem('lumeq_settings')).toBeNull()
  })
})

describe('saveKeys', () => {
  it('stores non-empty keys, deletes emptied ones, and one failure stops none of the others', async () => {
    creds.entries.set('openaiKey', 'old')
    const s = useSettingsStore()
    s.anthropicKey = 'a-new'
    s.openaiKey = ''
    s.googleKey = 'g-new'
    await s.saveKeys()
    expect(Object.fromEntries(creds.entries)).toEqual({ anthropicKey: 'a-new', googleKey: 'g-new' })

    creds.failing.set('set_secret', 'Cannot create an item in a locked collection')
    s.openaiKey = ''
    creds.entries.set('openaiKey', 'again')
    await expect(s.saveKeys()).resolves.toEqual([
      { name: 'anthropicKey', action: 'write', reason: 'Cannot create an item in a locked collection' },
      { name: 'googleKey', action: 'write', reason: 'Cannot create an item in a locked collection' },
    ])
    expect(creds.entries.has('openaiKey')).toBe(false)
  })

  it('answers each key the store did not take, written or removed, with its reason', async () => {
    const s = useSettingsStore()
    s.anthropicKey = 'a'
    s.openaiKey = ''
    s.googleKey = 'g'
    creds.failing.set('delete_secret', "Couldn't access platform secure storage: the keyring is locked")
    expect(await s.saveKeys()).toEqual([
      { name: 'openaiKey', action: 'delete', reason: "Couldn't access platform secure storage: the keyring is locked" },
    ])
    expect(Object.fromEntries(creds.entries)).toEqual({ anthropicKey: 'a', googleKey: 'g' })
    creds.failing.clear()
    expect(await s.saveKeys()).toEqual([])
  })

  it.each([
    ['no legacy value', {}, ''],
    ['a legacy value', { googleKey: 'g-legacy' }, 'g-legacy'],
  ])('after a failed load (%s) deletes no key it could not read', async (_, legacy, shown) => {
    localStorage.setItem('lumeq_settings', JSON.stringify(legacy))
    creds.entries.set('anthropicKey', 'sk-stored')
    creds.entries.set('openaiKey', 'o-stored')
    creds.entries.set('googleKey', 'g-stored')
    creds.failing.set('get_secret', "Couldn't access platform secure storage: the keyring is locked")
    const s = useSettingsStore()
    await s.loadKeys()
    expect([s.anthropicKey, s.openaiKey, s.googleKey]).toEqual(['', '', shown])
    creds.failing.clear()

    s.googleKey = ''
    expect(await s.saveKeys()).toEqual([])
    expect(host.calls.filter((c) => c.command === 'delete_secret')).toEqual([])
    expect(Object.fromEntries(creds.entries)).toEqual({
      anthropicKey: 'sk-stored',
      openaiKey: 'o-stored',
      googleKey: 'g-stored',
    })

    // A key typed in is stored; once stored, emptying its field removes it.
    s.openaiKey = 'o-typed'
    await s.saveKeys()
    expect(creds.entries.get('openaiKey')).toBe('o-typed')
    s.openaiKey = ''
    await s.saveKeys()
    expect(creds.entries.has('openaiKey')).toBe(false)
    expect(creds.entries.get('anthropicKey')).toBe('sk-stored')
  })
})
