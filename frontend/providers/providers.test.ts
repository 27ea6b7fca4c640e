import Anthropic from '@anthropic-ai/sdk'
import OpenAI from 'openai'
import { GoogleGenerativeAIFetchError } from '@google/generative-ai'
import { describe, expect, it } from 'vitest'
import type { ChatMessage, ProviderId } from '../data/types'
import { useSettingsStore } from '../stores/settings'
import { useUsageStore } from '../stores/usage'
import {
  anthropicMessage,
  geminiResponse,
  openaiCompletion,
  textBlock,
  vendorError,
  type AiPeer,
} from '../testing/peers/ai-peer'
import { useProviderPeers } from '../testing/peers/provider-peers'
import { chatProviders, providerDisplayNames } from './chat'
import { betterParserModels, runParser } from './parser'

const peers = useProviderPeers()

const parserCounters = () => {
  const u = useUsageStore()
  return [u.sessionParserInput, u.sessionParserOutput, u.lifetimeParserInput, u.lifetimeParserOutput]
}
const chatCounters = () => {
  const u = useUsageStore()
  return [u.sessionChatInput, u.sessionChatOutput, u.lifetimeChatInput, u.lifetimeChatOutput]
}

const peerOf = (provider: ProviderId): AiPeer => (provider === 'ollama' ? peers.ollama : peers.cloud)

// GPT and Ollama: no token limit.
const openAiStyleParserBody = {
  model: 'm-1',
  temperature: 0,
  messages: [
    { role: 'system', content: 'SYS' },
    { role: 'user', content: 'USER TEXT' },
  ],
}

