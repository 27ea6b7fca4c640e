// A provider that fails, never answers or stalls once its headers are sent
// gets exactly one request per call, whichever face asks it, and the caller
// gets the client library's own error; a call that runs out of time ends
// within its limit, and the provider sees its connection closed.

import Anthropic from '@anthropic-ai/sdk'
import OpenAI from 'openai'
import { GoogleGenerativeAIAbortError, GoogleGenerativeAIFetchError } from '@google/generative-ai'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import type { ProviderId } from '../data/types'
import { buildRootAtom } from '../parser/atoms'
import { deepParseWithAi } from '../parser/expanders'
import { useSettingsStore } from '../stores/settings'
import { useUsageStore } from '../stores/usage'
import {
  anthropicMessage,
  openaiCompletion,
  textBlock,
  type AiPeer,
  type PeerResponder,
} from '../testing/peers/ai-peer'
import { useProviderPeers } from '../testing/peers/provider-peers'
import { chatProviders } from './chat'
import { AnswerTooLargeError } from './clients'
import { answerSizeLimit, overrideTimeLimitForTests } from './endpoints'
import { runParser } from './parser'

const peers = useProviderPeers()
const peerOf = (provider: ProviderId): AiPeer => (provider === 'ollama' ? peers.ollama : peers.cloud)

// Short, yet long enough for a first request on a loaded machine to be sent and answered.
const shortLimitMs = 1000
/** How much later than the limit a timed-out call may end. */
const marginMs = 3000
beforeAll(() => overrideTimeLimitForTests(shortLimitMs))
afterAll(() => overrideTimeLimitForTests(null))

const serverError = {
  status: 500,
  body: { type: 'error', error: { type: 'api_error', message: 'the model crashed' } },
}

const failures: { failure: string; responder: () => PeerResponder }[] = [
  { failure: 'answers 500', responder: () => serverError },
  { failure: 'never answers', responder: () => () => new Promise(() => {}) },
  // The answer's first bytes, as a local server that hangs mid-answer sends them.
  { failure: 'stalls after its headers', responder: () => ({ body: null, stallAfter: '{"id":"x",' }) },
]

const providers: ProviderId[] = ['claude', 'gpt', 'gemini', 'ollama']

/** Where each provider's call goes, as the request path the peer sees. */
const requestPath = (provider: ProviderId, model: string) =>
  provider === 'claude'
    ? '/v1/messages'
    : provider === 'gemini'
      ? `/v1beta/models/${model}:generateContent`
      : '/v1/chat/completions'

interface LibraryError {
  type: abstract new (...args: never[]) => Error
  message: (url: URL) => string
  /** The message only begins with the text. */
  prefix?: boolean
}

/** What the caller is given: the library's own error, its text unchanged. */
const timeoutErrors: Record<ProviderId, LibraryError> = {
  claude: {
    type: Anthropic.APIConnectionTimeoutError,
    message: (url) => `Request to ${url.host} timed out after ${shortLimitMs / 1000}s`,
  },
  gpt: { type: OpenAI.APIConnectionTimeoutError, message: () => 'Request timed out.' },
  // The abort's own text comes after the colon, and differs between web engines.
  gemini: {
    type: GoogleGenerativeAIAbortError,
    message: (url) => `[GoogleGenerativeAI Error]: Request aborted when fetching ${url.href}: `,
    prefix: true,
  },
  ollama: { type: OpenAI.APIConnectionTimeoutError, message: () => 'Request timed out.' },
}

const libraryErrors: Record<string, Record<ProviderId, LibraryError>> = {
  'answers 500': {
    claude: {
      type: Anthropic.InternalServerError,
      message: (url) => `500 the model crashed (path: ${url.pathname}, type: api_error)`,
    },
    gpt: { type: OpenAI.InternalServerError, message: () => '500 the model crashed' },
    gemini: {
      type: GoogleGenerativeAIFetchError,
      message: (url) =>
        `[GoogleGenerativeAI Error]: Error fetching from ${url.href}: [500 Internal Server Error] the model crashed`,
    },
    ollama: { type: OpenAI.InternalServerError, message: () => '500 the model crashed' },
  },
  'never answers': timeoutErrors,
  'stalls after its headers': timeoutErrors,
}

