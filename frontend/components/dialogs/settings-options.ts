// The fixed choices of the settings dialog.
import { apiKeyPages } from '../../host/app-info'
import type { ProviderId, SecretKeyName, Settings } from '../../data/types'
import type { KeyStoreFailure } from '../../stores/settings'

/** How long "Saved" stays after a Save. */
export const savedNoticeMs = 1800

export type SettingsTabId = 'models' | 'layout' | 'general' | 'usage'

export interface SettingsTab {
  id: SettingsTabId
  label: string
}

export const settingsTabs: readonly SettingsTab[] = Object.freeze([
  { id: 'models', label: 'Models' },
  { id: 'layout', label: 'Layout' },
  { id: 'general', label: 'General' },
  { id: 'usage', label: 'Usage' },
])

export interface ModelOption {
  /** The model id sent to the provider. */
  id: string
  label: string
}

export const providerChoices: readonly ProviderId[] = Object.freeze(['claude', 'gpt', 'gemini', 'ollama'])

export const chatModelOptions: Readonly<Record<ProviderId, readonly ModelOption[]>> = Object.freeze({
  claude: [
    { id: 'claude-haiku-4-5-20251001', label: 'Haiku 4.5 — fast' },
    { id: 'claude-sonnet-5', label: 'Sonnet 5 — latest' },
    { id: 'claude-opus-5', label: 'Opus 5 — powerful' },
  ],
  gpt: [
    { id: 'gpt-4o-mini', label: 'GPT-4o mini — fast' },
    { id: 'gpt-4o', label: 'GPT-4o' },
    { id: 'gpt-4.1-mini', label: 'GPT-4.1 mini' },
    { id: 'gpt-4.1', label: 'GPT-4.1' },
    { id: 'o4-mini', label: 'o4-mini — reasoning' },
  ],
  gemini: [
    { id: 'gemini-2.0-flash', label: 'Gemini 2.0 Flash — fast' },
    { id: 'gemini-2.0-flash-thinking-exp', label: 'Gemini 2.0 Flash Thinking' },
    { id: 'gemini-2.5-pro-preview-03-25', label: 'Gemini 2.5 Pro — powerful' },
  ],
  ollama: [
    { id: 'qwen3:4b', label: 'Qwen3 4B — recommended' },
    { id: 'qwen3:8b', label: 'Qwen3 8B' },
    { id: 'qwen3:14b', label: 'Qwen3 14B' },
    { id: 'qwen3:32b', label: 'Qwen3 32B' },
    { id: 'llama3.2:3b', label: 'Llama 3.2 3B — fast' },
    { id: 'llama3.1:8b', label: 'Llama 3.1 8B' },
    { id: 'mistral:7b', label: 'Mistral 7B' },
  ],
})

export const parserModelOptions: Readonly<Record<ProviderId, readonly ModelOption[]>> = Object.freeze({
  claude: [
    { id: 'claude-haiku-4-5-20251001', label: 'Haiku 4.5 — fast (recommended)' },
    { id: 'claude-sonnet-5', label: 'Sonnet 5 — accurate' },
  ],
  gpt: [
    { id: 'gpt-4o-mini', label: 'GPT-4o mini — fast (recommended)' },
    { id: 'gpt-4o', label: 'GPT-4o' },
    { id: 'gpt-4.1-mini', label: 'GPT-4.1 mini' },
  ],
  gemini: [
    { id: 'gemini-2.0-flash', label: 'Gemini 2.0 Flash — fast (recommended)' },
    { id: 'gemini-2.5-pro-preview-03-25', label: 'Gemini 2.5 Pro — accurate' },
  ],
  ollama: [
    { id: 'qwen3:4b', label: 'Qwen3 4B — fast (recommended)' },
    { id: 'qwen3:8b', label: 'Qwen3 8B' },
    { id: 'qwen3:14b', label: 'Qwen3 14B' },
    { id: 'llama3.2:3b', label: 'Llama 3.2 3B — fast' },
    { id: 'mistral:7b', label: 'Mistral 7B' },
  ],
})

