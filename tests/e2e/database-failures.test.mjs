// The database where the environment fails, in the real program: a small
// filesystem that fills up while the person works (a tmpfs in a private mount
// namespace), a file with a damaged header and a file that can only be read.
import { test, after, before } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { By, Key, until } from 'selenium-webdriver'
import {
  driveDialog,
  fetchIntakeToken,
  launchApp,
  makeHome,
  pageOrigin,
  removeHome,
  saveScreenshot,
  sleep,
  waitFor,
  xdo,
} from './harness.mjs'
import { completion, startOllamaPeer } from './ollama-peer.mjs'

let peer
before(async () => {
  peer = await startOllamaPeer()
})
after(async () => {
  await peer?.close()
})

const pinia = `((id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(id))`
const store = `return ${pinia}`
const notice = '.database-notice'

const noticeTexts = (app) =>
  app.driver.executeScript(`const n = document.querySelector('${notice}')
    return n && ['title', 'reason'].map((p) => n.querySelector('.database-notice__' + p).textContent)`)

/** A mount namespace of its own with a 3 MiB tmpfs over the folder, kept until `end`. */
async function smallDisk(dir) {
  mkdirSync(dir, { recursive: true })
  const holder = spawn(
    'unshare',
    [
      '-m',
      '--propagation',
      'private',
      'sh',
      '-c',
      'mount -t tmpfs -o size=3m tmpfs "$0" && echo ready && exec sleep 3600',
      dir,
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  )
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (d) => String(d).includes('ready') && resolve())
    holder.once('exit', (code) => reject(new Error(`the tmpfs could not be mounted (${code})`)))
  })
  return {
    /** The path as the program sees it, from outside its namespace. */
    path: (name) => `/proc/${holder.pid}/root${join(dir, name)}`,
    wrap: ['nsenter', `--mount=/proc/${holder.pid}/ns/mnt`, '--'],
    end: () => holder.kill('SIGKILL'),
  }
}

/**
 * The rows as stored in the program's database, read from a copy of its file and
 * log (SQLite would follow /proc/PID/root out of the namespace).
 */
function readStored(disk, query, ...params) {
  const copy = mkdtempSync(join(tmpdir(), 'lumeq-e2e-stored-'))
  try {
    for (const name of ['lumeq.db', 'lumeq.db-wal'])
      if (existsSync(disk.path(name))) copyFileSync(disk.path(name), join(copy, name))
    const file = new Database(join(copy, 'lumeq.db'))
    try {
      return file.prepare(query).all(...params)
    } finally {
      file.close()
    }
  } finally {
    rmSync(copy, { recursive: true, force: true })
  }
}

/** Writes one file until the filesystem has no room left. */
function fill(file) {
  const chunk = Buffer.alloc(64 * 1024, 0x61)
  try {
    for (let i = 0; i < 1000; i++) writeFileSync(file, chunk, { flag: 'a' })
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error
    return
  }
  throw new Error('the filesystem did not fill up')
}

const cardTitles = (app) =>
  app.driver.executeScript(
    'return [...document.querySelectorAll(".atom-card__title")].map((e) => e.textContent.trim())',
  )

/** The card's top left corner in page coordinates. */
const cardOf = (app, id) =>
  app.driver.executeScript(
    `const r = document.querySelector('[data-id="' + arguments[0] + '"]').getBoundingClientRect()
     return { x: r.left, y: r.top }`,
    id,
  )

async function editTitle(app, id, text) {
  const card = await app.driver.findElement(By.css(`[data-id="${id}"] .atom-card`))
  await app.driver.actions().move({ origin: card }).click().perform()
  const button = (label) =>
    app.driver.wait(
      until.elementLocated(
        By.xpath(
          `//*[@data-id="${id}"]//div[contains(@class,"atom-card__popup")]//button[.//span[@class="btn-label" and text()=" ${label}"]]`,
        ),
      ),
      5000,
    )
  await (await button('Edit')).click()
  const field = await app.driver.wait(until.elementLocated(By.css(`[data-id="${id}"] .atom-card__edit-title`)), 5000)
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'))
  await field.sendKeys(text)
  await (await button('Save')).click()
  await waitFor(async () => (await cardTitles(app)).includes(text), `the title ${text}`, 5000)
  const close = await app.driver.findElements(By.css('.atom-card__popup .atom-card__popup-close'))
  if (close.length > 0) await close[0].click()
}

/** A real drag with the X pointer: press on the card's top, move, release. Answers the drop position in memory. */
async function dragCard(app, id, dx, dy) {
  const origin = await pageOrigin(app.driver)
  const card = await cardOf(app, id)
  const at = (x, y) => xdo('mousemove', Math.round(origin.x + x), Math.round(origin.y + y))
  at(card.x + 40, card.y + 12)
  await sleep(100)
  xdo('mousedown', 1)
  for (let i = 1; i <= 8; i++) {
    at(card.x + 40 + (dx * i) / 8, card.y + 12 + (dy * i) / 8)
    await sleep(30)
  }
  xdo('mouseup', 1)
  await sleep(300)
  return app.driver.executeScript(`${store}('atoms').positions[arguments[0]]`, id)
}