const calls = [
  {
    kind: 'a chat message',
    model: (provider: ProviderId) => useSettingsStore()[`${provider}ChatModel` as const],
    call: async (provider: ProviderId) => {
      await chatProviders[provider].send([{ role: 'user', content: 'why?' }], 'sys')
    },
  },
  {
    kind: 'a parser request',
    model: () => useSettingsStore().parserModel,
    call: async (provider: ProviderId) => {
      useSettingsStore().parserProvider = provider
      await runParser('some text', 'sys')
    },
  },
]

describe.each(failures)('a provider that $failure', ({ failure, responder }) => {
  describe.each(calls)('for $kind', ({ model, call }) => {
    it.each(providers)(
      '%s: one request, and the library error reaches the caller',
      async (provider) => {
        const peer = peerOf(provider)
        // As many as a retrying client would send, each failing the same way.
        peer.reply(responder(), responder(), responder())
        const error = await call(provider).then(
          () => new Error('the call succeeded'),
          (e: unknown) => e,
        )
        const path = requestPath(provider, model(provider))
        expect(peer.requests.map((r) => r.path)).toEqual([path])
        const expected = libraryErrors[failure]![provider]
        expect(error).toBeInstanceOf(expected.type)
        const message = expected.message(new URL(`${peer.url}${path}`))
        const got = (error as Error).message
        expect(expected.prefix ? got.slice(0, message.length) : got).toBe(message)
        expect(useUsageStore().lifetimeTotal).toBe(0)
        if (expected.type === timeoutErrors[provider].type) {
          expect(performance.now() - peer.requests[0]!.at).toBeLessThan(shortLimitMs + marginMs)
        }
        // Nothing is left open on the provider's side.
        await expect.poll(() => peer.openResponses(), { timeout: marginMs }).toBe(0)
      },
      20000,
    )
  })

  // The expander falls back at once when its request fails: one request, no error for the person.
  it.each(providers)(
    '%s: an AI expansion sends one request and falls back to the raw content',
    async (provider) => {
      useSettingsStore().parserProvider = provider
      const peer = peerOf(provider)
      peer.reply(responder(), responder(), responder())
      const atom = buildRootAtom('Notes', 'first line\nsecond line', 's1', '')
      const children = await deepParseWithAi(atom, 's1')
      expect(children.map((c) => [c.title, c.body, c.parent_id])).toEqual([
        ['Raw content', 'first line\nsecond line', atom.id],
      ])
      expect(peer.requests).toHaveLength(1)
    },
    20000,
  )
})

// Gemini's library takes no fetch of its own, so its answers cannot be measured on the way in.
describe.each(calls)('an answer beyond 64 MiB, for $kind', ({ call }) => {
  // Time enough to send it all, on a loaded machine too.
  beforeEach(() => overrideTimeLimitForTests(60000))
  afterEach(() => overrideTimeLimitForTests(shortLimitMs))
  it.each(['claude', 'gpt', 'ollama'] as const)(
    '%s: is refused with a clear error and its connection closed',
    async (provider) => {
      const peer = peerOf(provider)
      const answer = provider === 'claude' ? anthropicMessage([textBlock('huge')]) : openaiCompletion('huge')
      // More than the limit, and then no end: only the client's close ends it.
      peer.reply({ ...answer, padding: answerSizeLimit + 1024 * 1024, stallAfter: '' })
      const error = await call(provider).then(
        () => new Error('the call succeeded'),
        (e: unknown) => e,
      )
      expect(error).toBeInstanceOf(AnswerTooLargeError)
      expect((error as Error).message).toBe('The answer is larger than 64 MiB and was refused.')
      expect(peer.requests).toHaveLength(1)
      expect(useUsageStore().lifetimeTotal).toBe(0)
      // Reading stopped: the rest of the answer was never taken.
      await expect.poll(() => peer.requests[0]!.cut, { timeout: marginMs }).toBe(true)
    },
    30000,
  )
})