describe('runParser', () => {
  it.each([
    {
      provider: 'claude' as const,
      reply: anthropicMessage([textBlock('claude answer')], { input_tokens: 12, output_tokens: 5 }),
      path: '/v1/messages',
      auth: ['authorization', 'Bearer sk-ant-test'],
      body: {
        model: 'm-1',
        max_tokens: 4096,
        temperature: 0,
        system: 'SYS',
        messages: [{ role: 'user', content: 'USER TEXT' }],
      },
      text: 'claude answer',
    },
    {
      provider: 'gpt' as const,
      reply: openaiCompletion('gpt answer', { prompt_tokens: 12, completion_tokens: 5 }),
      path: '/v1/chat/completions',
      auth: ['authorization', 'Bearer sk-openai-test'],
      body: openAiStyleParserBody,
      text: 'gpt answer',
    },
    {
      provider: 'gemini' as const,
      reply: geminiResponse('gemini answer', { promptTokenCount: 12, candidatesTokenCount: 5 }),
      path: '/v1beta/models/m-1:generateContent',
      auth: ['x-goog-api-key', 'google-test'],
      body: {
        contents: [{ role: 'user', parts: [{ text: 'USER TEXT' }] }],
        systemInstruction: { role: 'system', parts: [{ text: 'SYS' }] },
        generationConfig: {},
        safetySettings: [],
      },
      text: 'gemini answer',
    },
    {
      provider: 'ollama' as const,
      reply: openaiCompletion('ollama answer', { prompt_tokens: 12, completion_tokens: 5 }),
      path: '/v1/chat/completions',
      auth: ['authorization', 'Bearer ollama'],
      body: openAiStyleParserBody,
      text: 'ollama answer',
    },
  ])('$provider: sends one request and counts its tokens once', async ({ provider, reply, path, auth, body, text }) => {
    const settings = useSettingsStore()
    settings.parserProvider = provider
    settings.parserModel = 'm-1'
    const peer = peerOf(provider)
    peer.reply(reply)
    await expect(runParser('USER TEXT', 'SYS')).resolves.toBe(text)
    expect(peer.requests).toHaveLength(1)
    const request = peer.requests[0]!
    expect(request.path).toBe(path)
    // For Ollama this is localhost:11434, the product's endpoint, whenever that port was free.
    expect(request.headers.host).toBe(new URL(peer.url).host)
    expect(request.headers[auth[0]!]).toBe(auth[1])
    // The local server is reached through the host, which sends no page origin; the vendors from the page.
    expect(request.headers.origin === undefined).toBe(provider === 'ollama')
    // Exactly these parameters: no token limit for the OpenAI-style adapters, no temperature for Gemini.
    expect(request.body).toEqual(body)
    expect(parserCounters()).toEqual([12, 5, 12, 5])
    expect(chatCounters()).toEqual([0, 0, 0, 0])
    expect(JSON.parse(localStorage.getItem('lumeq_usage') ?? '{}')).toMatchObject({ parserInput: 12, parserOutput: 5 })
  })

  it('uses an explicit model over the parserModel setting, and parserModel otherwise', async () => {
    const settings = useSettingsStore()
    settings.parserModel = 'setting-model'
    peers.cloud.reply(
      anthropicMessage([textBlock('a')]),
      anthropicMessage([textBlock('b')]),
      anthropicMessage([textBlock('c')]),
    )
    await runParser('x', 's', 'explicit-model')
    await runParser('x', 's', null)
    settings.parserModel = ''
    await runParser('x', 's').catch(() => undefined)
    expect(peers.cloud.requests.map((r) => (r.body as { model: string }).model)).toEqual([
      'explicit-model',
      'setting-model',
      '',
    ])
  })

  it.each([
    ['claude', 'anthropicKey', 'No Anthropic API key configured. Add it in Settings.'],
    ['gpt', 'openaiKey', 'No OpenAI API key configured. Add it in Settings.'],
    ['gemini', 'googleKey', 'No Google API key configured. Add it in Settings.'],
  ] as const)('%s without a key fails before any request', async (provider, key, message) => {
    const settings = useSettingsStore()
    settings.parserProvider = provider
    settings[key] = ''
    await expect(runParser('x', 's')).rejects.toThrow(message)
    expect(peers.cloud.requests).toHaveLength(0)
    expect(parserCounters()).toEqual([0, 0, 0, 0])
  })

  it('ollama needs no key at all', async () => {
    Object.assign(useSettingsStore(), { parserProvider: 'ollama', anthropicKey: '', openaiKey: '', googleKey: '' })
    peers.ollama.reply(openaiCompletion('local'))
    await expect(runParser('x', 's')).resolves.toBe('local')
    expect(peers.ollama.requests).toHaveLength(1)
  })

  it('rejects an unknown provider', async () => {
    ;(useSettingsStore() as { parserProvider: string }).parserProvider = 'mistral'
    await expect(runParser('x', 's')).rejects.toThrow('Unknown parser provider: mistral')
  })

  it.each([
    [
      'claude',
      'a first block that is not text',
      anthropicMessage([{ type: 'thinking', thinking: 'hm', signature: 's' }, textBlock('later')]),
      'Unexpected response type from Claude parser',
    ],
    ['claude', 'no block at all', anthropicMessage([]), 'Unexpected response type from Claude parser'],
    ['gpt', 'empty content', openaiCompletion(''), 'Empty response from GPT parser'],
    ['gpt', 'null content', openaiCompletion(null), 'Empty response from GPT parser'],
    [
      'gpt',
      'no choices',
      { body: { id: 'x', object: 'chat.completion', created: 1, model: 'm', choices: [] } },
      'Empty response from GPT parser',
    ],
    ['ollama', 'empty content', openaiCompletion(''), 'Empty response from Ollama parser'],
  ] as const)('%s: %s fails and counts nothing', async (provider, _, reply, message) => {
    useSettingsStore().parserProvider = provider
    peerOf(provider).reply(reply)
    await expect(runParser('x', 's')).rejects.toThrow(message)
    expect(parserCounters()).toEqual([0, 0, 0, 0])
  })

  it.each([
    ['gpt', openaiCompletion('no usage')],
    ['ollama', openaiCompletion('no usage')],
    ['gemini', geminiResponse('no usage')],
  ] as const)('%s without usage counts yields 0 and 0', async (provider, reply) => {
    useSettingsStore().parserProvider = provider
    peerOf(provider).reply(reply)
    await expect(runParser('x', 's')).resolves.toBe('no usage')
    expect(parserCounters()).toEqual([0, 0, 0, 0])
  })

  it.each([
    ['a number', 42, '42'],
    ['an object', { a: 1 }, '{"a":1}'],
    ['null', null, ''],
  ])('claude: a text block holding %s answers text', async (_, text, expected) => {
    peers.cloud.reply(anthropicMessage([{ type: 'text', text }]))
    await expect(runParser('x', 's')).resolves.toBe(expected)
  })

  it('returns an empty Gemini answer as an empty text', async () => {
    useSettingsStore().parserProvider = 'gemini'
    peers.cloud.reply(geminiResponse('', { promptTokenCount: 3, candidatesTokenCount: 0 }))
    await expect(runParser('x', 's')).resolves.toBe('')
    expect(parserCounters()).toEqual([3, 0, 3, 0])
  })

  it.each([
    ['claude', Anthropic.APIError],
    ['gpt', OpenAI.APIError],
    ['ollama', OpenAI.APIError],
    ['gemini', GoogleGenerativeAIFetchError],
  ] as const)('%s: a vendor error reaches the caller as the library raised it', async (provider, errorClass) => {
    useSettingsStore().parserProvider = provider
    peerOf(provider).reply(vendorError(401, 'invalid x-api-key'))
    const error = await runParser('x', 's').catch((e: unknown) => e)
    expect(error).toBeInstanceOf(errorClass)
    expect((error as Error).message).toContain('invalid x-api-key')
    expect(parserCounters()).toEqual([0, 0, 0, 0])
  })

  it('adds the counts of concurrent replies each once', async () => {
    peers.cloud.reply(
      anthropicMessage([textBlock('1')], { input_tokens: 1, output_tokens: 10 }),
      anthropicMessage([textBlock('2')], { input_tokens: 2, output_tokens: 20 }),
    )
    await Promise.all([runParser('a', 's'), runParser('b', 's')])
    expect(parserCounters()).toEqual([3, 30, 3, 30])
  })
})

