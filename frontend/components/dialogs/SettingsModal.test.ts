import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { readFileSync } from 'node:fs'
import { appVersion, apiKeyPages } from '../../host/app-info'
import { formatCount } from '../../data/session-text'
import type { ProviderId } from '../../data/types'
import {
  installFakeCredentials,
  installFakeHost,
  type FakeCredentialStore,
  type FakeHost,
} from '../../testing/fake-host'
import { useSessionsStore } from '../../stores/sessions'
import { settingsStorageKey, useSettingsStore } from '../../stores/settings'
import { useUsageStore } from '../../stores/usage'
import { deferred } from '../../testing/dialogs'
import SettingsModal from './SettingsModal.vue'

let host: FakeHost
let creds: FakeCredentialStore
let opened: string[]
let wrapper: VueWrapper | null = null

beforeEach(() => {
  localStorage.clear()
  document.documentElement.removeAttribute('data-theme')
  setActivePinia(createPinia())
  host = installFakeHost()
  creds = installFakeCredentials(host)
  opened = []
  host.on('opener:open_url', ({ url }) => void opened.push(String(url)))
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  host.uninstall()
  vi.useRealTimers()
  document.body.replaceChildren()
})

function mountModal(open = true): VueWrapper {
  wrapper = mount(SettingsModal, {
    props: { open },
    attachTo: document.body,
    global: { stubs: { transition: false } },
  })
  return wrapper
}

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)
const all = <T extends Element = HTMLElement>(selector: string) => [...document.querySelectorAll<T>(selector)]
const text = (selector: string) => q(selector)?.textContent?.replace(/\s+/g, ' ').trim()
const stored = () => JSON.parse(localStorage.getItem(settingsStorageKey) ?? 'null')

async function click(element: Element | null): Promise<void> {
  ;(element as HTMLElement).click()
  await flushPromises()
}

async function openTab(label: string): Promise<void> {
  await click(all('.settings-tab').find((b) => b.textContent?.trim() === label)!)
}

async function choose(select: HTMLSelectElement, value: string): Promise<void> {
  select.value = value
  select.dispatchEvent(new Event('change'))
  await flushPromises()
}

async function typeInto(input: HTMLInputElement, value: string): Promise<void> {
  input.value = value
  input.dispatchEvent(new Event('input'))
  await flushPromises()
}

const optionsOf = (select: HTMLSelectElement) => [...select.options].map((o) => o.value)

