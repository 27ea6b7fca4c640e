// The road of one page: the extension fetches the token from the intake
// server of the running program and posts a page, which reaches a listener
// of "lumeq://extract" in the window.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchApp, sleep } from './harness.mjs'

const base = 'http://127.0.0.1:11420'
const origin = 'chrome-extension://e2e'
let app

async function fetchToken() {
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`${base}/token`, { headers: { origin } })
      if (r.status === 200) return await r.text()
    } catch {
      // the server starts with the window; not listening yet
    }
    await sleep(50)
  }
  throw new Error('the intake server did not answer on port 11420')
}

before(async () => {
  app = await launchApp()
})
after(async () => {
  await app?.stop()
})

test('a page posted with the token reaches the page listener, and one without it does not', async () => {
  const token = await fetchToken()
  const stored = await app.invoke('get_secret', { key: 'extension_token' })
  assert.deepEqual(stored, { ok: true, value: token }, 'port 11420 is served by another program')
  assert.match(token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)

  await app.driver.executeScript(`
    window.__pages = []
    window.__LUMEQ__.listen('lumeq://extract', (p) => window.__pages.push(p))`)
  await sleep(200)

  const post = (authorization, body) =>
    fetch(`${base}/extract`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization, origin },
      body: JSON.stringify(body),
    })
  const refused = await post('Bearer not-the-token', { html: '<p>refused</p>' })
  assert.equal(refused.status, 401)

  const page = {
    source_title: 'A page',
    html: '<h1>Hello</h1><p>from the extension</p>',
    source_url: 'https://e.example/a',
  }
  const accepted = await post(`Bearer ${token}`, page)
  assert.equal(accepted.status, 200)
  assert.equal(accepted.headers.get('access-control-allow-origin'), origin)
  assert.equal(await accepted.text(), '')

  let pages = []
  for (let i = 0; i < 100 && pages.length === 0; i++) {
    await sleep(50)
    pages = await app.driver.executeScript('return window.__pages')
  }
  assert.deepEqual(pages, [{ html: page.html, source_url: page.source_url, source_title: page.source_title }])
  assert.deepEqual(Object.keys(pages[0]), ['html', 'source_url', 'source_title'])
})
