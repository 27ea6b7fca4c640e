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

/**
 * Like `fetch`, answered by the host; the body streams in as the page reads it.
 * An abort at any moment, even before the host has named the request, rejects
 * the fetch (or errors the body) with the signal's reason and cancels the
 * request on the host, which closes its connection.
 */
export async function hostFetch(url: string, init: HostFetchInit = {}): Promise<Response> {
  const { signal } = init
  const abortReason = () => signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError')
  if (signal?.aborted) throw abortReason()
  const headers = Array.isArray(init.headers) ? init.headers : Object.entries(init.headers ?? {})
  const body = init.body == null ? null : typeof init.body === 'string' ? init.body : Array.from(init.body)

  let rid: number | null = null
  // The host has forgotten the request: its body ended, it failed, or it was cancelled.
  let over = false
  let rejectAborted: (reason: unknown) => void = () => {}
  const aborted = new Promise<never>((_, reject) => (rejectAborted = reject))
  aborted.catch(() => {})
  let bodyController: ReadableStreamDefaultController<Uint8Array> | null = null
  let cancelled = false // by the page, which reads no more
  const cancelOnHost = () => {
    if (rid === null || over) return
    over = true
    void invokeHost('http:fetch_cancel', { rid }).catch(() => {})
  }
  const onAbort = () => {
    cancelOnHost()
    rejectAborted(abortReason())
    bodyController?.error(abortReason())
  }
  signal?.addEventListener('abort', onAbort, { once: true })
  const end = () => {
    over = true
    signal?.removeEventListener('abort', onAbort)
  }
  /** The host's answer, unless the signal aborts first. */
  const untilAborted = <T>(call: Promise<T>): Promise<T> => {
    call.catch(() => {})
    return Promise.race([call, aborted])
  }

  let sent: SentResponse
  try {
    const opened = invokeHost<number>('http:fetch', {
      method: init.method ?? 'GET',
      url,
      headers,
      data: body,
      connectTimeout: init.connectTimeout ?? null,
    })
    // Named after an abort: cancelled as soon as the name is known.
    void opened.then(
      (id) => {
        rid = id
        if (signal?.aborted) cancelOnHost()
      },
      () => {},
    )
    const id = await untilAborted(opened)
    sent = await untilAborted(invokeHost<SentResponse>('http:fetch_send', { rid: id }))
  } catch (e) {
    // After an abort the cancel is on its way (or follows the request's name).
    if (signal?.aborted) throw abortReason()
    end()
    throw e
  }
  const hasBody = !nullBodyStatuses.includes(sent.status) && init.method?.toUpperCase() !== 'HEAD'
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      bodyController = controller
    },
    async pull(controller) {
      try {
        const chunk = await untilAborted(invokeHost<BodyChunk>('http:fetch_read_body', { rid: sent.rid }))
        // The page stopped reading meanwhile: the stream is closed already.
        if (cancelled) return
        if (chunk.done) {
          end()
          controller.close()
        } else {
          controller.enqueue(decodeBase64(chunk.data))
        }
      } catch (e) {
        end()
        if (!cancelled) controller.error(signal?.aborted ? abortReason() : e)
      }
    },
    async cancel() {
      cancelled = true
      if (over) return
      end()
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