test('a full disk: the notice says why, and after space returns and a restart the edit, drag, answer and page are kept', async () => {
  const home = makeHome()
  const dir = join(home.config, 'com.lumeq.app')
  const disk = await smallDisk(dir)
  try {
    let app = await launchApp({ home, wrap: disk.wrap })
    let made
    try {
      await app.driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
      await app.driver.executeScript(`${store}('sessions').activeModel = 'ollama'`)
      fill(disk.path('filler'))

      // A page from the browser extension, imported syntactically.
      const extension = 'chrome-extension://e2e'
      const token = await fetchIntakeToken(extension)
      const page = {
        html: '<h2>North shore</h2>\n<p>Cold water.</p>\n<h2>South shore</h2>\n<p>Reeds.</p>',
        source_url: 'https://lakes.example/',
        source_title: 'Lakes',
      }
      const posted = await fetch('http://127.0.0.1:11420/extract', {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${token}`, origin: extension },
        body: JSON.stringify(page),
      })
      assert.equal(posted.status, 200)
      const syntactic = await app.driver.wait(
        until.elementLocated(By.xpath('//button[contains(@class, "extract-mode__btn")][.//text()[. = "Syntactic"]]')),
        10000,
      )
      await syntactic.click()
      await waitFor(async () => (await cardTitles(app)).includes('South shore'), 'the page drawn')
      const pageSession = await app.driver.executeScript(`${store}('sessions').activeSessionId`)

      const shown = await waitFor(() => noticeTexts(app), 'the notice')
      assert.deepEqual(shown, ['Changes are not being saved', 'database or disk is full'])
      await saveScreenshot('database-full-notice')

      // A new session and a question in it, answered by the local model.
      await app.driver.findElement(By.css('.app__new-session')).click()
      peer.reset()
      peer.reply(completion('## Tides\nThe moon pulls the sea.\n\n## Spring tides\n- sun and moon in line'))
      await app.driver.findElement(By.css('.input-bar__trigger')).click()
      const area = await app.driver.wait(until.elementLocated(By.css('.input-popup__textarea')), 5000)
      await area.sendKeys('Why are there tides?', Key.ENTER)
      await waitFor(async () => (await cardTitles(app)).includes('Spring tides'), 'the answer drawn')
      const chatSession = await app.driver.executeScript(`${store}('sessions').activeSessionId`)
      assert.notEqual(chatSession, pageSession)
      await sleep(800)

      const answer = await app.driver.executeScript(
        `return ${pinia}('atoms').atoms.filter((a) => a.session_id === arguments[0]).map((a) => [a.id, a.title, a.parent_id])`,
        chatSession,
      )
      const spring = answer.find(([, title]) => title === 'Spring tides')[0]
      const section = answer.find(([, title, parent]) => title === 'Tides' && parent !== null)[0]
      await editTitle(app, spring, 'Edited while full')
      const dropped = await dragCard(app, section, 120, 90)
      assert.ok(dropped, 'the drag moved the card')
      assert.deepEqual(await noticeTexts(app), ['Changes are not being saved', 'database or disk is full'])
      assert.deepEqual(readStored(disk, "SELECT id FROM sessions WHERE id <> 'demo'"), [])

      // Space returns: what waited is written on its own and the notice goes. Only then the next
      // edit: the canvas moves up as the notice goes, and a click aimed before would miss its card.
      rmSync(disk.path('filler'))
      await waitFor(async () => (await noticeTexts(app)) === null, 'the notice to go')
      await editTitle(app, section, 'Edited after')
      assert.equal(await noticeTexts(app), null)
      made = { pageSession, chatSession, moved: section, dropped }
    } finally {
      await app.stop()
    }

    app = await launchApp({ home, wrap: disk.wrap })
    try {
      await app.driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
      const listed = await app.driver.executeScript(`${store}('sessions').sessions.map((s) => s.id)`)
      assert.ok(listed.includes(made.pageSession) && listed.includes(made.chatSession), JSON.stringify(listed))
      assert.equal(await noticeTexts(app), null)
      const titles = (session) =>
        readStored(disk, 'SELECT title FROM atoms WHERE session_id = ? ORDER BY title', session).map((r) => r.title)
      assert.deepEqual(titles(made.pageSession), ['Lakes', 'North shore', 'South shore'])
      assert.deepEqual(titles(made.chatSession), ['Edited after', 'Edited while full', 'Tides'])
      const [moved] = readStored(disk, 'SELECT x, y FROM atoms WHERE id = ?', made.moved)
      assert.deepEqual([moved.x, moved.y], [made.dropped.x, made.dropped.y])
      const [session] = readStored(disk, 'SELECT title, subtitle FROM sessions WHERE id = ?', made.chatSession)
      assert.deepEqual(session, { title: 'Why are there tides?', subtitle: 'Tides' })
    } finally {
      await app.stop()
    }
  } finally {
    disk.end()
    await removeHome(home)
  }
})

test('an export onto a full disk is told in the session panel', async () => {
  const home = makeHome()
  const dir = join(home.config, 'com.lumeq.app')
  const disk = await smallDisk(dir)
  try {
    const app = await launchApp({ home, wrap: disk.wrap })
    try {
      await app.driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
      fill(disk.path('filler'))
      await app.driver.findElement(By.css('.app__history-toggle')).click()
      await app.driver.wait(until.elementLocated(By.css('.history-panel__item')), 5000)
      // Clicks land only once the panel has slid in.
      await app.driver.wait(
        () =>
          app.driver.executeScript(
            'return document.querySelector(".history-panel").getBoundingClientRect().left === 0',
          ),
        5000,
      )
      await sleep(300)
      await app.driver.findElement(By.css('.history-panel__item [aria-label="Export session"]')).click()
      driveDialog(
        'Save File',
        ['key', '--clearmodifiers', 'ctrl+a'],
        ['type', '--delay', '20', join(dir, 'tutorial.lumeq.json')],
        ['sleep', '0.5'],
        ['key', '--clearmodifiers', 'Return'],
      )
      const told = await app.driver.wait(until.elementLocated(By.css('.history-panel__export-error')), 10000)
      assert.match(await told.getText(), /^"Lumeq — how it works" was not exported: .*No space left on device/)
      await saveScreenshot('export-full-disk')
    } finally {
      await app.stop()
    }
  } finally {
    disk.end()
    await removeHome(home)
  }
})

/** A database the program made and closed, with a session of the person's own. */
async function madeDatabase(home) {
  const app = await launchApp({ home })
  try {
    await app.driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
  } finally {
    await app.stop()
  }
  const file = new Database(join(home.config, 'com.lumeq.app', 'lumeq.db'))
  try {
    file
      .prepare(
        "INSERT INTO sessions (id, title, created_at, updated_at, pinned, token_count, origin) VALUES ('mine', 'Mine', 1, 1, 0, 0, 'internal')",
      )
      .run()
    file.pragma('wal_checkpoint(TRUNCATE)')
  } finally {
    file.close()
  }
}

test('a database with a damaged header: the window says it could not be opened, and the file stays as it was', async () => {
  const home = makeHome()
  try {
    await madeDatabase(home)
    const path = join(home.config, 'com.lumeq.app', 'lumeq.db')
    const damaged = readFileSync(path)
    damaged.write('not a database!', 0, 'latin1')
    writeFileSync(path, damaged)
    const app = await launchApp({ home })
    try {
      const shown = await waitFor(() => noticeTexts(app), 'the notice')
      assert.deepEqual(shown, [
        'The database could not be opened',
        `cannot open the database ${path}: file is not a database`,
      ])
      // Start-up goes on without sessions: the canvas shows its empty state.
      await app.driver.wait(until.elementLocated(By.css('.canvas-wrap')), 15000)
      await saveScreenshot('database-damaged')
      // Work goes on in memory; its writes do not touch the file either.
      await app.driver.findElement(By.css('.app__new-session')).click()
      await sleep(1000)
    } finally {
      await app.stop()
    }
    assert.ok(readFileSync(path).equals(damaged), 'the damaged file was changed')
  } finally {
    await removeHome(home)
  }
})

test('a read-only database: its sessions are listed, the notice says why changes are not saved, and the file stays as it was', async () => {
  const home = makeHome()
  try {
    await madeDatabase(home)
    const path = join(home.config, 'com.lumeq.app', 'lumeq.db')
    const copy = join(home.root, 'before.db')
    copyFileSync(path, copy)
    chmodSync(path, 0o444)
    // Without the capability to override file permissions, as any user but root runs it.
    const app = await launchApp({ home, wrap: ['setpriv', '--bounding-set', '-dac_override,-dac_read_search', '--'] })
    try {
      await app.driver.wait(
        async () => (await app.driver.executeScript(`${store}('sessions').sessions.length`)) === 2,
        15000,
        'the sessions were not listed',
      )
      const shown = await waitFor(() => noticeTexts(app), 'the notice')
      assert.deepEqual(shown, ['Changes are not being saved', 'attempt to write a readonly database'])
      await app.driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
      await saveScreenshot('database-read-only')
    } finally {
      await app.stop()
    }
    assert.ok(readFileSync(path).equals(readFileSync(copy)), 'the read-only file was changed')
  } finally {
    await removeHome(home)
  }
})
