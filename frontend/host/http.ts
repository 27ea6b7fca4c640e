import { invokeHost } from './bridge'

/** A request through the host's HTTP client, which reaches only the URLs its grant allows. */
export interface HostFetchInit {
  method?: string
  headers?: Record<string, string> | [string, string][]
  body?: string | Uint8Array | null
  signal?: AbortSignal
  /** Milliseconds to wait for the connection. */
  connectTimeout?: number
}

interface SentResponse {
  status: number
  statusText: string
  url: string
  headers: [string, string][]
  rid: number
}

interface BodyChunk {
  data: string
  done: boolean
}

const nullBodyStatuses = [101, 103, 204, 205, 304]

function decodeBase64(text: string): Uint8Array {
  const bin = atob(text)
  const bytes = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i)
  return bytes
}

/** Like `fetch`, answered by the host; the body streams in as the page reads it. */
export async function hostFetch(url: string, init: HostFetchInit = {}): Promise<Response> {
  const { signal } = init
  if (signal?.aborted) throw signal.reason ?? new DOMException('The request was aborted', 'AbortError')
  const headers = Array.isArray(init.headers) ? init.headers : Object.entries(init.headers ?? {})
  const body = init.body == null ? null : typeof init.body === 'string' ? init.body : Array.from(init.body)
  const rid = await invokeHost<number>('http:fetch', {
    method: init.method ?? 'GET',
    url,
    headers,
    data: body,
    connectTimeout: init.connectTimeout ?? null,
  })
  let finished = false
  const abort = () => {
    if (!finished) void invokeHost('http:fetch_cancel', { rid }).catch(() => {})
  }
  signal?.addEventListener('abort', abort, { once: true })
  let sent: SentResponse
  try {
    sent = await invokeHost<SentResponse>('http:fetch_send', { rid })
  } catch (e) {
    finished = true
    signal?.removeEventListener('abort', abort)
    if (signal?.aborted) throw signal.reason ?? new DOMException('The request was aborted', 'AbortError')
    throw e
  }
  const done = () => {
    finished = true
    signal?.removeEventListener('abort', abort)
  }
  const hasBody = !nullBodyStatuses.includes(sent.status) && init.method?.toUpperCase() !== 'HEAD'
  const stream = new ReadableStream<Uint8Array>({
    async pull(controller) {
      try {
        const chunk = await invokeHost<BodyChunk>('http:fetch_read_body', { rid: sent.rid })
        if (chunk.done) {
          done()
          controller.close()
        } else {
          controller.enqueue(decodeBase64(chunk.data))
        }
      } catch (e) {
        done()
        controller.error(e)
      }
    },
    async cancel() {
      done()
      await invokeHost('http:fetch_cancel_body', { rid: sent.rid }).catch(() => {})
    },
  })
  if (!hasBody) {
    // Nothing to read: let the host forget the request.
    void stream.cancel()
  }
  const response = new Response(hasBody ? stream : null, {
    status: sent.status,
    statusText: sent.statusText,
    headers: sent.headers,
  })
  Object.defineProperty(response, 'url', { value: sent.url })
  return response
}

/**
 * `hostFetch` in the shape of the page's `fetch`, for client libraries that take
 * one. The host sends no page origin, which servers that admit only their own
 * origins require.
 */
export async function fetchThroughHost(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const request = input instanceof Request ? input : null
  const body = init.body ?? (request?.body ? await request.arrayBuffer() : null)
  return hostFetch(request?.url ?? String(input), {
    method: init.method ?? request?.method,
    headers: [...new Headers(init.headers ?? request?.headers).entries()],
    body: body == null || typeof body === 'string' ? body : new Uint8Array(await new Response(body).arrayBuffer()),
    signal: init.signal ?? request?.signal ?? undefined,
  })
}
