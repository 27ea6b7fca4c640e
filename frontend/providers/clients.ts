// One fresh client per request, so a changed key or endpoint applies at once.
// The client libraries are loaded by the first request that needs them: they
// are most of the page's code, and the page's start-up has no use for them.
//
// Every call is one request with one time limit: the libraries' own retries
// are off, since a failed request is never repeated (and a repeated cloud
// request may be billed twice).

import type Anthropic from '@anthropic-ai/sdk'
import type OpenAI from 'openai'
import type { GenerativeModel } from '@google/generative-ai'
import { fetchThroughHost } from '../host/http'
import { endpoints, libraryTimeoutMs, ollamaPlaceholderKey, providerTimeoutMs, timeLimit } from './endpoints'

export const missingKeyMessages = {
  claude: 'No Anthropic API key configured. Add it in Settings.',
  gpt: 'No OpenAI API key configured. Add it in Settings.',
  gemini: 'No Google API key configured. Add it in Settings.',
} as const

export function requireKey(key: string, provider: keyof typeof missingKeyMessages): void {
  if (key === '') throw new Error(missingKeyMessages[provider])
}

export async function anthropicClient(apiKey: string, timeout = libraryTimeoutMs): Promise<Anthropic> {
  const { default: AnthropicClient } = await import('@anthropic-ai/sdk')
  return new AnthropicClient({
    apiKey,
    baseURL: endpoints().anthropic,
    dangerouslyAllowBrowser: true,
    timeout: timeLimit(timeout),
    maxRetries: 0,
  })
}

export async function openaiClient(apiKey: string, timeout = libraryTimeoutMs): Promise<OpenAI> {
  const { default: OpenAIClient } = await import('openai')
  return new OpenAIClient({
    apiKey,
    baseURL: endpoints().openai,
    dangerouslyAllowBrowser: true,
    timeout: timeLimit(timeout),
    maxRetries: 0,
  })
}

/**
 * The local server admits only requests without an origin or from its own
 * allow-list, which the page's origin is not on: its requests go through the
 * host's HTTP client.
 */
export async function ollamaClient(): Promise<OpenAI> {
  const { default: OpenAIClient } = await import('openai')
  return new OpenAIClient({
    apiKey: ollamaPlaceholderKey,
    baseURL: endpoints().ollama,
    dangerouslyAllowBrowser: true,
    timeout: timeLimit(providerTimeoutMs),
    maxRetries: 0,
    fetch: fetchThroughHost,
  })
}

export async function geminiModel(apiKey: string, model: string, systemInstruction: string): Promise<GenerativeModel> {
  const { GoogleGenerativeAI } = await import('@google/generative-ai')
  // This library does not retry; without a time limit of its own it would wait forever.
  return new GoogleGenerativeAI(apiKey).getGenerativeModel(
    { model, systemInstruction },
    { baseUrl: endpoints().gemini, timeout: timeLimit(libraryTimeoutMs) },
  )
}

/** The first choice's text of a chat completion, or null when it is missing or empty. */
export function completionText(completion: OpenAI.Chat.Completions.ChatCompletion): string | null {
  const content = completion.choices?.[0]?.message?.content
  return typeof content === 'string' && content !== '' ? content : null
}

export function completionUsage(completion: OpenAI.Chat.Completions.ChatCompletion): {
  inputTokens: number
  outputTokens: number
} {
  return {
    inputTokens: completion.usage?.prompt_tokens ?? 0,
    outputTokens: completion.usage?.completion_tokens ?? 0,
  }
}
