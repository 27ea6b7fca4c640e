import { defineStore } from 'pinia'
import { ref, type Ref } from 'vue'
import { deleteSecret, getSecret, setSecret } from '../data/secrets'
import type { SecretKeyName, Settings } from '../data/types'

export const settingsStorageKey = 'lumeq_settings'

export const defaultSettings: Readonly<Settings> = Object.freeze({
  defaultModel: 'claude',
  tokenBudget: 100000,
  noiseDefault: true,
  accurateNoise: false,
  parserProvider: 'claude',
  parserModel: 'claude-haiku-4-5-20251001',
  parserMode: 'manual',
  claudeChatModel: 'claude-sonnet-5',
  gptChatModel: 'gpt-4o-mini',
  geminiChatModel: 'gemini-2.0-flash',
  ollamaChatModel: 'qwen3:4b',
  forceTouch: false,
  showButtonLabels: true,
  syntacticDeep: false,
  showMedia: false,
  previewDescription: true,
})

const settingsKeys = Object.keys(defaultSettings) as (keyof Settings)[]

/** Retired Anthropic chat model ids and what replaces them. */
export const claudeModelMigrations: Readonly<Record<string, string>> = Object.freeze({
  'claude-sonnet-4-20250514': 'claude-sonnet-5',
  'claude-sonnet-4-6': 'claude-sonnet-5',
  'claude-opus-4-6': 'claude-opus-5',
})

/** A key the credential store did not take on a save: not written, or not removed. */
export interface KeyStoreFailure {
  name: SecretKeyName
  action: 'write' | 'delete'
  /** The host's rejection text. */
  reason: string
}

export const secretKeyNames: readonly SecretKeyName[] = Object.freeze(['anthropicKey', 'openaiKey', 'googleKey'])

/**
 * Stored settings laid over the defaults. Unknown stored fields ride along (and
 * are written back by a model migration); anything unreadable gives the defaults.
 */
export function loadSettings(): Settings {
  try {
    const text = localStorage.getItem(settingsStorageKey)
    if (!text) return { ...defaultSettings }
    const merged = { ...defaultSettings, ...JSON.parse(text) } as Settings
    const model: unknown = merged.claudeChatModel
    if (typeof model === 'string' && Object.hasOwn(claudeModelMigrations, model)) {
      merged.claudeChatModel = claudeModelMigrations[model]!
      localStorage.setItem(settingsStorageKey, JSON.stringify(merged))
    }
    return merged
  } catch {
    return { ...defaultSettings }
  }
}

/** What an older version kept inside the stored settings under the key's name. */
function legacyKeyValue(name: SecretKeyName): string {
  try {
    const stored: unknown = JSON.parse(localStorage.getItem(settingsStorageKey) ?? '')
    const value = stored && typeof stored === 'object' ? (stored as Record<string, unknown>)[name] : undefined
    return typeof value === 'string' ? value : ''
  } catch {
    return ''
  }
}

export const useSettingsStore = defineStore('settings', () => {
  const anthropicKey = ref('')
  const openaiKey = ref('')
  const googleKey = ref('')
  const keyRefs: Record<SecretKeyName, Ref<string>> = { anthropicKey, openaiKey, googleKey }

  const initial = loadSettings()
  // One reactive value per setting, in the order they are stored.
  const values = {
    defaultModel: ref(initial.defaultModel),
    tokenBudget: ref(initial.tokenBudget),
    noiseDefault: ref(initial.noiseDefault),
    accurateNoise: ref(initial.accurateNoise),
    parserProvider: ref(initial.parserProvider),
    parserModel: ref(initial.parserModel),
    parserMode: ref(initial.parserMode),
    claudeChatModel: ref(initial.claudeChatModel),
    gptChatModel: ref(initial.gptChatModel),
    geminiChatModel: ref(initial.geminiChatModel),
    ollamaChatModel: ref(initial.ollamaChatModel),
    forceTouch: ref(initial.forceTouch),
    showButtonLabels: ref(initial.showButtonLabels),
    syntacticDeep: ref(initial.syntacticDeep),
    showMedia: ref(initial.showMedia),
    previewDescription: ref(initial.previewDescription),
  } satisfies { [K in keyof Settings]: Ref<Settings[K]> }

  /** Writes exactly the sixteen settings; legacy and unknown fields leave storage. */
  function save(): void {
    const out: Record<string, unknown> = {}
    for (const key of settingsKeys) out[key] = values[key].value
    localStorage.setItem(settingsStorageKey, JSON.stringify(out))
  }

  // Keys whose stored value could not be read at start (a keyring left locked, no
  // secret service): their empty field says nothing about what is stored.
  const unreadKeys = new Set<SecretKeyName>()

  /** Reads the API keys from the credential store, moving keys kept by older versions into it. */
  async function loadKeys(): Promise<void> {
    // The three are asked for together: each answer is a round trip to the host.
    const moved = await Promise.all(
      secretKeyNames.map(async (name) => {
        const legacy = legacyKeyValue(name)
        let stored: string
        try {
          stored = (await getSecret(name)) ?? ''
        } catch {
          unreadKeys.add(name)
          keyRefs[name].value = legacy
          return false
        }
        let value = stored
        let fromLegacy = false
        if (stored === '' && legacy !== '') {
          try {
            await setSecret(name, legacy)
            fromLegacy = true
          } catch {
            // kept in memory for this run; the legacy field stays for the next start
          }
          value = legacy
        }
        keyRefs[name].value = value
        return fromLegacy
      }),
    )
    if (moved.includes(true)) save()
  }

  /**
   * Stores the non-empty keys and removes the emptied ones; a key that could not be
   * read at start is never removed for its empty field. Answers the keys the
   * credential store did not take, with its reasons.
   */
  async function saveKeys(): Promise<KeyStoreFailure[]> {
    const results = await Promise.all(
      secretKeyNames.map(async (name): Promise<KeyStoreFailure | null> => {
        const value = keyRefs[name].value
        if (value === '' && unreadKeys.has(name)) return null
        const action = value !== '' ? 'write' : 'delete'
        try {
          await (action === 'write' ? setSecret(name, value) : deleteSecret(name))
        } catch (error) {
          return { name, action, reason: error instanceof Error ? error.message : String(error) }
        }
        unreadKeys.delete(name)
        return null
      }),
    )
    return results.filter((r): r is KeyStoreFailure => r !== null)
  }

  return { anthropicKey, openaiKey, googleKey, ...values, save, loadKeys, saveKeys }
})
