// A local server on Ollama's own port that answers chat completions in the
// OpenAI wire format, as the local Ollama server does. Answers are queued per
// test; each may be held back, be raw bytes, or be a JSON completion.
//
// Like a server started the usual way, it admits a request that carries no
// Origin header or one from its default allow-list (http or https pages on
// localhost, 127.0.0.1 or 0.0.0.0, and desktop-shell schemes), and refuses
// any other origin with 403 and no CORS headers, the preflight included.
// `anyOrigin` lets every origin in, as a server configured to do so does.
import http from 'node:http'

export const ollamaPort = 11434

const defaultOrigins = [/^https?:\/\/(localhost|127\.0\.0\.1|0\.0\.0\.0)(:\d+)?$/, /^(app|file):\/\//]

function corsHeaders(origin, anyOrigin) {
  return {
    'access-control-allow-origin': anyOrigin ? '*' : origin,
    'access-control-allow-headers': '*',
    'access-control-allow-methods': 'GET, POST, OPTIONS',
  }
}

/** A chat completion whose first choice says `content`. */
export function completion(content, usage = { prompt_tokens: 21, completion_tokens: 34 }) {
  return {
    body: JSON.stringify({
      id: 'chatcmpl-e2e',
      object: 'chat.completion',
      created: 1,
      model: 'qwen3:4b',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
      usage: { ...usage, total_tokens: usage.prompt_tokens + usage.completion_tokens },
    }),
  }
}

function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(ollamaPort, host, () => {
      server.off('error', reject)
      resolve()
    })
  })
}

/**
 * Starts the peer on 127.0.0.1 and ::1 (the program reaches it as "localhost").
 * reply({body, status?, contentType?, holdMs?, stallAfter?}) queues the next
 * answers (with `stallAfter` the headers and that start of the body are sent,
 * then nothing more, as a server stuck mid-answer does); requests holds the
 * chat requests answered ({path, body, origin, closed}, `closed` turning true
 * when the client closes a connection left unanswered), refused the requests
 * turned away for their origin ({method, path, origin}).
 */
export async function startOllamaPeer({ anyOrigin = false } = {}) {
  const queue = []
  const requests = []
  const refused = []
  const sockets = new Set()
  const handler = (req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const origin = req.headers.origin
      if (origin !== undefined && !anyOrigin && !defaultOrigins.some((allowed) => allowed.test(origin))) {
        refused.push({ method: req.method, path: req.url, origin })
        res.writeHead(403).end()
        return
      }
      const cors = origin === undefined ? {} : corsHeaders(origin, anyOrigin)
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors).end()
        return
      }
      let body = null
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'))
      } catch {
        // recorded as null
      }
      const request = { path: req.url, body, origin, closed: false }
      requests.push(request)
      res.on('close', () => (request.closed = !res.writableFinished))
      const next = queue.shift() ?? { status: 418, body: '{"error":"no scripted reply"}' }
      const send = () => {
        if (res.destroyed) return
        res.writeHead(next.status ?? 200, { 'content-type': next.contentType ?? 'application/json', ...cors })
        if (next.stallAfter === undefined) res.end(next.body)
        else res.write(next.stallAfter)
      }
      if (next.holdMs) setTimeout(send, next.holdMs)
      else send()
    })
  }
  const servers = []
  for (const host of ['127.0.0.1', '::1']) {
    const server = http.createServer(handler)
    server.on('connection', (s) => {
      sockets.add(s)
      s.on('close', () => sockets.delete(s))
    })
    try {
      await listen(server, host)
      servers.push(server)
    } catch (error) {
      // Without an IPv6 loopback "localhost" is 127.0.0.1 only.
      if (host === '::1' && error.code !== 'EADDRINUSE') continue
      await Promise.all(servers.map((s) => new Promise((r) => s.close(r))))
      throw new Error(`port ${ollamaPort} is taken: ${error.message}`)
    }
  }
  return {
    requests,
    refused,
    reply: (...answers) => void queue.push(...answers),
    reset() {
      queue.length = 0
      requests.length = 0
      refused.length = 0
    },
    async close() {
      for (const s of sockets) s.destroy()
      await Promise.all(servers.map((s) => new Promise((r) => s.close(r))))
    },
  }
}
