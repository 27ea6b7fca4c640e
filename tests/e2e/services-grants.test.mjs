// The platform services' grants in the real program: ungranted file paths,
// URLs outside the maker's origin and file: URLs are refused; a build whose
// maker origin is a local test server reaches it; events reach listeners.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { freePort, launchApp, localMakerBinary, testSettings } from './harness.mjs'

// A loopback server that records every request it gets.
function startServer(port) {
  const seen = []
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, type: req.headers['content-type'], body })
      res.writeHead(201, { 'Content-Type': 'application/json', 'X-Maker': 'test' })
      res.end(JSON.stringify({ accepted: true }))
    })
  })
  return new Promise((res) => server.listen(port, '127.0.0.1', () => res({ server, seen })))
}

let app
let local
before(async () => {
  local = await startServer(await freePort())
  app = await launchApp()
})
after(async () => {
  await app?.stop()
  local?.server.close()
})

test('a file path that no dialog returned is refused for reading and writing', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-fs-'))
  try {
    const read = await app.invoke('fs:read_text_file', { path: '/etc/hostname' })
    assert.equal(read.ok, false)
    assert.equal(read.error, 'path not allowed on the configured scope of fs: /etc/hostname')
    const target = join(dir, 'not-chosen.json')
    const write = await app.invoke('fs:write_text_file', { path: target, contents: 'x' })
    assert.equal(write.ok, false)
    assert.match(write.error, /not allowed/)
    assert.equal(existsSync(target), false)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

test('the opener refuses file: URLs', async () => {
  for (const url of ['file:///etc/passwd', 'javascript:alert(1)']) {
    const r = await app.invoke('opener:open_url', { url })
    assert.equal(r.ok, false, url)
    assert.equal(r.error, `url not allowed on the configured scope of opener: ${url}`)
  }
})

test('the HTTP client refuses a URL outside the maker origin before connecting', async () => {
  const url = `http://127.0.0.1:${local.server.address().port}/api/lumeq/install/confirm`
  const r = await app.invoke('http:fetch', { method: 'POST', url, headers: [], data: '{}' })
  assert.equal(r.ok, false)
  assert.equal(r.error, `url not allowed on the configured scope of http: ${url}`)
  assert.equal(local.seen.length, 0)
})

test('the updater installs nothing that it has not offered', async () => {
  for (const op of ['download', 'download_and_install', 'install']) {
    const r = await app.invoke(`updater:${op}`, { rid: 1 })
    assert.equal(r.ok, false, op)
    assert.equal(r.error, 'no update with id 1 was offered')
  }
})

test('events reach a listener and not one that unsubscribed', async () => {
  const got = await app.inPage(`
    const done = arguments[arguments.length - 1]
    const bridge = window.__LUMEQ__
    const seen = { kept: [], dropped: [] }
    ;(async () => {
      await bridge.listen('services-e2e', (p) => seen.kept.push(p))
      const unlisten = await bridge.listen('services-e2e', (p) => seen.dropped.push(p))
      await unlisten()
      await bridge.emit('services-e2e', { n: 1 })
      for (let i = 0; i < 100 && seen.kept.length === 0; i++) await new Promise((r) => setTimeout(r, 20))
      done(seen)
    })().catch((e) => done({ error: String(e) }))`)
  assert.deepEqual(got, { kept: [{ n: 1 }], dropped: [] })
})

test('a build whose maker origin is a local server reaches it through the HTTP client', async () => {
  const origin = testSettings().makerOrigin
  const port = Number(new URL(origin).port)
  const makerServer = await startServer(port)
  // One program per user: the first gives way, or this start would only bring its window to the front.
  await app.stop()
  app = null
  const maker = await launchApp({ binary: localMakerBinary })
  try {
    const url = `${origin}/api/lumeq/install/confirm`
    const rid = await maker.invoke('http:fetch', {
      method: 'POST',
      url,
      headers: [['Content-Type', 'application/json']],
      data: '{"product":"lumeq"}',
    })
    assert.equal(rid.ok, true, rid.error)
    const sent = await maker.invoke('http:fetch_send', { rid: rid.value })
    assert.equal(sent.ok, true, sent.error)
    assert.equal(sent.value.status, 201)
    assert.ok(sent.value.headers.some(([k, v]) => k.toLowerCase() === 'x-maker' && v === 'test'))
    let body = ''
    for (let i = 0; i < 100; i++) {
      const chunk = await maker.invoke('http:fetch_read_body', { rid: sent.value.rid })
      assert.equal(chunk.ok, true, chunk.error)
      if (chunk.value.done) break
      body += Buffer.from(chunk.value.data, 'base64').toString('utf8')
    }
    assert.deepEqual(JSON.parse(body), { accepted: true })
    // The program's own start-up requests (update check, installation report) arrive too.
    assert.deepEqual(
      makerServer.seen.filter((r) => r.body === '{"product":"lumeq"}'),
      [{ method: 'POST', url: '/api/lumeq/install/confirm', type: 'application/json', body: '{"product":"lumeq"}' }],
    )
    // Another port on the same host is outside the origin.
    const other = await maker.invoke('http:fetch', { url: `http://127.0.0.1:1/api/x` })
    assert.equal(other.ok, false)
  } finally {
    await maker.stop()
    makerServer.server.close()
  }
})
