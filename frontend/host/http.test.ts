import { afterEach, describe, expect, it } from 'vitest'
import type { HostBridge } from './bridge'
import { hostFetch } from './http'

type Call = { cmd: string; args: Record<string, unknown> }

// The host's side of the HTTP client's calls, holding one response body in chunks.
function installHost(response: {
  status: number
  statusText?: string
  chunks: string[]
  headers?: [string, string][]
}) {
  const calls: Call[] = []
  const chunks = [...response.chunks]
  const bridge: HostBridge = {
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args })
      switch (cmd) {
        case 'http:fetch':
          return 7
        case 'http:fetch_send':
          return {
            status: response.status,
            statusText: response.statusText ?? '',
            url: 'https://maker.example/api/x',
            headers: response.headers ?? [],
            rid: 7,
          }
        case 'http:fetch_read_body': {
          const next = chunks.shift()
          return next === undefined ? { data: '', done: true } : { data: btoa(next), done: false }
        }
        case 'http:fetch_cancel':
        case 'http:fetch_cancel_body':
          return null
      }
      throw `unknown ${cmd}`
    },
    async listen() {
      return async () => {}
    },
  }
  Object.defineProperty(window, '__LUMEQ__', { value: bridge, configurable: true })
  return calls
}

afterEach(() => {
  Object.defineProperty(window, '__LUMEQ__', { value: undefined, configurable: true })
})

describe('hostFetch', () => {
  it('sends method, header pairs and body, and reads the streamed body back', async () => {
    const calls = installHost({
      status: 201,
      statusText: 'Created',
      chunks: ['{"ok":', 'true}'],
      headers: [['Content-Type', 'application/json']],
    })
    const res = await hostFetch('https://maker.example/api/x', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"a":1}',
    })
    expect(calls[0]).toEqual({
      cmd: 'http:fetch',
      args: {
        method: 'POST',
        url: 'https://maker.example/api/x',
        headers: [['Content-Type', 'application/json']],
        data: '{"a":1}',
        connectTimeout: null,
      },
    })
    expect(res.status).toBe(201)
    expect(res.ok).toBe(true)
    expect(res.statusText).toBe('Created')
    expect(res.headers.get('content-type')).toBe('application/json')
    expect(res.url).toBe('https://maker.example/api/x')
    expect(await res.json()).toEqual({ ok: true })
    expect(calls.filter((c) => c.cmd === 'http:fetch_read_body')).toHaveLength(3)
  })

  it('passes bytes as a list of numbers and gives an error status as it is', async () => {
    const calls = installHost({ status: 500, chunks: ['broken'] })
    const res = await hostFetch('https://maker.example/api/x', { method: 'PUT', body: new Uint8Array([0, 255]) })
    expect(calls[0].args.data).toEqual([0, 255])
    expect(res.ok).toBe(false)
    expect(await res.text()).toBe('broken')
  })

  it('cancels the body on the host when the page stops reading', async () => {
    const calls = installHost({ status: 200, chunks: ['a', 'b', 'c'] })
    const res = await hostFetch('https://maker.example/api/x')
    const reader = res.body!.getReader()
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('a')
    await reader.cancel()
    expect(calls.at(-1)).toEqual({ cmd: 'http:fetch_cancel_body', args: { rid: 7 } })
  })

  it('rejects with the host refusal text, and at once for an aborted signal', async () => {
    Object.defineProperty(window, '__LUMEQ__', {
      value: {
        invoke: async () => Promise.reject('url not allowed on the configured scope: https://x.example/'),
        listen: async () => async () => {},
      },
      configurable: true,
    })
    await expect(hostFetch('https://x.example/')).rejects.toBe(
      'url not allowed on the configured scope: https://x.example/',
    )
    const ctl = new AbortController()
    ctl.abort()
    await expect(hostFetch('https://maker.example/', { signal: ctl.signal })).rejects.toBeTruthy()
  })
})

