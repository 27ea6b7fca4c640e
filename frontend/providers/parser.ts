// The parser face: one system prompt and one user message per request, the
// answer's text returned and its tokens counted as parser usage.

import type Anthropic from '@anthropic-ai/sdk'
import type { ProviderId } from '../data/types'
import { answerText } from '../data/answer-text'
import { useSettingsStore } from '../stores/settings'
import { useUsageStore } from '../stores/usage'
import { completionText, completionUsage, requireKey, withAnthropic, withGemini, withOpenAi } from './clients'
import type { ParserReply } from './types'

/** Stronger models for a second first-level attempt; Ollama has none. */
export const betterParserModels: Readonly<Partial<Record<ProviderId, string>>> = Object.freeze({
  claude: 'claude-sonnet-5',
  gpt: 'gpt-4o',
  gemini: 'gemini-2.5-pro',
})

export async function parseWithClaude(
  userText: string,
  systemPrompt: string,
  model: string,
  apiKey: string,
): Promise<ParserReply> {
  // The library's request type no longer lists `temperature`; the API still takes it.
  const params: Anthropic.MessageCreateParamsNonStreaming & { temperature: number } = {
    model,
    max_tokens: 4096,
    temperature: 0,
    system: systemPrompt,
    messages: [{ role: 'user', content: userText }],
  }
  const message = await withAnthropic(apiKey, (client) => client.messages.create(params))
  const first = message.content?.[0]
  if (!first || first.type !== 'text') throw new Error('Unexpected response type from Claude parser')
  return {
    text: answerText(first.text),
    // A malformed answer without counts must not turn the stored counters into NaN.
    inputTokens: message.usage?.input_tokens ?? 0,
    outputTokens: message.usage?.output_tokens ?? 0,
  }
}

async function parseWithOpenAiClient(
  target: { apiKey: string } | 'ollama',
  userText: string,
  systemPrompt: string,
  model: string,
  emptyMessage: string,
): Promise<ParserReply> {
  const completion = await withOpenAi(target, (client) =>
    client.chat.completions.create({
      model,
      temperature: 0,
      messages: [
        { role: 'system', content: systemPrompt },
        { role: 'user', content: userText },
      ],
    }),
  )
  const text = completionText(completion)
  if (text === null) throw new Error(emptyMessage)
  return { text, ...completionUsage(completion) }
}

export async function parseWithGpt(
  userText: string,
  systemPrompt: string,
  model: string,
  apiKey: string,
): Promise<ParserReply> {
  return parseWithOpenAiClient({ apiKey }, userText, systemPrompt, model, 'Empty response from GPT parser')
}

export async function parseWithOllama(userText: string, systemPrompt: string, model: string): Promise<ParserReply> {
  return parseWithOpenAiClient('ollama', userText, systemPrompt, model, 'Empty response from Ollama parser')
}

export async function parseWithGemini(
  userText: string,
  systemPrompt: string,
  model: string,
  apiKey: string,
): Promise<ParserReply> {
  const result = await withGemini(apiKey, model, systemPrompt, (generative, options) =>
    generative.generateContent(userText, options),
  )
  const usage = result.response.usageMetadata
  return {
    text: result.response.text(),
    inputTokens: usage?.promptTokenCount ?? 0,
    outputTokens: usage?.candidatesTokenCount ?? 0,
  }
}

/** The one road of every parsing request; failures reach the caller unchanged. */
export async function runParser(userText: string, systemPrompt: string, model?: string | null): Promise<string> {
  const settings = useSettingsStore()
  const provider: string = settings.parserProvider
  const modelId = model ?? settings.parserModel
  let reply: ParserReply
  switch (provider) {
    case 'claude':
      requireKey(settings.anthropicKey, 'claude')
      reply = await parseWithClaude(userText, systemPrompt, modelId, settings.anthropicKey)
      break
    case 'gpt':
      requireKey(settings.openaiKey, 'gpt')
      reply = await parseWithGpt(userText, systemPrompt, modelId, settings.openaiKey)
      break
    case 'gemini':
      requireKey(settings.googleKey, 'gemini')
      reply = await parseWithGemini(userText, systemPrompt, modelId, settings.googleKey)
      break
    case 'ollama':
      reply = await parseWithOllama(userText, systemPrompt, modelId)
      break
    default:
      throw new Error(`Unknown parser provider: ${provider}`)
  }
  useUsageStore().addParserUsage(reply.inputTokens, reply.outputTokens)
  return reply.text
}
