// The host's HTTP client for unit tests, over node's own HTTP client, with the
// native service's operations: "http:fetch" {method, url, headers, data} → rid;
// "http:fetch_send" {rid} → {status, statusText, url, headers, rid};
// "http:fetch_read_body" {rid} → {data: Base64, done}; "http:fetch_cancel" and
// "http:fetch_cancel_body" {rid} → null. Like the native client it sends no page
// origin and hands the body over as it arrives; URL scopes are the native
// service's own and are tested there.
//
// It answers the "http:" commands in front of whatever bridge a test installs,
// before or after it, and passes every other command on.

import http from 'node:http'
import type { HostBridge } from '../host/bridge'

interface Transfer {
  request: http.ClientRequest
  response: Promise<http.IncomingMessage>
  body?: AsyncIterator<Buffer>
}

function bodyBytes(data: unknown): Buffer | null {
  if (data == null) return null
  return typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data as number[])
}

/** Installs the service; returns its removal. */
export function installHttpHost(): () => void {
  const transfers = new Map<number, Transfer>()
  let nextRid = 1
  let inner = window.__LUMEQ__

  const transfer = (args: Record<string, unknown>): Transfer => {
    const found = transfers.get(Number(args.rid))
    if (!found) throw `no request with id ${String(args.rid)} is open`
    return found
  }
  const cancel = (args: Record<string, unknown>) => {
    transfer(args).request.destroy(new Error('the request was cancelled'))
    transfers.delete(Number(args.rid))
    return null
  }
  const operations: Record<string, (args: Record<string, unknown>) => unknown> = {
    fetch(args) {
      const headers: Record<string, string> = {}
      for (const [name, value] of args.headers as [string, string][]) headers[name] = value
      const request = http.request(String(args.url), { method: String(args.method ?? 'GET'), headers })
      const response = new Promise<http.IncomingMessage>((resolve, reject) => {
        request.on('response', resolve)
        request.on('error', reject)
      })
      response.catch(() => undefined)
      request.end(bodyBytes(args.data))
      const rid = nextRid++
      transfers.set(rid, { request, response })
      return rid
    },
    async fetch_send(args) {
      const t = transfer(args)
      const response = await t.response.catch((e: Error) => {
        throw e.message === 'the request was cancelled' ? e.message : e
      })
      t.body = response[Symbol.asyncIterator]()
      const headers: [string, string][] = []
      for (let i = 0; i < response.rawHeaders.length; i += 2)
        headers.push([response.rawHeaders[i]!, response.rawHeaders[i + 1]!])
      return { status: response.statusCode, statusText: response.statusMessage, url: args.url, headers, rid: args.rid }
    },
    async fetch_read_body(args) {
      const t = transfer(args)
      const next = await t.body!.next()
      if (next.done) transfers.delete(Number(args.rid))
      return next.done ? { data: '', done: true } : { data: next.value.toString('base64'), done: false }
    },
    fetch_cancel: cancel,
    fetch_cancel_body: cancel,
  }
  const outer: HostBridge = {
    async invoke(command, args = {}) {
      if (!command.startsWith('http:')) {
        if (!inner) throw `unknown command: ${command}`
        return inner.invoke(command, args)
      }
      const operation = operations[command.slice('http:'.length)]
      if (!operation) throw `the HTTP client has no operation "${command}"`
      try {
        return await operation(args)
      } catch (e) {
        // The native bridge rejects with a plain message text.
        throw e instanceof Error ? `request failed: ${e.message}` : e
      }
    },
    listen(event, handler) {
      if (!inner) return Promise.reject('the host bridge is not available')
      return inner.listen(event, handler)
    },
  }
  // A bridge installed later by the test becomes the one behind this service.
  Object.defineProperty(window, '__LUMEQ__', {
    configurable: true,
    get: () => outer,
    set: (bridge: HostBridge | undefined) => {
      inner = bridge
    },
  })
  return () => {
    for (const { request } of transfers.values()) request.destroy()
    transfers.clear()
    Object.defineProperty(window, '__LUMEQ__', { configurable: true, writable: true, value: inner })
  }
}
