// The chat face: a whole conversation with a system prompt, the answer with its
// token usage. Callers count the usage themselves.

import type { ChatMessage, ProviderId } from '../data/types'
import { answerText } from '../data/answer-text'
import { useSettingsStore } from '../stores/settings'
import { completionText, completionUsage, requireKey, withAnthropic, withGemini, withOpenAi } from './clients'
import type { ChatProvider, ChatReply } from './types'

export const providerDisplayNames: Readonly<Record<ProviderId, string>> = Object.freeze({
  claude: 'Claude',
  gpt: 'GPT-4o mini',
  gemini: 'Gemini',
  ollama: 'Ollama (local)',
})

export const claudeChatProvider: ChatProvider = {
  name: 'claude',
  async send(messages: ChatMessage[], systemPrompt: string): Promise<ChatReply> {
    const settings = useSettingsStore()
    requireKey(settings.anthropicKey, 'claude')
    const message = await withAnthropic(settings.anthropicKey, (client) =>
      client.messages.create({
        model: settings.claudeChatModel,
        max_tokens: 8192,
        system: systemPrompt,
        messages: messages.map(({ role, content }) => ({ role, content })),
      }),
    )
    const texts = (message.content ?? []).flatMap((block) => (block.type === 'text' ? [answerText(block.text)] : []))
    if (texts.length === 0) throw new Error('Unexpected response from Claude: no text content block found.')
    return {
      text: texts.join(''),
      usage: { inputTokens: message.usage?.input_tokens ?? 0, outputTokens: message.usage?.output_tokens ?? 0 },
    }
  },
}

async function sendOpenAiChat(
  target: { apiKey: string } | 'ollama',
  model: string,
  messages: ChatMessage[],
  systemPrompt: string,
  emptyMessage: string,
): Promise<ChatReply> {
  const completion = await withOpenAi(target, (client) =>
    client.chat.completions.create({
      model,
      messages: [
        { role: 'system', content: systemPrompt },
        ...messages.map(({ role, content }) => ({ role, content })),
      ],
    }),
  )
  const text = completionText(completion)
  if (text === null) throw new Error(emptyMessage)
  return { text, usage: completionUsage(completion) }
}

export const gptChatProvider: ChatProvider = {
  name: 'gpt',
  async send(messages: ChatMessage[], systemPrompt: string): Promise<ChatReply> {
    const settings = useSettingsStore()
    requireKey(settings.openaiKey, 'gpt')
    return sendOpenAiChat(
      { apiKey: settings.openaiKey },
      settings.gptChatModel,
      messages,
      systemPrompt,
      'Empty response from GPT',
    )
  },
}

export const geminiChatProvider: ChatProvider = {
  name: 'gemini',
  async send(messages: ChatMessage[], systemPrompt: string): Promise<ChatReply> {
    const settings = useSettingsStore()
    requireKey(settings.googleKey, 'gemini')
    const last = messages[messages.length - 1]
    if (!last) throw new Error('No messages to send')
    const history = messages.slice(0, -1).map((m) => ({
      role: m.role === 'assistant' ? 'model' : 'user',
      parts: [{ text: m.content }],
    }))
    const result = await withGemini(settings.googleKey, settings.geminiChatModel, systemPrompt, (model, options) =>
      model.startChat({ history }).sendMessage(last.content, options),
    )
    const usage = result.response.usageMetadata
    return {
      text: result.response.text(),
      usage: { inputTokens: usage?.promptTokenCount ?? 0, outputTokens: usage?.candidatesTokenCount ?? 0 },
    }
  },
}

export const ollamaChatProvider: ChatProvider = {
  name: 'ollama',
  async send(messages: ChatMessage[], systemPrompt: string): Promise<ChatReply> {
    const settings = useSettingsStore()
    return sendOpenAiChat('ollama', settings.ollamaChatModel, messages, systemPrompt, 'Empty response from Ollama')
  },
}

export const chatProviders: Readonly<Record<ProviderId, ChatProvider>> = Object.freeze({
  claude: claudeChatProvider,
  gpt: gptChatProvider,
  gemini: geminiChatProvider,
  ollama: ollamaChatProvider,
})
