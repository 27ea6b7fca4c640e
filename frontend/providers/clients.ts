// One fresh client per request, so a changed key or endpoint applies at once.
// The client libraries are loaded by the first request that needs them: they
// are most of the page's code, and the page's start-up has no use for them.
//
// Every call is one request with one time limit, from the first byte sent to
// the last byte of the answer: the libraries' own retries are off, since a
// failed request is never repeated (and a repeated cloud request may be billed
// twice).

import type Anthropic from '@anthropic-ai/sdk'
import type OpenAI from 'openai'
import type { GenerativeModel, SingleRequestOptions } from '@google/generative-ai'
import { fetchThroughHost } from '../host/http'
import { answerSizeLimit, endpoints, ollamaPlaceholderKey, timeLimit } from './endpoints'
import type { ProviderId } from '../data/types'

export const missingKeyMessages = {
  claude: 'No Anthropic API key configured. Add it in Settings.',
  gpt: 'No OpenAI API key configured. Add it in Settings.',
  gemini: 'No Google API key configured. Add it in Settings.',
} as const

export function requireKey(key: string, provider: keyof typeof missingKeyMessages): void {
  if (key === '') throw new Error(missingKeyMessages[provider])
}

/** The refusal of an answer beyond `answerSizeLimit`. */
export class AnswerTooLargeError extends Error {
  constructor() {
    super(`The answer is larger than ${answerSizeLimit / (1024 * 1024)} MiB and was refused.`)
    this.name = 'AnswerTooLargeError'
  }
}

function wholeResponse(response: Response, parts: Uint8Array[], size: number): Response {
  const whole = new Uint8Array(size)
  let at = 0
  for (const part of parts) {
    whole.set(part, at)
    at += part.byteLength
  }
  return new Response(response.status === 204 || response.status === 304 ? null : whole, {
    status: response.status,
    statusText: response.statusText,
    headers: response.headers,
  })
}

/**
 * A `fetch` for a client library that resolves only once the whole answer has
 * arrived (at most `answerSizeLimit` bytes), so that the library's own timer,
 * which stops when its fetch resolves, covers the call to its last byte, and
 * reaching it ends the call with the library's own time-out error. A failure
 * while the body is read would reach the library as a connection failure; it
 * is kept so that `run` can give it to the caller as it was.
 */
function wholeAnswers(base: typeof fetch) {
  let bodyFailure: { reason: unknown } | null = null
  const wholeFetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    // A signal of its own, to end the request when the answer is refused.
    const own = new AbortController()
    const { signal } = init
    const forward = () => own.abort(signal?.reason)
    if (signal?.aborted) forward()
    signal?.addEventListener('abort', forward, { once: true })
    try {
      const response = await base(input, { ...init, signal: own.signal })
      if (response.body === null) return response
      const reader = response.body.getReader()
      const parts: Uint8Array[] = []
      let size = 0
      try {
        for (;;) {
          const { done, value } = await reader.read()
          if (done) break
          size += value.byteLength
          if (size > answerSizeLimit) {
            own.abort()
            throw new AnswerTooLargeError()
          }
          parts.push(value)
        }
      } catch (e) {
        // An abort is the library's own (its time limit), which it reports itself
        // once it sees the signal's reason, whatever the engine made of the read.
        if (signal?.aborted) throw signal.reason
        bodyFailure = { reason: e }
        throw e
      }
      return wholeResponse(response, parts, size)
    } finally {
      signal?.removeEventListener('abort', forward)
    }
  }
  return {
    fetch: wholeFetch,
    async run<T>(call: () => Promise<T>): Promise<T> {
      try {
        return await call()
      } catch (e) {
        throw bodyFailure ? bodyFailure.reason : e
      }
    },
  }
}

/**
 * Reads the provider's client library ahead of its first request: evaluating
 * one holds the page's thread for a few hundred ms, which a first answer would
 * otherwise pay.
 */
export function preloadClientLibrary(provider: ProviderId): Promise<unknown> {
  if (provider === 'claude') return import('@anthropic-ai/sdk')
  if (provider === 'gemini') return import('@google/generative-ai')
  return import('openai')
}

/** One request with a fresh Anthropic client. */
export async function withAnthropic<T>(apiKey: string, use: (client: Anthropic) => Promise<T>): Promise<T> {
  const { default: AnthropicClient } = await import('@anthropic-ai/sdk')
  const answers = wholeAnswers((input, init) => fetch(input, init))
  const client = new AnthropicClient({
    apiKey,
    baseURL: endpoints().anthropic,
    dangerouslyAllowBrowser: true,
    timeout: timeLimit(),
    maxRetries: 0,
    fetch: answers.fetch,
  })
  return answers.run(() => use(client))
}

/**
 * One request with a fresh OpenAI client, for GPT or for the local server.
 * The local server admits only requests without an origin or from its own
 * allow-list, which the page's origin is not on: its requests go through the
 * host's HTTP client.
 */
export async function withOpenAi<T>(
  target: { apiKey: string } | 'ollama',
  use: (client: OpenAI) => Promise<T>,
): Promise<T> {
  const { default: OpenAIClient } = await import('openai')
  const local = target === 'ollama'
  const answers = wholeAnswers(local ? fetchThroughHost : (input, init) => fetch(input, init))
  const client = new OpenAIClient({
    apiKey: local ? ollamaPlaceholderKey : target.apiKey,
    baseURL: local ? endpoints().ollama : endpoints().openai,
    dangerouslyAllowBrowser: true,
    timeout: timeLimit(),
    maxRetries: 0,
    fetch: answers.fetch,
  })
  return answers.run(() => use(client))
}

/**
 * One request with a fresh Gemini model. This library takes no `fetch`, and
 * an abort while the answer is read reaches the caller in whatever form the
 * engine gives it; the limit is kept here, and reaching it ends the call with
 * the library's own abort error.
 */
export async function withGemini<T>(
  apiKey: string,
  model: string,
  systemInstruction: string,
  use: (model: GenerativeModel, options: SingleRequestOptions) => Promise<T>,
): Promise<T> {
  const { GoogleGenerativeAI, GoogleGenerativeAIAbortError } = await import('@google/generative-ai')
  // This library does not retry.
  const generative = new GoogleGenerativeAI(apiKey).getGenerativeModel(
    { model, systemInstruction },
    { baseUrl: endpoints().gemini },
  )
  const limit = new AbortController()
  const timer = setTimeout(() => limit.abort(), timeLimit())
  try {
    return await use(generative, { signal: limit.signal })
  } catch (e) {
    if (!limit.signal.aborted || e instanceof GoogleGenerativeAIAbortError) throw e
    const url = `${endpoints().gemini}/v1beta/${generative.model}:generateContent`
    throw new GoogleGenerativeAIAbortError(`Request aborted when fetching ${url}: ${(e as Error)?.message ?? e}`)
  } finally {
    clearTimeout(timer)
  }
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
