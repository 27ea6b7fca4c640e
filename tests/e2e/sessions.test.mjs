// The session list and page import in the real window: real clicks and keys
// through WebDriver, the real GTK save and open dialogs driven with xdotool, a
// page posted to the real intake server as a browser extension posts it, and
// the database file the program writes read back directly.
// With LUMEQ_SCREENSHOT_DIR set, screenshots are written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { By, Key, until } from 'selenium-webdriver'
import {
  countOf,
  driveDialog,
  fetchIntakeToken,
  launchApp,
  sleep,
  typeLocation,
  waitFor,
  saveScreenshot,
} from './harness.mjs'

const intake = 'http://127.0.0.1:11420'
const extensionOrigin = 'chrome-extension://e2e'
const tutorial = 'Lumeq — how it works'

let app
let dir
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-sessions-'))
  app = await launchApp()
  await app.driver.wait(until.elementLocated(By.css('.app__header')), 10000)
  // Start-up has opened the tutorial once the atoms store holds its atoms.
  await app.driver.wait(() => store('atoms', (s) => s.atoms.length > 0), 10000)
})
after(async () => {
  await app?.stop()
  rmSync(dir, { recursive: true, force: true })
})

/** Reads a value from one of the page's own stores. */
function store(id, read) {
  return app.driver.executeScript(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(arguments[0])
     return (${read})(s)`,
    id,
  )
}

function rows(query, ...values) {
  const file = new Database(join(app.home.config, 'com.lumeq.app', 'lumeq.db'), { readonly: true })
  try {
    return file.prepare(query).all(...values)
  } finally {
    file.close()
  }
}

const css = (selector) => app.driver.findElement(By.css(selector))
const count = (selector) => countOf(app.driver, selector)

async function openPanel() {
  if ((await count('.history-panel')) === 0) await (await css('.app__history-toggle')).click()
  await app.driver.wait(until.elementLocated(By.css('.history-panel__item')), 5000)
  // Clicks land only once the panel has slid in.
  await app.driver.wait(
    () =>
      app.driver.executeScript('return document.querySelector(".history-panel").getBoundingClientRect().left === 0'),
    5000,
  )
  await sleep(300)
}

// WebDriver's visible text leaves out one-line elements cut with an ellipsis, so their text is read as it stands.
const textOf = async (element) => (await element.getAttribute('textContent')).trim()

async function closePanel() {
  await (await css('.history-overlay')).click()
  await app.driver.wait(async () => (await count('.history-panel')) === 0, 5000, 'the panel did not close')
}

// Found in one step in the page, so that a list drawn again meanwhile leaves no stale element behind.
async function entry(title) {
  const item = await app.driver.executeScript(
    `return [...document.querySelectorAll('.history-panel__item')].find(
      (i) => i.querySelector('.history-panel__item-title')?.textContent.trim() === arguments[0]) ?? null`,
    title,
  )
  if (!item) throw new Error(`no entry titled ${title}`)
  return item
}

function dialogShown(title) {
  try {
    execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`])
    return true
  } catch {
    return false
  }
}