describe('SettingsModal', () => {
  it('shows itself from its prop and asks to close from "×" and from the backdrop only', async () => {
    const modal = mountModal(false)
    expect(q('.settings-modal')).toBeNull()
    await modal.setProps({ open: true })
    expect(q('.settings-overlay')!.parentElement).toBe(document.body)
    expect(text('.settings-modal__title')).toBe('Settings')
    await click(q('.settings-modal'))
    expect(modal.emitted('close')).toBeUndefined()
    await click(q('.settings-modal__close'))
    await click(q('.settings-overlay'))
    expect(modal.emitted('close')).toHaveLength(2)
  })

  it('keeps the chosen tab and the revealed keys across closing and opening', async () => {
    const modal = mountModal()
    expect(all('.settings-tab').map((b) => b.textContent?.trim())).toEqual(['Models', 'Layout', 'General', 'Usage'])
    expect(text('.settings-tab--active')).toBe('Models')
    await click(all('.settings-key__toggle')[1]!)
    await openTab('Usage')
    expect(text('.settings-tab--active')).toBe('Usage')
    await modal.setProps({ open: false })
    await modal.setProps({ open: true })
    expect(text('.settings-tab--active')).toBe('Usage')
    await openTab('Models')
    expect(all<HTMLInputElement>('.settings-key__input').map((i) => i.type)).toEqual(['password', 'text', 'password'])
  })

  it('draws each key field hidden, without completion or spell checking, and rebuilds it on reveal', async () => {
    const settings = useSettingsStore()
    settings.anthropicKey = 'sk-ant-secret'
    mountModal()
    const fields = all<HTMLInputElement>('.settings-key__input')
    expect(fields.map((f) => [f.type, f.getAttribute('autocomplete'), f.getAttribute('spellcheck')])).toEqual([
      ['password', 'off', 'false'],
      ['password', 'off', 'false'],
      ['password', 'off', 'false'],
    ])
    expect(fields.map((f) => f.placeholder)).toEqual(['sk-ant-…', 'sk-…', 'AIza…'])
    expect(fields[0]!.value).toBe('sk-ant-secret')
    expect(
      all('.settings-row__label')
        .slice(0, 3)
        .map((l) => l.textContent),
    ).toEqual(['Claude', 'OpenAI', 'Google'])

    const toggle = all('.settings-key__toggle')[0]!
    expect(toggle.textContent?.trim()).toBe('show')
    await click(toggle)
    const shown = q<HTMLInputElement>('.settings-key__input--claude')!
    expect(shown).not.toBe(fields[0])
    expect([shown.type, shown.value, toggle.textContent?.trim()]).toEqual(['text', 'sk-ant-secret', 'hide'])
    await click(toggle)
    expect(q<HTMLInputElement>('.settings-key__input--claude')!.type).toBe('password')

    await typeInto(q<HTMLInputElement>('.settings-key__input--google')!, 'AIza-typed')
    expect(settings.googleKey).toBe('AIza-typed')
    expect(creds.entries.size).toBe(0)
  })

  it.each([
    ['Get Claude API key ↗', apiKeyPages.anthropic],
    ['Get OpenAI API key ↗', apiKeyPages.openai],
    ['Get Google API key ↗', apiKeyPages.google],
    ['lumeq.example', 'https://lumeq.example/'],
    ['feedback@lumeq.example', 'mailto:feedback@lumeq.example'],
  ])('the link "%s" opens %s through the system, not in the web view', async (label, url) => {
    mountModal()
    const link = all('a').find((a) => a.textContent?.trim() === label)!
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.dispatchEvent(event)
    await flushPromises()
    expect(event.defaultPrevented).toBe(true)
    expect(opened).toEqual([url])
  })

  it('falls back to a window of the web view when the host cannot open a link', async () => {
    host.on('opener:open_url', () => {
      throw 'not allowed'
    })
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    mountModal()
    await click(all('.settings-key__link')[0]!)
    expect(open).toHaveBeenCalledWith(apiKeyPages.anthropic, '_blank')
    open.mockRestore()
  })

  it.each<[ProviderId, string, string[]]>([
    ['claude', 'claudeChatModel', ['claude-haiku-4-5-20251001', 'claude-sonnet-5', 'claude-opus-5']],
    ['gpt', 'gptChatModel', ['gpt-4o-mini', 'gpt-4o', 'gpt-4.1-mini', 'gpt-4.1', 'o4-mini']],
    [
      'gemini',
      'geminiChatModel',
      ['gemini-2.0-flash', 'gemini-2.0-flash-thinking-exp', 'gemini-2.5-pro-preview-03-25'],
    ],
    [
      'ollama',
      'ollamaChatModel',
      ['qwen3:4b', 'qwen3:8b', 'qwen3:14b', 'qwen3:32b', 'llama3.2:3b', 'llama3.1:8b', 'mistral:7b'],
    ],
  ])('choosing the provider %s offers its chat models, bound to %s', async (provider, key, ids) => {
    const settings = useSettingsStore()
    const sessions = useSessionsStore()
    mountModal()
    const providerSelect = q<HTMLSelectElement>('#settings-provider')!
    expect([...providerSelect.options].map((o) => o.textContent?.trim())).toEqual([
      'Claude',
      'GPT-4o mini',
      'Gemini',
      'Ollama (local)',
    ])
    await choose(providerSelect, provider)
    expect(settings.defaultModel).toBe(provider)
    const models = q<HTMLSelectElement>('#settings-chat-model')!
    expect(optionsOf(models)).toEqual(ids)
    expect(models.value).toBe(settings[key as 'claudeChatModel'])
    await choose(models, ids[ids.length - 1]!)
    expect(settings[key as 'claudeChatModel']).toBe(ids[ids.length - 1])
    expect(sessions.activeModel).toBe('claude')
  })

  it('labels the chat and parser models as given', async () => {
    const settings = useSettingsStore()
    settings.defaultModel = 'gpt'
    settings.parserProvider = 'gemini'
    settings.parserModel = 'gemini-2.0-flash'
    mountModal()
    const labels = (id: string) => [...q<HTMLSelectElement>(id)!.options].map((o) => o.textContent?.trim())
    expect(labels('#settings-chat-model')).toEqual([
      'GPT-4o mini — fast',
      'GPT-4o',
      'GPT-4.1 mini',
      'GPT-4.1',
      'o4-mini — reasoning',
    ])
    expect(labels('#settings-parser-model')).toEqual([
      'Gemini 2.0 Flash — fast (recommended)',
      'Gemini 2.5 Pro — accurate',
    ])
  })

  it('offers no chat model for a provider value outside the list', async () => {
    useSettingsStore().defaultModel = 'mystery' as ProviderId
    mountModal()
    expect(q('#settings-chat-model')).toBeNull()
  })

  it.each<[ProviderId, string[]]>([
    ['claude', ['claude-haiku-4-5-20251001', 'claude-sonnet-5']],
    ['gpt', ['gpt-4o-mini', 'gpt-4o', 'gpt-4.1-mini']],
    ['gemini', ['gemini-2.0-flash', 'gemini-2.5-pro-preview-03-25']],
    ['ollama', ['qwen3:4b', 'qwen3:8b', 'qwen3:14b', 'llama3.2:3b', 'mistral:7b']],
  ])('the parser provider %s offers its parser models', async (provider, ids) => {
    mountModal()
    await choose(q<HTMLSelectElement>('#settings-parser-provider')!, provider)
    expect(optionsOf(q<HTMLSelectElement>('#settings-parser-model')!)).toEqual(ids)
  })

  it('keeps the stored parser model when the parser provider changes, showing no entry as chosen', async () => {
    const settings = useSettingsStore()
    mountModal()
    const model = q<HTMLSelectElement>('#settings-parser-model')!
    expect(model.value).toBe('claude-haiku-4-5-20251001')
    await choose(q<HTMLSelectElement>('#settings-parser-provider')!, 'ollama')
    expect(settings.parserProvider).toBe('ollama')
    expect(settings.parserModel).toBe('claude-haiku-4-5-20251001')
    expect(model.selectedIndex).toBe(-1)
    await choose(model, 'qwen3:8b')
    expect(settings.parserModel).toBe('qwen3:8b')
  })

  it.each([
    ['5000', 5000],
    ['1234567', 1234567],
    ['10', 10],
    ['', 100000],
  ])('the budget entry %j makes the setting %d, and only Save reaches the warning', async (entry, expected) => {
    const settings = useSettingsStore()
    const sessions = useSessionsStore()
    mountModal()
    const field = q<HTMLInputElement>('#settings-budget')!
    expect([field.type, field.min, field.max, field.step]).toEqual(['number', '1000', '2000000', '1000'])
    expect(text('.settings-hint')).toBe('warn at 80%')
    await typeInto(field, entry)
    expect(settings.tokenBudget).toBe(expected)
    expect(sessions.tokenBudget).toBe(100000)
    await click(q('.settings-modal__save'))
    expect(sessions.tokenBudget).toBe(expected)
    expect(stored().tokenBudget).toBe(expected)
  })

  it.each([
    ['forceTouch', 'Touch mode', 'force touch UI', false],
    ['syntacticDeep', 'Syntactic depth', 'deep (p, lists, blockquotes)', false],
    ['showButtonLabels', 'Button labels', 'show labels', true],
    ['showMedia', 'Media', 'show images & links in atom', false],
    ['previewDescription', 'Preview description', 'show description preview in collapsed atom', true],
  ] as const)('the layout switch %s ("%s") saves the whole record at once', async (key, label, switchText, initial) => {
    const settings = useSettingsStore()
    settings.tokenBudget = 4242
    mountModal()
    await openTab('Layout')
    const row = all('.settings-row').find((r) => r.querySelector('.settings-row__label')?.textContent === label)!
    expect(row.querySelector('.settings-switch__text')!.textContent).toBe(switchText)
    const box = row.querySelector<HTMLInputElement>('input[type=checkbox]')!
    expect(box.checked).toBe(initial)
    await click(box)
    expect(settings[key]).toBe(!initial)
    expect(stored()).toMatchObject({ [key]: !initial, tokenBudget: 4242 })
  })

  it('lays out the Layout tab in its sections and order', async () => {
    mountModal()
    await openTab('Layout')
    expect(all('.settings-section__title').map((t) => t.textContent)).toEqual(['Interface', 'Parser', 'Appearance'])
    expect(all('.settings-row__label').map((t) => t.textContent)).toEqual([
      'Touch mode',
      'Syntactic depth',
      'Button labels',
      'Media',
      'Preview description',
      'Theme',
    ])
  })

  it.each([
    [null, '☽ Dark', 'Switch to light mode', 'light'],
    ['dark', '☽ Dark', 'Switch to light mode', 'light'],
    ['Light', '☽ Dark', 'Switch to light mode', 'light'],
    ['light', '☀ Light', 'Switch to dark mode', 'dark'],
  ])(
    'with the stored theme %j the button reads %s and switches to %s at once',
    async (storedTheme, label, aria, next) => {
      if (storedTheme !== null) localStorage.setItem('lumeq-theme', storedTheme)
      mountModal()
      await openTab('Layout')
      const button = q('.settings-theme')!
      expect([button.textContent?.trim(), button.getAttribute('aria-label')]).toEqual([label, aria])
      await click(button)
      expect(document.documentElement.getAttribute('data-theme')).toBe(next)
      expect(localStorage.getItem('lumeq-theme')).toBe(next)
      expect(button.textContent?.trim()).toBe(next === 'light' ? '☀ Light' : '☽ Dark')
      expect(localStorage.getItem(settingsStorageKey)).toBeNull()
    },
  )

  it('writes the noise controls only with Save', async () => {
    const settings = useSettingsStore()
    mountModal()
    await openTab('General')
    expect(text('.settings-section__title')).toBe('Noise')
    const box = q<HTMLInputElement>('.settings-noise-default')!
    expect(box.checked).toBe(true)
    await click(box)
    const radios = all<HTMLInputElement>('input[name=accurateNoise]')
    expect(radios.map((r) => r.closest('label')!.textContent?.trim())).toEqual(['Fast', 'Accurate'])
    expect(radios.map((r) => r.checked)).toEqual([true, false])
    await click(radios[1]!)
    expect([settings.noiseDefault, settings.accurateNoise]).toEqual([false, true])
    expect(localStorage.getItem(settingsStorageKey)).toBeNull()
    expect(document.body.textContent).toContain('Accurate mode uses an AI model for contextual noise detection.')
    await click(q('.settings-modal__save'))
    expect(stored()).toMatchObject({ noiseDefault: false, accurateNoise: true })
  })

  it('shows the counters with locale grouping, and "Reset counter" zeroes both tables', async () => {
    const usage = useUsageStore()
    usage.addChatUsage(1234567, 2000)
    usage.addParserUsage(30, 4)
    localStorage.setItem(
      'lumeq_usage',
      JSON.stringify({ chatInput: 5, chatOutput: 0, parserInput: 0, parserOutput: 0 }),
    )
    mountModal()
    await openTab('Usage')
    const rows = () =>
      all('.settings-usage__row').map((r) => [...r.children].map((cell) => cell.textContent?.trim()).join(' '))
    expect(all('.settings-section__title').map((t) => t.textContent)).toEqual(['This session', 'All time'])
    expect(rows()).toEqual([
      `Chat ${formatCount(1234567)} in / ${formatCount(2000)} out`,
      'Parser 30 in / 4 out',
      `Total ${formatCount(1236601)} tokens`,
      `Chat ${formatCount(1234567)} in / ${formatCount(2000)} out`,
      'Parser 30 in / 4 out',
      `Total ${formatCount(1236601)} tokens`,
    ])
    expect(formatCount(1234567)).not.toBe('1234567')
    expect(text('.settings-hint')).toBe('Resets on app restart.')
    await click(all('.settings-reset')[0]!)
    expect(rows()).toEqual([
      'Chat 0 in / 0 out',
      'Parser 0 in / 0 out',
      'Total 0 tokens',
      'Chat 0 in / 0 out',
      'Parser 0 in / 0 out',
      'Total 0 tokens',
    ])
    expect(JSON.parse(localStorage.getItem('lumeq_usage')!)).toEqual({
      chatInput: 0,
      chatOutput: 0,
      parserInput: 0,
      parserOutput: 0,
    })
  })

  it('Save writes the record and the keys, removes a cleared key and shows "Saved" for 1,800 ms', async () => {
    vi.useFakeTimers()
    creds.entries.set('openaiKey', 'sk-old')
    const settings = useSettingsStore()
    settings.openaiKey = 'sk-old'
    const modal = mountModal()
    await typeInto(q<HTMLInputElement>('.settings-key__input--claude')!, 'sk-ant-new')
    await typeInto(q<HTMLInputElement>('.settings-key__input--gpt')!, '')
    await choose(q<HTMLSelectElement>('#settings-provider')!, 'ollama')
    expect(q('.settings-modal__saved')).toBeNull()

    await click(q('.settings-modal__save'))
    expect(creds.entries.get('anthropicKey')).toBe('sk-ant-new')
    expect(creds.entries.has('openaiKey')).toBe(false)
    expect(stored()).toMatchObject({ defaultModel: 'ollama' })
    expect(JSON.stringify(stored())).not.toContain('sk-ant-new')
    expect(useSessionsStore().activeModel).toBe('claude')
    expect(text('.settings-modal__saved')).toBe('Saved')
    expect(modal.emitted('close')).toBeUndefined()

    await vi.advanceTimersByTimeAsync(1000)
    await click(q('.settings-modal__save'))
    await vi.advanceTimersByTimeAsync(1799)
    expect(q('.settings-modal__saved')).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(q('.settings-modal__saved')).toBeNull()
  })

  it('says which key was not kept when the credential store refuses it, and keeps it in memory', async () => {
    const refusal = "Couldn't access platform secure storage: the keyring is locked"
    creds.failing.set('set_secret', refusal)
    const settings = useSettingsStore()
    mountModal()
    await typeInto(q<HTMLInputElement>('.settings-key__input--claude')!, 'sk-ant-kept')
    await click(q('.settings-modal__save'))
    expect(settings.anthropicKey).toBe('sk-ant-kept')
    expect(q('.settings-modal__saved')).toBeNull()
    expect(text('.settings-modal__unsaved')).toBe(
      `Claude key not saved: the desktop's Secret Service did not keep it (${refusal}). It is used until Lumeq closes.`,
    )
    expect(q('.settings-modal__unsaved')!.getAttribute('role')).toBe('alert')
    expect(creds.entries.size).toBe(0)
    expect(stored()).toMatchObject({ tokenBudget: settings.tokenBudget })

    // A Save the store takes replaces the notice by "Saved".
    creds.failing.clear()
    await click(q('.settings-modal__save'))
    expect(q('.settings-modal__unsaved')).toBeNull()
    expect(text('.settings-modal__saved')).toBe('Saved')
    expect(creds.entries.get('anthropicKey')).toBe('sk-ant-kept')
  })

  it('names every key the store did not take, written or cleared', async () => {
    creds.failing.set('set_secret', 'Platform secure storage failure: refused')
    creds.failing.set('delete_secret', "Couldn't access platform secure storage: no reply")
    creds.entries.set('openaiKey', 'sk-old')
    const settings = useSettingsStore()
    settings.anthropicKey = 'sk-ant'
    settings.googleKey = 'AIza'
    mountModal()
    await click(q('.settings-modal__save'))
    expect(text('.settings-modal__unsaved')).toBe(
      "Claude and Google keys not saved: the desktop's Secret Service did not keep them " +
        '(Platform secure storage failure: refused). They are used until Lumeq closes. ' +
        "OpenAI key not removed: the desktop's Secret Service still holds it " +
        "(Couldn't access platform secure storage: no reply).",
    )
    expect(creds.entries.get('openaiKey')).toBe('sk-old')
  })

  it('waits for the keyring before it says "Saved", with Save disabled meanwhile', async () => {
    const answer = deferred<null>()
    host.on('set_secret', () => answer.promise)
    useSettingsStore().anthropicKey = 'sk-ant'
    mountModal()
    await click(q('.settings-modal__save'))
    const save = q<HTMLButtonElement>('.settings-modal__save')!
    expect([save.textContent?.trim(), save.disabled]).toEqual(['Saving…', true])
    expect(q('.settings-modal__saved')).toBeNull()
    answer.resolve(null)
    await flushPromises()
    expect([save.textContent?.trim(), save.disabled]).toEqual(['Save', false])
    expect(text('.settings-modal__saved')).toBe('Saved')
  })

  it('shows the version, the maker and the contact in the footer', () => {
    mountModal()
    expect(text('.settings-modal__version')).toBe(`Lumeq v${appVersion} · lumeq.example`)
    expect(text('.settings-modal__feedback')).toBe('For feedback & suggestions: feedback@lumeq.example')
    expect(text('.settings-modal__save')).toBe('Save')
  })
})

describe('appVersion', () => {
  it('is the version of the compiled configuration', () => {
    const config = JSON.parse(readFileSync('app-config/app-config.json.in', 'utf8'))
    expect(appVersion).toBe(config.identity.version)
  })
})