describe('hostFetch aborted', () => {
  // A host whose answers to the named operation wait until the test lets them go.
  function installHeldHost(held: string) {
    const calls: Call[] = []
    let release: () => void = () => {}
    const released = new Promise<void>((resolve) => (release = resolve))
    const answers: Record<string, unknown> = {
      'http:fetch': 7,
      'http:fetch_send': { status: 200, statusText: 'OK', url: 'http://localhost:11434/v1', headers: [], rid: 7 },
      'http:fetch_read_body': { data: btoa('{"id":'), done: false },
      'http:fetch_cancel': null,
      'http:fetch_cancel_body': null,
    }
    let reads = 0
    const bridge: HostBridge = {
      async invoke(cmd, args = {}) {
        calls.push({ cmd, args })
        // The first read answers at once; the second is the one held.
        const holds = cmd === held && (cmd !== 'http:fetch_read_body' || ++reads > 1)
        if (holds) await released
        if (cmd === 'http:fetch_read_body' && calls.some((c) => c.cmd === 'http:fetch_cancel'))
          throw 'the request was cancelled'
        return answers[cmd]
      },
      async listen() {
        return async () => {}
      },
    }
    Object.defineProperty(window, '__LUMEQ__', { value: bridge, configurable: true })
    return { calls, release }
  }

  const isAbortError = (e: unknown) => e instanceof DOMException && e.name === 'AbortError'
  const until = async (check: () => boolean) => {
    for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5))
    expect(check()).toBe(true)
  }

  it.each([
    ['while the host names the request', 'http:fetch'],
    ['while the host waits for the response', 'http:fetch_send'],
  ])('%s: rejects with an AbortError and cancels the request on the host', async (_stage, held) => {
    const { calls, release } = installHeldHost(held)
    const ctl = new AbortController()
    const fetching = hostFetch('http://localhost:11434/v1', { signal: ctl.signal })
    await until(() => calls.some((c) => c.cmd === held))
    ctl.abort()
    const error = await fetching.catch((e: unknown) => e)
    expect(isAbortError(error)).toBe(true)
    // The host's name for the request may only arrive now; it is cancelled then.
    release()
    await until(() => calls.some((c) => c.cmd === 'http:fetch_cancel'))
    expect(calls.filter((c) => c.cmd === 'http:fetch_cancel')).toEqual([{ cmd: 'http:fetch_cancel', args: { rid: 7 } }])
    expect(calls.some((c) => c.cmd === 'http:fetch_read_body')).toBe(false)
  })

  it('before the call: rejects at once and asks the host nothing', async () => {
    const { calls } = installHeldHost('http:fetch')
    const ctl = new AbortController()
    ctl.abort()
    const error = await hostFetch('http://localhost:11434/v1', { signal: ctl.signal }).catch((e: unknown) => e)
    expect(isAbortError(error)).toBe(true)
    expect(calls).toEqual([])
  })

  it.each([
    ['during a read', true],
    ['between reads', false],
  ])('%s of the body: errors the stream with an AbortError and cancels the request', async (_stage, reading) => {
    const { calls, release } = installHeldHost('http:fetch_read_body')
    const ctl = new AbortController()
    const res = await hostFetch('http://localhost:11434/v1', { signal: ctl.signal })
    const reader = res.body!.getReader()
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('{"id":')
    const next = reading ? reader.read() : null
    next?.catch(() => {})
    if (reading) await until(() => calls.filter((c) => c.cmd === 'http:fetch_read_body').length === 2)
    ctl.abort()
    const error = await (next ?? reader.read()).catch((e: unknown) => e)
    expect(isAbortError(error)).toBe(true)
    release()
    expect(calls.filter((c) => c.cmd === 'http:fetch_cancel')).toEqual([{ cmd: 'http:fetch_cancel', args: { rid: 7 } }])
  })

  it('after the body has ended: nothing more is sent to the host', async () => {
    const calls = installHost({ status: 200, chunks: ['done'] })
    const ctl = new AbortController()
    const res = await hostFetch('https://maker.example/api/x', { signal: ctl.signal })
    expect(await res.text()).toBe('done')
    ctl.abort()
    expect(calls.some((c) => c.cmd.startsWith('http:fetch_cancel'))).toBe(false)
  })
})
