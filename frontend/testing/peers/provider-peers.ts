// Test set-up shared by the provider, ingest and expander tests: one cloud
// peer for the three vendors, the Ollama peer on its real local port when
// that port is free, the host's HTTP client (which the local provider goes
// through), fresh stores and keys before every test.

import { createPinia, setActivePinia } from 'pinia'
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest'
import { ollamaBaseUrl, overrideEndpointsForTests } from '../../providers/endpoints'
import { useSettingsStore } from '../../stores/settings'
import { installHttpHost } from '../http-host'
import { startAiPeer, type AiPeer } from './ai-peer'

export interface ProviderPeers {
  cloud: AiPeer
  ollama: AiPeer
  /** True when the Ollama peer listens on the product's own endpoint. */
  ollamaOnRealPort: boolean
}

export const testKeys = { anthropicKey: 'sk-ant-test', openaiKey: 'sk-openai-test', googleKey: 'google-test' }

export function useProviderPeers(): ProviderPeers {
  const peers = {} as ProviderPeers
  beforeAll(async () => {
    peers.cloud = await startAiPeer()
    try {
      peers.ollama = await startAiPeer(Number(new URL(ollamaBaseUrl).port))
      peers.ollamaOnRealPort = true
    } catch {
      // The port is taken (a real Ollama, say): use a random one instead.
      peers.ollama = await startAiPeer()
      peers.ollamaOnRealPort = false
    }
    overrideEndpointsForTests({
      anthropic: peers.cloud.url,
      openai: `${peers.cloud.url}/v1`,
      gemini: peers.cloud.url,
      ...(peers.ollamaOnRealPort ? {} : { ollama: `${peers.ollama.url}/v1` }),
    })
  })
  afterAll(async () => {
    overrideEndpointsForTests({})
    await Promise.all([peers.cloud?.close(), peers.ollama?.close()])
  })
  let removeHttpHost = () => {}
  beforeEach(() => {
    removeHttpHost = installHttpHost()
    localStorage.clear()
    setActivePinia(createPinia())
    Object.assign(useSettingsStore(), testKeys)
    peers.cloud.reset()
    peers.ollama.reset()
  })
  afterEach(() => removeHttpHost())
  return peers
}
