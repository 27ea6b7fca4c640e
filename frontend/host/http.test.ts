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
