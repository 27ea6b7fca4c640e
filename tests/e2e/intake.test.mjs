// The road of one page: the extension fetches the token from the intake
// server of the running program and posts a page, which reaches a listener
// of "lumeq://extract" in the window.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { By, until } from 'selenium-webdriver'
import { fetchIntakeToken, launchApp, makeHome, removeHome, sleep } from './harness.mjs'

const base = 'http://127.0.0.1:11420'
const origin = 'chrome-extension://e2e'
let app
let home

const post = (authorization, body) =>
  fetch(`${base}/extract`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization, origin },
    body: JSON.stringify(body),
  })

function readDatabase(query, ...params) {
  const file = new Database(join(home.config, 'com.lumeq.app', 'lumeq.db'), { readonly: true })
  try {
    return file.prepare(query).all(...params)
  } finally {
    file.close()
  }
}

const store = `return ((id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(id))`

before(async () => {
  home = makeHome()
  app = await launchApp({ home })
})
after(async () => {
  await app?.stop()
  if (home) await removeHome(home)
})

test('a page posted with the token reaches the page listener, and one without it does not', async () => {
  const token = await fetchIntakeToken(origin)
  const stored = await app.invoke('get_secret', { key: 'extension_token' })
  assert.deepEqual(stored, { ok: true, value: token }, 'port 11420 is served by another program')
  assert.match(token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)

  await app.driver.executeScript(`
    window.__pages = []
    window.__LUMEQ__.listen('lumeq://extract', (p) => window.__pages.push(p))`)
  await sleep(200)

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

test('a page whose title has a surrogate pair across the 50th unit is stored whole and survives a restart', async () => {
  const token = await fetchIntakeToken(origin)
  await app.driver.wait(() => app.driver.executeScript(`${store}('sessions').activeSessionId !== null`), 15000)
  const title = `${'x'.repeat(49)}😀 and the rest of the title`
  const page = {
    source_title: title,
    html: '<h2>North shore</h2>\n<p>Cold water.</p>\n<h2>South shore</h2>\n<p>Reeds.</p>',
    source_url: 'https://lakes.example/',
  }
  assert.equal((await post(`Bearer ${token}`, page)).status, 200)
  const syntactic = await app.driver.wait(
    until.elementLocated(By.xpath('//button[contains(@class, "extract-mode__btn")][.//text()[. = "Syntactic"]]')),
    10000,
  )
  await syntactic.click()

  const ours = "SELECT id, title, subtitle, origin, url FROM sessions WHERE id <> 'demo'"
  await app.driver.wait(() => readDatabase(ours).length === 1, 10000, 'the session was not stored')
  const [session] = readDatabase(ours)
  assert.deepEqual(
    { ...session, id: undefined },
    { id: undefined, title: 'x'.repeat(49), subtitle: title, origin: 'extension', url: page.source_url },
  )
  const atoms = 'SELECT title FROM atoms WHERE session_id = ? ORDER BY title'
  await app.driver.wait(() => readDatabase(atoms, session.id).length === 3, 10000, 'the atoms were not stored')
  assert.deepEqual(
    readDatabase(atoms, session.id).map((a) => a.title),
    ['North shore', 'South shore', title],
  )

  await app.stop()
  app = await launchApp({ home })
  await app.driver.wait(() => app.driver.executeScript(`${store}('sessions').activeSessionId !== null`), 15000)
  const listed = await app.driver.executeScript(`${store}('sessions').sessions.map((s) => [s.id, s.title])`)
  assert.ok(
    listed.some(([id, t]) => id === session.id && t === 'x'.repeat(49)),
    `listed: ${JSON.stringify(listed)}`,
  )
  assert.equal(readDatabase(atoms, session.id).length, 3)
})