test('a session exported through the save dialog comes back through the open dialog as a twin with new ids', async () => {
  await openPanel()
  await saveScreenshot('sessions-panel')
  const target = join(dir, 'tutorial.lumeq.json')
  await (await (await entry(tutorial)).findElement(By.css('[aria-label="Export session"]'))).click()
  driveDialog(
    'Save File',
    ['key', '--clearmodifiers', 'ctrl+a'],
    ['type', '--delay', '20', target],
    ['sleep', '0.5'],
    ['key', '--clearmodifiers', 'Return'],
  )
  const text = await waitFor(() => {
    try {
      return readFileSync(target, 'utf8')
    } catch {
      return null
    }
  }, 'the session file was not written')
  const file = JSON.parse(text)
  assert.deepEqual(Object.keys(file), ['version', 'session', 'atoms', 'skiaLinks'])
  assert.equal(file.session.title, tutorial)
  assert.ok(text.startsWith('{\n  "version": 1,\n'))
  // The panel stays open after an export.
  assert.equal(await count('.history-panel'), 1)

  await app.driver.executeScript(`window.__errors = []
    const original = console.error
    console.error = (...args) => { window.__errors.push(args.map(String).join(' ')); original(...args) }`)
  await (await css('.history-panel__import')).click()
  driveDialog('Open File', ...typeLocation(target), ['sleep', '1'], ['key', '--clearmodifiers', 'Return'])
  const closed = async () => (await count('.history-panel')) === 0
  try {
    await app.driver.wait(closed, 10000)
  } catch {
    // The location field's completion can swallow the first Return on a busy machine.
    if (dialogShown('Open File')) driveDialog('Open File', ['key', '--clearmodifiers', 'Return'])
  }
  try {
    await app.driver.wait(closed, 20000)
  } catch {
    await saveScreenshot('sessions-import-stuck')
    assert.fail(`the panel did not close: ${await app.driver.executeScript('return window.__errors.join("; ")')}`)
  }
  const sessions = rows('SELECT id, title, pinned FROM sessions ORDER BY created_at')
  assert.equal(sessions.length, 2)
  const [original, twin] = sessions
  assert.deepEqual([original.id, original.title, twin.title, twin.pinned], ['demo', tutorial, tutorial, 0])
  assert.equal(await store('sessions', (s) => s.activeSessionId), twin.id)
  const before = rows('SELECT * FROM atoms WHERE session_id = ? ORDER BY timestamp, title', 'demo')
  const after = rows('SELECT * FROM atoms WHERE session_id = ? ORDER BY timestamp, title', twin.id)
  assert.equal(after.length, before.length)
  assert.deepEqual(
    after.map((a) => [a.title, a.body, a.depth, a.x, a.y]),
    before.map((a) => [a.title, a.body, a.depth, a.x, a.y]),
  )
  const oldIds = new Set(before.map((a) => a.id))
  assert.ok(after.every((a) => !oldIds.has(a.id)))
  const twinIds = new Set(after.map((a) => a.id))
  assert.ok(after.every((a) => a.parent_id === null || twinIds.has(a.parent_id)))

  // A file that is not UTF-8 is refused by the file service; the stored sessions stay as they were.
  const broken = join(dir, 'broken.lumeq.json')
  writeFileSync(broken, Buffer.from([0x7b, 0xff, 0xfe, 0x7d]))
  await openPanel()
  await (await css('.history-panel__import')).click()
  driveDialog('Open File', ...typeLocation(broken), ['sleep', '1'], ['key', '--clearmodifiers', 'Return'])
  await app.driver.wait(
    async () => (await textOf(await css('.history-panel__import'))) === '↑',
    10000,
    'the import of a file that is not UTF-8 did not end',
  )
  await saveScreenshot('sessions-refused-file')
  assert.equal(await count('.history-panel'), 1)
  // The person is told why, in the panel.
  assert.equal(
    await textOf(await css('.history-panel__import-error')),
    `cannot read file ${broken}: it is not UTF-8 text`,
  )
  assert.deepEqual(rows('SELECT id FROM sessions ORDER BY created_at'), [{ id: 'demo' }, { id: twin.id }])
  await closePanel()
})

test('a double-click on a title renames without opening; a single click on it opens once no second follows', async () => {
  await openPanel()
  const active = await store('sessions', (s) => s.activeSessionId)
  const title = await (await entry(tutorial)).findElement(By.css('.history-panel__item-title'))
  const other = await store('sessions', (s) => s.sortedSessions.find((x) => x.id !== s.activeSessionId).id)
  assert.equal(other, 'demo')
  await app.driver.actions().doubleClick(title).perform()
  const input = await app.driver.wait(until.elementLocated(By.css('.history-panel__item-title-input')), 3000)
  await sleep(800)
  assert.equal(await store('sessions', (s) => s.activeSessionId), active)
  assert.equal(await count('.history-panel'), 1)
  assert.equal(
    await app.driver.executeScript('return document.activeElement.className'),
    'history-panel__item-title-input',
  )
  assert.equal(
    await app.driver.executeScript(
      'const e = document.activeElement; return e.value.slice(e.selectionStart, e.selectionEnd)',
    ),
    tutorial,
  )
  await saveScreenshot('sessions-rename')
  await input.sendKeys('  Renamed tour  ', Key.ENTER)
  await waitFor(() => rows("SELECT title FROM sessions WHERE id = 'demo'")[0].title === 'Renamed tour', 'not saved')
  assert.equal(await count('.history-panel__item-title-input'), 0)
  assert.equal(await store('sessions', (s) => s.activeSessionId), active)

  await (await (await entry('Renamed tour')).findElement(By.css('.history-panel__item-title'))).click()
  await app.driver.wait(async () => (await count('.history-panel')) === 0, 5000, 'the single click did not open')
  assert.equal(await store('sessions', (s) => s.activeSessionId), 'demo')
})