describe('chat providers', () => {
  const conversation: ChatMessage[] = [
    { role: 'user', content: 'first question' },
    { role: 'assistant', content: 'first answer' },
    { role: 'user', content: 'second question' },
  ]

  it('are listed in order with their display names', () => {
    expect(Object.keys(chatProviders)).toEqual(['claude', 'gpt', 'gemini', 'ollama'])
    for (const [id, provider] of Object.entries(chatProviders)) expect(provider.name).toBe(id)
    expect(providerDisplayNames).toEqual({
      claude: 'Claude',
      gpt: 'GPT-4o mini',
      gemini: 'Gemini',
      ollama: 'Ollama (local)',
    })
    expect(betterParserModels).toEqual({ claude: 'claude-sonnet-5', gpt: 'gpt-4o', gemini: 'gemini-2.5-pro' })
  })

  it.each([
    {
      provider: 'claude' as const,
      reply: anthropicMessage(
        [textBlock('Part one, '), { type: 'tool_use', id: 't', name: 'n', input: {} }, textBlock('part two')],
        { input_tokens: 30, output_tokens: 9 },
      ),
      body: {
        model: 'claude-sonnet-5',
        max_tokens: 8192,
        system: 'CHAT SYS',
        messages: conversation,
      },
      text: 'Part one, part two',
    },
    {
      provider: 'gpt' as const,
      reply: openaiCompletion('gpt says', { prompt_tokens: 30, completion_tokens: 9 }),
      body: { model: 'gpt-4o-mini', messages: [{ role: 'system', content: 'CHAT SYS' }, ...conversation] },
      text: 'gpt says',
    },
    {
      provider: 'gemini' as const,
      reply: geminiResponse('gemini says', { promptTokenCount: 30, candidatesTokenCount: 9 }),
      body: {
        contents: [
          { role: 'user', parts: [{ text: 'first question' }] },
          { role: 'model', parts: [{ text: 'first answer' }] },
          { role: 'user', parts: [{ text: 'second question' }] },
        ],
        systemInstruction: { role: 'system', parts: [{ text: 'CHAT SYS' }] },
        generationConfig: {},
        safetySettings: [],
      },
      text: 'gemini says',
    },
    {
      provider: 'ollama' as const,
      reply: openaiCompletion('ollama says', { prompt_tokens: 30, completion_tokens: 9 }),
      body: { model: 'qwen3:4b', messages: [{ role: 'system', content: 'CHAT SYS' }, ...conversation] },
      text: 'ollama says',
    },
  ])(
    '$provider sends the whole conversation and reports usage without counting it',
    async ({ provider, reply, body, text }) => {
      const peer = peerOf(provider)
      peer.reply(reply)
      const answer = await chatProviders[provider].send(conversation, 'CHAT SYS')
      expect(answer).toEqual({ text, usage: { inputTokens: 30, outputTokens: 9 } })
      expect(peer.requests).toHaveLength(1)
      expect(peer.requests[0]!.body).toEqual(body)
      expect(chatCounters()).toEqual([0, 0, 0, 0])
      expect(parserCounters()).toEqual([0, 0, 0, 0])
    },
  )

  it('gemini sends a single message with an empty history', async () => {
    peers.cloud.reply(geminiResponse('hi'))
    await expect(chatProviders.gemini.send([{ role: 'user', content: 'only' }], 's')).resolves.toEqual({
      text: 'hi',
      usage: { inputTokens: 0, outputTokens: 0 },
    })
    expect((peers.cloud.requests[0]!.body as { contents: unknown[] }).contents).toEqual([
      { role: 'user', parts: [{ text: 'only' }] },
    ])
  })

  it.each([
    ['claude', 'anthropicKey', 'No Anthropic API key configured. Add it in Settings.'],
    ['gpt', 'openaiKey', 'No OpenAI API key configured. Add it in Settings.'],
    ['gemini', 'googleKey', 'No Google API key configured. Add it in Settings.'],
  ] as const)('%s without a key fails before any request', async (provider, key, message) => {
    useSettingsStore()[key] = ''
    await expect(chatProviders[provider].send(conversation, 's')).rejects.toThrow(message)
    expect(peers.cloud.requests).toHaveLength(0)
  })

  it.each([
    [
      'claude',
      anthropicMessage([{ type: 'tool_use', id: 't', name: 'n', input: {} }]),
      'Unexpected response from Claude: no text content block found.',
    ],
    ['gpt', openaiCompletion(''), 'Empty response from GPT'],
    ['ollama', openaiCompletion(null), 'Empty response from Ollama'],
  ] as const)('%s: an answer without text fails', async (provider, reply, message) => {
    peerOf(provider).reply(reply)
    await expect(chatProviders[provider].send(conversation, 's')).rejects.toThrow(message)
  })

  it('claude: text blocks that do not hold text are joined as text', async () => {
    peers.cloud.reply(anthropicMessage([{ type: 'text', text: { a: 1 } }, { type: 'text', text: 5 }, textBlock('!')]))
    await expect(chatProviders.claude.send(conversation, 's')).resolves.toMatchObject({ text: '{"a":1}5!' })
  })

  it('gemini refuses an empty conversation', async () => {
    await expect(chatProviders.gemini.send([], 's')).rejects.toThrow('No messages to send')
    expect(peers.cloud.requests).toHaveLength(0)
  })

  it('a chat vendor error passes through unchanged', async () => {
    peers.cloud.reply(vendorError(400, 'model: not found'))
    const error = await chatProviders.claude.send(conversation, 's').catch((e: unknown) => e)
    expect(error).toBeInstanceOf(Anthropic.APIError)
    expect((error as InstanceType<typeof Anthropic.APIError>).status).toBe(400)
    expect((error as Error).message).toContain('model: not found')
  })

  it('reads the key and model at each request', async () => {
    const settings = useSettingsStore()
    peers.cloud.reply(openaiCompletion('1'), openaiCompletion('2'))
    await chatProviders.gpt.send(conversation, 's')
    settings.openaiKey = 'sk-new'
    settings.gptChatModel = 'gpt-new'
    await chatProviders.gpt.send(conversation, 's')
    expect(peers.cloud.requests.map((r) => [r.headers.authorization, (r.body as { model: string }).model])).toEqual([
      ['Bearer sk-openai-test', 'gpt-4o-mini'],
      ['Bearer sk-new', 'gpt-new'],
    ])
  })
})
