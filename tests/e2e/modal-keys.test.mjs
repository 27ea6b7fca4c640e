// Modal dialogs and the keyboard in the real window, with real X keys from
// xdotool: a page that arrives while the header's "+" has the focus takes the
// focus into its import popup, where Enter and Tab act on the popup alone; Tab
// never leaves the settings dialog.
// With LUMEQ_SCREENSHOT_DIR set, screenshots are written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { By, until } from 'selenium-webdriver'
import { fetchIntakeToken, findWindow, launchOnCanvas, saveScreenshot, sleep } from './harness.mjs'

const intake = 'http://127.0.0.1:11420'
const extensionOrigin = 'chrome-extension://e2e'

let app

before(async () => {
  app = await launchOnCanvas()
})
after(async () => {
  await app?.stop()
})

const page = (script, ...args) => app.driver.executeScript(script, ...args)

/** Real key presses into the program's window. */
function keys(...names) {
  execFileSync('xdotool', ['windowfocus', '--sync', findWindow('Lumeq').id])
  for (const name of names) execFileSync('xdotool', ['key', '--clearmodifiers', name])
}

function sessionCount() {
  const file = new Database(join(app.home.config, 'com.lumeq.app', 'lumeq.db'), { readonly: true })
  try {
    return file.prepare('SELECT count(*) AS n FROM sessions').get().n
  } finally {
    file.close()
  }
}

/** The focused element: its class and whether it stands inside the element of this selector. */
const focus = (inside) =>
  page(
    `const a = document.activeElement
     return { cls: a?.className ?? null, inside: !!a?.closest(arguments[0]) }`,
    inside,
  )

test('a page arriving while "+" has the focus: Enter and Tab act only on the import popup', async () => {
  const token = await fetchIntakeToken(extensionOrigin)
  assert.deepEqual(await app.invoke('get_secret', { key: 'extension_token' }), { ok: true, value: token })
  await page(`document.querySelector('.app__new-session').focus()`)
  assert.equal((await focus('.app__header')).inside, true)
  const sessions = sessionCount()
  const posted = await fetch(`${intake}/extract`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}`, origin: extensionOrigin },
    body: JSON.stringify({
      html: '<h1>Tides</h1><p>The moon pulls.</p>',
      source_url: 'https://t.example/',
      source_title: 'Tides',
    }),
  })
  assert.equal(posted.status, 200)
  await app.driver.wait(until.elementLocated(By.css('.extract-mode__popup')), 10000)
  await sleep(300)
  keys('Return')
  await sleep(500)
  assert.equal(sessionCount(), sessions, 'Enter made no session behind the popup')
  assert.equal(await page(`return document.querySelectorAll('.extract-mode__popup').length`), 1)
  assert.equal((await focus('.extract-mode__overlay')).inside, true, 'the focus is in the popup')

  // Round the popup's four controls twice, forwards and back: the focus never leaves it.
  const seen = new Set()
  for (let i = 0; i < 9; i++) {
    keys('Tab')
    const f = await focus('.extract-mode__overlay')
    assert.equal(f.inside, true, `Tab ${i + 1} stays in the popup (${f.cls})`)
    seen.add(f.cls)
  }
  for (let i = 0; i < 9; i++) {
    keys('shift+Tab')
    assert.equal((await focus('.extract-mode__overlay')).inside, true, `Shift+Tab ${i + 1} stays in the popup`)
  }
  assert.ok(seen.has('extract-mode__cancel') && seen.has('extract-mode__btn'), [...seen].join(', '))
  await saveScreenshot('modal-import-popup')

  await app.driver.findElement(By.css('.extract-mode__cancel')).click()
  await app.driver.wait(
    async () => (await page(`return !document.querySelector('.extract-mode__popup')`)) === true,
    5000,
  )
  assert.equal(sessionCount(), sessions)
})

test('Tab and Shift+Tab stay inside the settings dialog', async () => {
  await app.driver.findElement(By.css('.app__settings')).click()
  await app.driver.wait(until.elementLocated(By.css('.settings-modal')), 5000)
  await sleep(400)
  assert.equal((await focus('.settings-overlay')).inside, true, 'the focus moved into the dialog')
  const controls = await page(
    `return document.querySelectorAll('.settings-overlay :is(button, input, select, textarea)').length`,
  )
  for (let i = 0; i <= controls; i++) {
    keys('Tab')
    const f = await focus('.settings-overlay')
    assert.equal(f.inside, true, `Tab ${i + 1} stays in the dialog (${f.cls})`)
  }
  for (let i = 0; i < 4; i++) {
    keys('shift+Tab')
    assert.equal((await focus('.settings-overlay')).inside, true, `Shift+Tab ${i + 1} stays in the dialog`)
  }
  await app.driver.findElement(By.css('.settings-modal__close')).click()
  await app.driver.wait(async () => (await page(`return !document.querySelector('.settings-modal')`)) === true, 5000)
})
