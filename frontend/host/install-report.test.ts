import { createHash } from 'node:crypto'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { installFakeHost, type FakeHost } from '../testing/fake-host'
import { confirmInstall, installConfirmedKey, sha256Hex } from './install-report'
import { makerOrigin } from './maker'

let host: FakeHost
let status: number
let sent: { url: unknown; method: unknown; headers: unknown; data: unknown }[]

beforeEach(() => {
  localStorage.clear()
  host = installFakeHost()
  status = 201
  sent = []
  host.on('get_machine_id', () => ' 4f0c9A1e-Machine\n')
  host.on('get_platform', () => 'linux')
  host.on('http:fetch', (args) => {
    sent.push({ url: args.url, method: args.method, headers: args.headers, data: args.data })
    return 7
  })
  host.on('http:fetch_send', () => ({ status, statusText: '', url: String(sent.at(-1)?.url), headers: [], rid: 7 }))
  host.on('http:fetch_cancel_body', () => null)
})
afterEach(() => host.uninstall())

const hex = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex')

describe('sha256Hex', () => {
  it.each(['', 'abc', 'Grüße 🌍', ' padded \n'])('hashes %j as 64 lower-case digits', async (text) => {
    expect(await sha256Hex(text)).toBe(hex(text))
  })
})

describe('confirmInstall', () => {
  it('sends the report with the identifier hashed exactly as the host returned it, and keeps the flag', async () => {
    await confirmInstall()
    expect(sent).toEqual([
      {
        url: `${makerOrigin}/api/lumeq/install/confirm`,
        method: 'POST',
        headers: [['Content-Type', 'application/json']],
        data: `{"product":"lumeq","platform":"linux","version":"1.0.6","machine_id_hash":"${hex(' 4f0c9A1e-Machine\n')}"}`,
      },
    ])
    expect(localStorage.getItem(installConfirmedKey)).toBe('true')
  })

  it('does nothing once a report was accepted', async () => {
    localStorage.setItem(installConfirmedKey, 'true')
    await confirmInstall()
    expect(host.calls).toEqual([])
  })

  it.each(['yes', 'TRUE', ''])('reports again when the flag holds %j', async (flag) => {
    localStorage.setItem(installConfirmedKey, flag)
    await confirmInstall()
    expect(sent).toHaveLength(1)
  })

  it('keeps trying at each start while the service refuses', async () => {
    status = 500
    await confirmInstall()
    expect(localStorage.getItem(installConfirmedKey)).toBeNull()
    status = 204
    await confirmInstall()
    expect(sent).toHaveLength(2)
    expect(localStorage.getItem(installConfirmedKey)).toBe('true')
  })

  it.each(['get_machine_id', 'get_platform', 'http:fetch'])('ends silently when %s fails', async (command) => {
    host.on(command, () => {
      throw 'no machine identifier'
    })
    await expect(confirmInstall()).resolves.toBeUndefined()
    expect(localStorage.getItem(installConfirmedKey)).toBeNull()
    if (command !== 'http:fetch') expect(sent).toEqual([])
  })
})
