// Where the provider clients connect. The product always uses the vendors' own
// endpoints and the local Ollama server; tests point the clients at a local
// peer through `overrideEndpointsForTests`, which nothing in the product calls.

export const anthropicBaseUrl = 'https://api.anthropic.com'
export const openaiBaseUrl = 'https://api.openai.com/v1'
export const geminiBaseUrl = 'https://generativelanguage.googleapis.com'
export const ollamaBaseUrl = 'http://localhost:11434/v1'

/** The OpenAI client insists on a key; the local server ignores it. */
export const ollamaPlaceholderKey = 'ollama'

// The test variant of the program is built with a shorter limit, written over
// this mark when the front end is embedded; everywhere else it stays 120 s.
const compiledTimeLimit: string = '__LUMEQ_PROVIDER_TIMEOUT_MS__'

/** Every provider request, from the first byte sent to the last byte of the answer. */
export const providerTimeoutMs = /^[1-9]\d*$/.test(compiledTimeLimit) ? Number(compiledTimeLimit) : 120000

/** An answer beyond this is refused: far above any model's, and it would be held whole in the page. */
export const answerSizeLimit = 64 * 1024 * 1024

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

/** The time limit a client is given, unless a test has shortened it. */
export function timeLimit(): number {
  return timeLimitOverride ?? providerTimeoutMs
}

/** Test-only seam: every client's time limit becomes `ms` until the next call; null restores them. */
export function overrideTimeLimitForTests(ms: number | null): void {
  timeLimitOverride = ms
}
