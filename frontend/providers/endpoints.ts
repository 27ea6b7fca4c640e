// Where the provider clients connect. The product always uses the vendors' own
// endpoints and the local Ollama server; tests point the clients at a local
// peer through `overrideEndpointsForTests`, which nothing in the product calls.

export const anthropicBaseUrl = 'https://api.anthropic.com'
export const openaiBaseUrl = 'https://api.openai.com/v1'
export const geminiBaseUrl = 'https://generativelanguage.googleapis.com'
export const ollamaBaseUrl = 'http://localhost:11434/v1'

/** The OpenAI client insists on a key; the local server ignores it. */
export const ollamaPlaceholderKey = 'ollama'

export const providerTimeoutMs = 120000

/** The Anthropic and OpenAI libraries' own default, for the requests that set no time limit of their own. */
export const libraryTimeoutMs = 600000

export interface Endpoints {
  anthropic: string
  openai: string
  gemini: string
  ollama: string
}

const vendorEndpoints: Readonly<Endpoints> = Object.freeze({
  anthropic: anthropicBaseUrl,
  openai: openaiBaseUrl,
  gemini: geminiBaseUrl,
  ollama: ollamaBaseUrl,
})

let current: Endpoints = { ...vendorEndpoints }

export function endpoints(): Readonly<Endpoints> {
  return current
}

/** Test-only seam: replaces some endpoints until the next call; `{}` restores the vendors'. */
export function overrideEndpointsForTests(overrides: Partial<Endpoints>): void {
  current = { ...vendorEndpoints, ...overrides }
}

let timeLimitOverride: number | null = null

/** The time limit a client is given: `ms`, unless a test has shortened every limit. */
export function timeLimit(ms: number): number {
  return timeLimitOverride ?? ms
}

/** Test-only seam: every client's time limit becomes `ms` until the next call; null restores them. */
export function overrideTimeLimitForTests(ms: number | null): void {
  timeLimitOverride = ms
}