test('the info popup, pinning and deleting, with real clicks', async () => {
  await openPanel()
  const twin = await entry(tutorial)
  await (await twin.findElement(By.css('[aria-label="Session info"]'))).click()
  const popup = await app.driver.wait(until.elementLocated(By.css('.history-panel__meta-popup')), 3000)
  await sleep(300)
  assert.match(
    await textOf(popup),
    /^×\s*Lumeq — how it works\s*Origin\s*internal\s*Created\s*\d{2} [A-Z][a-z]{2},? \d{2}:\d{2}$/,
  )
  await saveScreenshot('sessions-info')
  await (await css('.history-panel__meta-close')).click()
  await app.driver.wait(async () => (await count('.history-panel__meta-popup')) === 0, 3000)

  // The renamed tutorial is pinned; unpinning it puts the newer twin first at once.
  assert.equal(await textOf(await css('.history-panel__item-title')), 'Renamed tour')
  await (await (await entry('Renamed tour')).findElement(By.css('[aria-label="Unpin"]'))).click()
  assert.equal(await textOf(await css('.history-panel__item-title')), tutorial)
  await waitFor(
    () => rows("SELECT pinned FROM sessions WHERE id = 'demo'")[0]?.pinned === 0,
    'the unpin was not stored',
  )

  const twinId = await store('sessions', (s) => s.sessions.find((x) => x.id !== 'demo').id)
  await (await (await entry(tutorial)).findElement(By.css('[aria-label="Delete session"]'))).click()
  await waitFor(() => rows('SELECT id FROM sessions WHERE id = ?', twinId).length === 0, 'not deleted')
  assert.deepEqual(rows('SELECT count(*) AS n FROM atoms WHERE session_id = ?', twinId), [{ n: 0 }])
  assert.equal(await count('.history-panel'), 1)
  await closePanel()
})

