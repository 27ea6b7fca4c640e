// One fresh client per request, so a changed key or endpoint applies at once.

import Anthropic from '@anthropic-ai/sdk'
import OpenAI from 'openai'
import { GoogleGenerativeAI, type GenerativeModel } from '@google/generative-ai'
import { endpoints, ollamaPlaceholderKey, providerTimeoutMs } from './endpoints'

export const missingKeyMessages = {
  claude: 'No Anthropic API key configured. Add it in Settings.',
  gpt: 'No OpenAI API key configured. Add it in Settings.',
  gemini: 'No Google API key configured. Add it in Settings.',
} as const

export function requireKey(key: string, provider: keyof typeof missingKeyMessages): void {
  if (key === '') throw new Error(missingKeyMessages[provider])
}

export function anthropicClient(apiKey: string, timeout?: number): Anthropic {
  return new Anthropic({
    apiKey,
    baseURL: endpoints().anthropic,
    dangerouslyAllowBrowser: true,
    ...(timeout !== undefined ? { timeout } : {}),
  })
}

export function openaiClient(apiKey: string, timeout?: number): OpenAI {
  return new OpenAI({
    apiKey,
    baseURL: endpoints().openai,
    dangerouslyAllowBrowser: true,
    ...(timeout !== undefined ? { timeout } : {}),
  })
}

export function ollamaClient(): OpenAI {
  return new OpenAI({
    apiKey: ollamaPlaceholderKey,
    baseURL: endpoints().ollama,
    dangerouslyAllowBrowser: true,
    timeout: providerTimeoutMs,
  })
}

export function geminiModel(apiKey: string, model: string, systemInstruction: string): GenerativeModel {
  return new GoogleGenerativeAI(apiKey).getGenerativeModel(
    { model, systemInstruction },
    { baseUrl: endpoints().gemini },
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