/** The chat model setting of each provider. */
export const chatModelSettings = Object.freeze({
  claude: 'claudeChatModel',
  gpt: 'gptChatModel',
  gemini: 'geminiChatModel',
  ollama: 'ollamaChatModel',
} as const satisfies Record<ProviderId, keyof Settings>)

export type RevealFlag = 'claude' | 'gpt' | 'google'

export interface KeyRow {
  label: string
  field: SecretKeyName
  reveal: RevealFlag
  /** The beginning every key of the vendor has. */
  placeholder: string
  linkText: string
  linkUrl: string
}

export const keyRows: readonly KeyRow[] = Object.freeze([
  {
    label: 'Claude',
    field: 'anthropicKey',
    reveal: 'claude',
    placeholder: 'sk-ant-…',
    linkText: 'Get Claude API key ↗',
    linkUrl: apiKeyPages.anthropic,
  },
  {
    label: 'OpenAI',
    field: 'openaiKey',
    reveal: 'gpt',
    placeholder: 'sk-…',
    linkText: 'Get OpenAI API key ↗',
    linkUrl: apiKeyPages.openai,
  },
  {
    label: 'Google',
    field: 'googleKey',
    reveal: 'google',
    placeholder: 'AIza…',
    linkText: 'Get Google API key ↗',
    linkUrl: apiKeyPages.google,
  },
])

/** The switches of the "Layout" tab, in their sections; each saves the settings when it changes. */
export type LayoutSwitchKey = 'forceTouch' | 'syntacticDeep' | 'showButtonLabels' | 'showMedia' | 'previewDescription'

export const layoutSections: readonly {
  title: string
  rows: readonly { label: string; key: LayoutSwitchKey; text: string }[]
}[] = Object.freeze([
  { title: 'Interface', rows: [{ label: 'Touch mode', key: 'forceTouch', text: 'force touch UI' }] },
  { title: 'Parser', rows: [{ label: 'Syntactic depth', key: 'syntacticDeep', text: 'deep (p, lists, blockquotes)' }] },
  {
    title: 'Appearance',
    rows: [
      { label: 'Button labels', key: 'showButtonLabels', text: 'show labels' },
      { label: 'Media', key: 'showMedia', text: 'show images & links in atom' },
      { label: 'Preview description', key: 'previewDescription', text: 'show description preview in collapsed atom' },
    ],
  },
])

/** The list "A", "A and B", "A, B and C". */
function listed(items: readonly string[]): string {
  return items.length < 2 ? (items[0] ?? '') : `${items.slice(0, -1).join(', ')} and ${items.at(-1)}`
}

/**
 * What Settings says in place of "Saved" when the credential store did not take
 * some keys: which ones, that the desktop's Secret Service did not keep them (or
 * still holds a key that was cleared), and its reasons. Empty when all were taken.
 */
export function keysNotKeptText(failures: readonly KeyStoreFailure[]): string {
  const sentences: string[] = []
  for (const action of ['write', 'delete'] as const) {
    const these = failures.filter((f) => f.action === action)
    if (these.length === 0) continue
    const labels = listed(keyRows.filter((row) => these.some((f) => f.name === row.field)).map((row) => row.label))
    const reasons = [...new Set(these.map((f) => f.reason))].join('; ')
    const one = these.length === 1
    sentences.push(
      action === 'write'
        ? `${labels} ${one ? 'key' : 'keys'} not saved: the desktop's Secret Service did not keep ${one ? 'it' : 'them'} ` +
            `(${reasons}). ${one ? 'It is' : 'They are'} used until Lumeq closes.`
        : `${labels} ${one ? 'key' : 'keys'} not removed: the desktop's Secret Service still holds ${one ? 'it' : 'them'} ` +
            `(${reasons}).`,
    )
  }
  return sentences.join(' ')
}