test('a posted page asks how to import it; Syntactic stores its headings as an extension session; Ctrl+Z removes them', async () => {
  const token = await fetchIntakeToken(extensionOrigin)
  const stored = await app.invoke('get_secret', { key: 'extension_token' })
  assert.deepEqual(stored, { ok: true, value: token }, 'port 11420 is served by another program')
  // The atoms in memory before the page: the undo must come back to exactly these.
  const before = await store('atoms', (s) => s.atoms.map((a) => a.id).sort())
  const page = {
    html: '<h1>Alpine lakes</h1><h2>Formation</h2><p>Glaciers carved the basins.</p><h2>Wildlife</h2><p>Trout and newts.</p>',
    source_url: 'https://lakes.example/alpine',
    source_title: 'Alpine lakes — a field guide',
  }
  const posted = await fetch(`${intake}/extract`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}`, origin: extensionOrigin },
    body: JSON.stringify(page),
  })
  assert.equal(posted.status, 200)
  const popup = await app.driver.wait(until.elementLocated(By.css('.extract-mode__popup')), 10000)
  assert.equal(await (await css('.extract-mode__title')).getText(), 'HOW TO IMPORT THIS PAGE?')
  assert.equal(await textOf(await css('.extract-mode__page-title')), page.source_title)
  await saveScreenshot('page-import-popup')
  // Neither a click beside the popup nor Escape closes it.
  await app.driver.actions().move({ x: 10, y: 10 }).click().perform()
  await app.driver.actions().sendKeys(Key.ESCAPE).perform()
  await sleep(300)
  assert.equal(await popup.isDisplayed(), true)

  await (await css('.extract-mode__btn')).click()
  await app.driver.wait(async () => (await count('.extract-mode__popup')) === 0, 5000)
  const session = await waitFor(
    () => rows("SELECT * FROM sessions WHERE origin = 'extension'")[0],
    'no extension session was stored',
  )
  assert.equal(session.title, page.source_title.slice(0, 50))
  assert.equal(session.url, page.source_url)
  const titles = await waitFor(async () => {
    const made = await store(
      'atoms',
      `(s) => s.atoms.filter((a) => a.session_id === ${JSON.stringify(session.id)}).length`,
    )
    const found = rows('SELECT title FROM atoms WHERE session_id = ? ORDER BY timestamp, depth', session.id)
    return made > 1 && found.length === made && found.map((a) => a.title)
  }, 'the atoms were not stored')
  assert.equal(titles[0], page.source_title)
  assert.ok(titles.includes('Formation') && titles.includes('Wildlife'), titles.join(' | '))
  await waitFor(() => store('history', (h) => h._stack.length >= 2), 'no history step after the save')
  assert.equal(await (await css('.app__mode-value')).getText(), 'syntactic')

  await (await css('.app__brand')).click()
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys('z').keyUp(Key.CONTROL).perform()
  await waitFor(
    () => rows('SELECT count(*) AS n FROM atoms WHERE session_id = ?', session.id)[0].n === 0,
    'Ctrl+Z did not remove the imported atoms',
  )
  assert.deepEqual(await store('atoms', (s) => s.atoms.map((a) => a.id).sort()), before)
})

test('a session opened while a big one is still being read is the one shown, with its own cards alone', async () => {
  // Two sessions written straight into the database file and listed, as a later start would list them.
  const file = new Database(join(app.home.config, 'com.lumeq.app', 'lumeq.db'))
  const sessions = [
    { id: 'e2e-big', title: 'Big while read', n: 3000 },
    { id: 'e2e-small', title: 'Small meanwhile', n: 6 },
  ]
  try {
    const insert = file.prepare(
      `INSERT INTO atoms (id, title, body, parent_id, session_id, timestamp, x, y)
       VALUES (?, ?, 'A body.', ?, ?, ?, ?, ?)`,
    )
    file.transaction(() => {
      for (const s of sessions) {
        file
          .prepare(
            'INSERT INTO sessions (id, title, created_at, updated_at, pinned, token_count, origin) VALUES (?, ?, 1, 1, 0, 0, ?)',
          )
          .run(s.id, s.title, 'internal')
        for (let i = 0; i < s.n; i++)
          insert.run(
            `${s.id}-${i}`,
            `${s.title} ${i}`,
            i === 0 ? null : `${s.id}-0`,
            s.id,
            1000 + i,
            (i % 20) * 300,
            Math.floor(i / 20) * 160,
          )
      }
    })()
  } finally {
    file.close()
  }
  await app.driver.executeScript(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('sessions')
     for (const [id, title] of arguments[0]) s.sessions.push({ id, title, created_at: 1, updated_at: 1, pinned: false, token_count: 0, origin: 'internal' })`,
    sessions.map((s) => [s.id, s.title]),
  )
  await openPanel()
  const meta = async (title) => (await entry(title)).findElement(By.css('.history-panel__item-meta'))
  const big = await meta('Big while read')
  const small = await meta('Small meanwhile')
  await big.click()
  await small.click()
  await app.driver.wait(async () => (await count('.history-panel')) === 0, 10000, 'the panel did not close')
  // Settled: the cards drawn stay the same for a while.
  let drawn = null
  await waitFor(async () => {
    const now = await app.driver.executeScript(
      `return [...document.querySelectorAll('.canvas__atom-wrapper')].map((c) => c.dataset.id).sort().join(' ')`,
    )
    const same = now !== '' && now === drawn
    drawn = now
    await sleep(500)
    return same
  }, 'the cards did not settle')
  assert.equal(await store('sessions', (s) => s.activeSessionId), 'e2e-small')
  assert.deepEqual(drawn.split(' '), Array.from({ length: 6 }, (_, i) => `e2e-small-${i}`).sort())
  // The opening of the big session stopped: none of its atoms entered memory.
  assert.equal(await store('atoms', (s) => s.atoms.filter((a) => a.session_id === 'e2e-big').length), 0)
})
