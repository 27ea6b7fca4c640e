// A local HTTP peer that answers the way the AI vendors do, for tests that
// run the real client libraries. Every request is recorded; answers are
// scripted per test and taken in order.

import http from 'node:http'
import type { AddressInfo } from 'node:net'

export interface PeerRequest {
  method: string
  path: string
  headers: http.IncomingHttpHeaders
  body: unknown
  /** When the whole request had arrived (`performance.now()`). */
  at: number
  /** The client closed the connection before the answer was complete. */
  cut: boolean
}

export interface PeerReply {
  status?: number
  body: unknown
  /** Sends the headers and this start of a body, then nothing more, as a stuck server does. */
  stallAfter?: string
  /** White space sent ahead of the body, in bytes: an answer far larger than its content. */
  padding?: number
}

/** Writes `bytes` spaces, waiting whenever the client is behind; false once the client has gone. */
async function writePadding(res: http.ServerResponse, bytes: number): Promise<boolean> {
  const chunk = Buffer.alloc(1 << 20, ' ')
  for (let sent = 0; sent < bytes; sent += chunk.length) {
    if (res.destroyed) return false
    if (!res.write(bytes - sent < chunk.length ? chunk.subarray(0, bytes - sent) : chunk)) {
      await new Promise((resolve) => {
        res.once('drain', resolve)
        res.once('close', resolve)
      })
    }
  }
  return !res.destroyed
}

/** A function may answer later, to hold a request open while a test looks at the waiting state. */
export type PeerResponder = PeerReply | ((request: PeerRequest) => PeerReply | Promise<PeerReply>)

export interface AiPeer {
  /** http://127.0.0.1:port, or http://localhost:port for a peer on a fixed port. */
  url: string
  port: number
  requests: PeerRequest[]
  /** Queues answers for the next requests, in order. */
  reply(...replies: PeerResponder[]): void
  /** Requests whose response is still open: neither ended nor closed by the client. */
  openResponses(): number
  /** Forgets recorded requests and queued answers. */
  reset(): void
  close(): Promise<void>
}

const corsHeaders = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': '*',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
}

function listen(server: http.Server, port: number, host: string): Promise<void> {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, () => {
      server.off('error', reject)
      resolve()
    })
  })
}

/**
 * Starts a peer on 127.0.0.1 and a random port, or on a fixed port of both
 * loopback addresses (so that "localhost" reaches it whichever it resolves to).
 * Rejects when a fixed port is taken.
 */
export async function startAiPeer(fixedPort?: number): Promise<AiPeer> {
  const requests: PeerRequest[] = []
  const queue: PeerResponder[] = []
  let open = 0
  const handler: http.RequestListener = (req, res) => {
    open += 1
    res.on('close', () => (open -= 1))
    const chunks: Buffer[] = []
    req.on('data', (c: Buffer) => chunks.push(c))
    req.on('end', () => {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, corsHeaders).end()
        return
      }
      const text = Buffer.concat(chunks).toString('utf8')
      let body: unknown = text
      try {
        body = text === '' ? null : JSON.parse(text)
      } catch {
        // recorded as text
      }
      const request: PeerRequest = {
        method: req.method ?? '',
        path: req.url ?? '',
        headers: req.headers,
        body,
        at: performance.now(),
        cut: false,
      }
      res.on('close', () => (request.cut = !res.writableFinished))
      requests.push(request)
      const next = queue.shift()
      // 418 is not retried by the clients, so a missing answer fails fast.
      const answer =
        next === undefined
          ? { status: 418, body: { error: 'no scripted reply' } }
          : typeof next === 'function'
            ? next(request)
            : next
      void Promise.resolve(answer).then(async (reply) => {
        res.writeHead(reply.status ?? 200, { 'content-type': 'application/json', ...corsHeaders })
        if (reply.padding !== undefined && !(await writePadding(res, reply.padding))) return
        if (reply.stallAfter === undefined) res.end(JSON.stringify(reply.body))
        else res.write(reply.stallAfter)
      })
    })
  }
  const servers: http.Server[] = []
  let port: number
  if (fixedPort === undefined) {
    const server = http.createServer(handler)
    await listen(server, 0, '127.0.0.1')
    servers.push(server)
    port = (server.address() as AddressInfo).port
  } else {
    port = fixedPort
    const v4 = http.createServer(handler)
    await listen(v4, fixedPort, '127.0.0.1')
    servers.push(v4)
    const v6 = http.createServer(handler)
    try {
      await listen(v6, fixedPort, '::1')
      servers.push(v6)
    } catch (error) {
      // Without an IPv6 loopback "localhost" resolves to 127.0.0.1. A port
      // taken on ::1, though, would let "localhost" reach another server.
      if ((error as NodeJS.ErrnoException).code === 'EADDRINUSE') {
        await new Promise<void>((resolve) => v4.close(() => resolve()))
        throw error
      }
    }
  }
  return {
    url: fixedPort === undefined ? `http://127.0.0.1:${port}` : `http://localhost:${port}`,
    port,
    requests,
    reply: (...replies) => void queue.push(...replies),
    openResponses: () => open,
    reset: () => {
      requests.length = 0
      queue.length = 0
    },
    close: async () => {
      await Promise.all(
        servers.map(
          (s) =>
            new Promise<void>((resolve) => {
              s.closeAllConnections()
              s.close(() => resolve())
            }),
        ),
      )
    },
  }
}

// Answers in each vendor's wire format.

export function anthropicMessage(
  content: unknown[],
  usage: { input_tokens: number; output_tokens: number } = { input_tokens: 11, output_tokens: 7 },
): PeerReply {
  return {
    body: {
      id: 'msg_test',
      type: 'message',
      role: 'assistant',
      model: 'test-model',
      content,
      stop_reason: 'end_turn',
      stop_sequence: null,
      usage,
    },
  }
}

export const textBlock = (text: string) => ({ type: 'text', text })

export function openaiCompletion(
  content: string | null,
  usage?: { prompt_tokens: number; completion_tokens: number },
): PeerReply {
  return {
    body: {
      id: 'chatcmpl-test',
      object: 'chat.completion',
      created: 1,
      model: 'test-model',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
      ...(usage ? { usage: { ...usage, total_tokens: usage.prompt_tokens + usage.completion_tokens } } : {}),
    },
  }
}

export function geminiResponse(
  text: string,
  usage?: { promptTokenCount: number; candidatesTokenCount: number },
): PeerReply {
  return {
    body: {
      candidates: [
        { content: { role: 'model', parts: text === '' ? [] : [{ text }] }, finishReason: 'STOP', index: 0 },
      ],
      ...(usage
        ? { usageMetadata: { ...usage, totalTokenCount: usage.promptTokenCount + usage.candidatesTokenCount } }
        : {}),
    },
  }
}

export function vendorError(status: number, message: string): PeerReply {
  return { status, body: { type: 'error', error: { type: 'authentication_error', message } } }
}
