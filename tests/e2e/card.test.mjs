// The atom card in the real program: the tutorial session's cards on the canvas,
// opened with real clicks, edited with real keys, and checked in the database file.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { Key } from 'selenium-webdriver'
import {
  countOf,
  launchApp,
  makeHome,
  pageOrigin,
  recordUrlOpens,
  saveScreenshot,
  sleep,
  waitFor,
  xdo,
} from './harness.mjs'

const ids = {
  root: '00000001-0000-4000-8000-000000000001',
  navigate: '00000001-0000-4000-8000-000000000002',
  head: '00000001-0000-4000-8000-000000000004',
  connect: '00000001-0000-4000-8000-000000000005',
  sessions: '00000001-0000-4000-8000-000000000006',
}

let app
let home
let recorded
let menuLog

function atomRow(id) {
  const file = new Database(join(home.config, 'com.lumeq.app', 'lumeq.db'), { readonly: true })
  try {
    return file.prepare('SELECT * FROM atoms WHERE id = ?').get(id) ?? null
  } finally {
    file.close()
  }
}

const script = (body, ...args) => app.driver.executeScript(body, ...args)
const cardEl = (id) => app.driver.findElement({ css: `[data-id="${id}"] .atom-card` })
const popupButton = (id, label) =>
  app.driver.findElement({
    xpath: `//*[@data-id="${id}"]//div[contains(@class,"atom-card__popup")]//button[.//span[@class="btn-label" and text()=" ${label}"]]`,
  })
/** Selects the field's text with Ctrl+A and types over it, as a person does. */
async function replaceText(field, text) {
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'))
  await field.sendKeys(text)
}
const clickOn = (el) => app.driver.actions().move({ origin: el }).click().perform()
const popupShown = (id) => script(`return !!document.querySelector('[data-id="${id}"] .atom-card__popup')`)

async function openCard(id) {
  await script(`document.querySelector('[data-id="${id}"]').scrollIntoView({ block: 'center', inline: 'center' })`)
  await clickOn(await cardEl(id))
  await waitFor(() => script(`return !!document.querySelector('[data-id="${id}"] .atom-card__popup')`), 'the popup')
}

async function closeAnyPopup() {
  const close = await app.driver.findElements({ css: '.atom-card__popup .atom-card__popup-close' })
  if (close.length > 0) await close[0].click()
}

before(async () => {
  home = makeHome()
  recorded = recordUrlOpens(home, ['http', 'https'])
  menuLog = join(home.root, 'menus.log')
  app = await launchApp({ home, env: { LUMEQ_CONTEXT_MENU_LOG: menuLog } })
  await waitFor(() => script('return document.querySelectorAll(".canvas .atom-card").length >= 6'), 'the cards', 15000)
  // The fit and its scrolls run after the first renders.
  await sleep(800)
})
after(async () => {
  await app?.stop()
})

test("the tutorial session's cards are drawn with their titles", async () => {
  const titles = await script(
    'return [...document.querySelectorAll(".canvas .atom-card__title")].map((t) => t.textContent)',
  )
  for (const title of ['Lumeq', 'Navigate', 'Head mode', 'Expand', 'Connect', 'Sessions']) {
    assert.ok(titles.includes(title), `${title} among ${titles}`)
  }
  const boxes = await script(`return [...document.querySelectorAll('.canvas .atom-card')].map((c) => {
    const r = c.getBoundingClientRect(); return r.width > 0 && r.height > 0 })`)
  assert.ok(boxes.every(Boolean), 'every card has a box')
})

test('a real click opens the popup with both action rows; a second click leaves it open', async () => {
  await openCard(ids.navigate)
  const rows = await script(`const p = document.querySelector('[data-id="${ids.navigate}"] .atom-card__popup')
    return [...p.querySelectorAll('.atom-card__popup-actions')].map((r) =>
      [...r.querySelectorAll('.btn-label')].map((l) => l.textContent))`)
  assert.deepEqual(rows, [
    [' Set head', ' Relevant', ' DeepSearch', ' Colors'],
    [' Edit', ' Insert', ' Copy', ' Delete'],
  ])
  await clickOn(await cardEl(ids.navigate))
  await sleep(200)
  assert.equal(await popupShown(ids.navigate), true)
  // The popup stands inside the window.
  const right = await script(
    `return document.querySelector('[data-id="${ids.navigate}"] .atom-card__popup').getBoundingClientRect().right`,
  )
  assert.ok(right <= (await script('return window.innerWidth')))
  await closeAnyPopup()
  assert.equal(await popupShown(ids.navigate), false)
})

test('Edit, typed keys and Save change the title in the database; full screen keeps the typed body', async () => {
  await openCard(ids.navigate)
  await (await popupButton(ids.navigate, 'Edit')).click()
  const title = await app.driver.findElement({ css: `[data-id="${ids.navigate}"] .atom-card__edit-title` })
  assert.equal(await script('return document.activeElement.className'), await title.getAttribute('class'))
  await replaceText(title, 'Panning around')
  await app.driver.findElement({ css: `[data-id="${ids.navigate}"] .atom-card__edit-fs-btn` }).click()
  const fsBody = await app.driver.findElement({ css: '.atom-edit-fs-body' })
  await replaceText(fsBody, 'Typed in full screen')
  await app.driver.findElement({ css: '.atom-edit-fs-exit' }).click()
  const body = await app.driver.findElement({ css: `[data-id="${ids.navigate}"] .atom-card__edit-body` })
  assert.equal(await body.getAttribute('value'), 'Typed in full screen')
  await (await popupButton(ids.navigate, 'Save')).click()
  const row = await waitFor(() => {
    const r = atomRow(ids.navigate)
    return r?.title === 'Panning around' && r
  }, 'the saved title')
  assert.equal(row.body, 'Typed in full screen')
  const shown = await (await cardEl(ids.navigate)).findElement({ css: '.atom-card__title' }).getText()
  assert.equal(shown, 'Panning around')
  await closeAnyPopup()
})

test('a palette colour and its fading propagation reach the database', async () => {
  await openCard(ids.root)
  await (await popupButton(ids.root, 'Colors')).click()
  await app.driver.findElement({ css: `[data-id="${ids.root}"] .atom-card__swatch[title="Azure"]` }).click()
  await waitFor(() => atomRow(ids.root)?.color === '#2b7fd4', 'the root colour')
  await (await popupButton(ids.root, 'Colors')).click()
  await app.driver.findElement({ css: `[data-id="${ids.root}"] .atom-card__swatch--propagate` }).click()
  await waitFor(() => atomRow(ids.connect)?.color === 'rgba(43,127,212,0.72)', 'the faded child colour')
  // The card's border eases to the colour.
  await waitFor(
    async () =>
      (await script(
        `return getComputedStyle(document.querySelector('[data-id="${ids.connect}"] .atom-card')).borderLeftColor`,
      )) === 'rgba(43, 127, 212, 0.72)',
    'the faded border',
  )
  await closeAnyPopup()
})

/** In the open card: Edit, the body typed over, Save, and the row in the database. */
async function saveBody(id, text) {
  await (await popupButton(id, 'Edit')).click()
  const body = await app.driver.findElement({ css: `[data-id="${id}"] .atom-card__edit-body` })
  await replaceText(body, text)
  await (await popupButton(id, 'Save')).click()
  await waitFor(() => atomRow(id)?.body === text, 'the saved body')
}

const guideBody = 'Read [the guide](https://example.org/guide?x=1) first.'

test("with media on, a link of the atom's body opens in the system browser", async () => {
  await openCard(ids.sessions)
  await saveBody(ids.sessions, guideBody)
  assert.equal((await app.driver.findElements({ css: '.atom-card__media' })).length, 0)
  await app.driver.findElement({ css: '.app__media-toggle' }).click()
  const link = await waitFor(async () => {
    const found = await app.driver.findElements({ css: `[data-id="${ids.sessions}"] .atom-card__media-item--link` })
    return found[0]
  }, 'the media list')
  assert.equal(await link.getAttribute('textContent'), '↗ the guide')
  const before = await app.driver.getCurrentUrl()
  await link.click()
  await waitFor(() => recorded().includes('https://example.org/guide?x=1'), 'the opened URL')
  assert.equal(await app.driver.getCurrentUrl(), before)
  assert.equal(await popupShown(ids.sessions), true)
  await app.driver.findElement({ css: '.app__media-toggle' }).click()
  await closeAnyPopup()
})

test('Delete removes a card without children at once, with its row; with children it asks first', async () => {
  await openCard(ids.connect)
  await (await popupButton(ids.connect, 'Delete')).click()
  await waitFor(async () => (await countOf(app.driver, `[data-id="${ids.connect}"]`)) === 0, 'no card')
  await waitFor(() => atomRow(ids.connect) === null, 'the row removed')

  await openCard(ids.root)
  await (await popupButton(ids.root, 'Delete')).click()
  const question = await app.driver.findElement({ css: `[data-id="${ids.root}"] .atom-card__popup-text` })
  assert.equal(await question.getText(), 'Delete Lumeq?')
  await (await popupButton(ids.root, 'Cancel')).click()
  assert.ok(atomRow(ids.root))
  await closeAnyPopup()
})

const storeState = (expression) =>
  script(`const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
    const state = pinia.state.value
    return ${expression}`)

test('Copy puts the subtree on the clipboard; with a drop pending a click pastes it under the clicked card', async () => {
  await openCard(ids.root)
  await (await popupButton(ids.root, 'Copy')).click()
  assert.equal(await popupShown(ids.root), false)
  const entry = await storeState('state.clipboard.entries.map((e) => [e.rootTitle, e.atoms.length])')
  assert.equal(entry.length, 1)
  assert.equal(entry[0][0], 'Lumeq')
  await script(
    `document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.clipboard.pendingDropIndex = 0`,
  )
  await waitFor(
    () => script(`return !!document.querySelector('[data-id="${ids.navigate}"] .atom-card--droptarget')`),
    'drop targets',
  )
  await clickOn(await cardEl(ids.navigate))
  const pastedId = await waitFor(
    () => storeState(`state.atoms.atoms.find((a) => a.parent_id === '${ids.navigate}' && a.title === 'Lumeq')?.id`),
    'the pasted root',
  )
  await waitFor(() => atomRow(pastedId)?.parent_id === ids.navigate, 'the pasted row')
  assert.equal(await storeState('state.clipboard.pendingDropIndex'), null)
  assert.equal(await popupShown(ids.navigate), false)
})

test('at the right window edge the popup is pulled inside; near the canvas bottom it opens above the card', async () => {
  // Scroll the field so that the card sticks 30 px out of the window on the right and sits at the canvas bottom.
  await script(`const canvas = document.querySelector('.canvas')
    const card = document.querySelector('[data-id="${ids.head}"] .atom-card').getBoundingClientRect()
    const area = canvas.getBoundingClientRect()
    canvas.scrollLeft -= window.innerWidth + 30 - card.right
    canvas.scrollTop -= area.bottom - 10 - card.bottom`)
  await sleep(300)
  const box = await script(
    `const r = document.querySelector('[data-id="${ids.head}"] .atom-card').getBoundingClientRect()
     return { right: r.right, bottom: r.bottom, width: window.innerWidth }`,
  )
  assert.ok(box.right > box.width, `the card passes the right edge: ${JSON.stringify(box)}`)
  const card = await cardEl(ids.head)
  await app.driver.actions().move({ origin: card, x: -60, y: -5 }).click().perform()
  await waitFor(() => popupShown(ids.head), 'the popup')
  const placed =
    await script(`const card = document.querySelector('[data-id="${ids.head}"] .atom-card').getBoundingClientRect()
    const popup = document.querySelector('[data-id="${ids.head}"] .atom-card__popup').getBoundingClientRect()
    return { right: popup.right, bottom: popup.bottom, cardTop: card.top, width: window.innerWidth }`)
  assert.ok(Math.abs(placed.right - (placed.width - 8)) < 1, `8 px inside the window: ${JSON.stringify(placed)}`)
  assert.ok(placed.bottom <= placed.cardTop, `above the card: ${JSON.stringify(placed)}`)
  await closeAnyPopup()
})

test("a real wheel notch over the editor's body stays in the field; the canvas does not zoom", async () => {
  await openCard(ids.navigate)
  await (await popupButton(ids.navigate, 'Edit')).click()
  const body = await app.driver.findElement({ css: `[data-id="${ids.navigate}"] .atom-card__edit-body` })
  await replaceText(body, Array.from({ length: 40 }, (_, i) => `line ${i}`).join(Key.ENTER))
  const zoom = () => script("return document.querySelector('.canvas__field').style.transform")
  const before = await zoom()
  const origin = await pageOrigin(app.driver)
  const r = await script(
    `const r = document.querySelector('[data-id="${ids.navigate}"] .atom-card__edit-body').getBoundingClientRect()
     return [r.left + r.width / 2, r.top + r.height / 2]`,
  )
  xdo('mousemove', Math.round(origin.x + r[0]), Math.round(origin.y + r[1]))
  await sleep(150)
  xdo('click', 5)
  await waitFor(
    () => script(`return document.querySelector('[data-id="${ids.navigate}"] .atom-card__edit-body').scrollTop > 0`),
    'the body scrolled',
  )
  await sleep(200)
  assert.equal(await zoom(), before)
  await (await popupButton(ids.navigate, 'Cancel')).click()
  await closeAnyPopup()
})

/** The program's windows that are on screen now (a context menu is one of them while it shows). */
const shownWindows = () =>
  execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'Lumeq'], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)

/** A real right click at the middle of the element; answers the windows it brought up. */
async function rightClickWindows(origin, selector) {
  const r = await script(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect()
    return [r.left + r.width / 2, r.top + r.height / 2]`,
    selector,
  )
  const before = shownWindows()
  xdo('mousemove', Math.round(origin.x + r[0]), Math.round(origin.y + r[1]))
  await sleep(150)
  xdo('click', 3)
  await sleep(1000)
  return shownWindows().filter((id) => !before.includes(id))
}

test("the web view's own menu offers no action on a media link; a text field keeps its menu", async () => {
  await openCard(ids.sessions)
  await saveBody(ids.sessions, guideBody)
  await app.driver.findElement({ css: '.app__media-toggle' }).click()
  const link = `[data-id="${ids.sessions}"] .atom-card__media-item--link`
  await waitFor(() => script(`return !!document.querySelector('${link}')`), 'the media list')
  await script(`window.__menuOn = null
    addEventListener('contextmenu', (e) => (window.__menuOn = e.target.closest('a')?.getAttribute('href') ?? ''), true)`)
  const origin = await pageOrigin(app.driver)
  const opened = recorded().length
  const before = await app.driver.getCurrentUrl()

  const onLink = await rightClickWindows(origin, link)
  assert.equal(await script('return window.__menuOn'), 'https://example.org/guide?x=1', 'the right click hit the link')
  await saveScreenshot('card-link-menu')
  assert.deepEqual(onLink, [], 'no menu is shown for the link')
  assert.equal(recorded().length, opened)
  assert.equal(await app.driver.getCurrentUrl(), before)

  // The same kind of click on a text field brings up its editing menu.
  await (await popupButton(ids.sessions, 'Edit')).click()
  const onField = await rightClickWindows(origin, `[data-id="${ids.sessions}"] .atom-card__edit-body`)
  assert.equal(onField.length, 1, 'the text field has its menu')
  xdo('key', 'Escape')
  await waitFor(() => shownWindows().every((id) => !onField.includes(id)), 'the menu closed')
  await (await popupButton(ids.sessions, 'Cancel')).click()

  await app.driver.findElement({ css: '.app__media-toggle' }).click()
  await closeAnyPopup()
})

/** The menus the web view was asked for since the start, each as the actions it still offers. */
const menusAskedFor = () => (existsSync(menuLog) ? readFileSync(menuLog, 'utf8').split('\n').slice(0, -1) : [])

/** A right click at the element; answers what the web view's menu then offers (null: it was not asked for). */
async function menuAt(origin, selector) {
  const before = menusAskedFor().length
  const windows = await rightClickWindows(origin, selector)
  const after = menusAskedFor()
  xdo('key', 'Escape')
  return { windows, offered: after.length > before ? after.at(-1).split(' ').filter(Boolean) : null }
}

test("the web view's menu on a card's plain text offers no navigation; a text field keeps its editing actions", async () => {
  await closeAnyPopup()
  await script(`document.querySelector('[data-id="${ids.root}"]').scrollIntoView({ block: 'center', inline: 'center' })
    window.__sameDocument = true`)
  const origin = await pageOrigin(app.driver)
  // Plain text had only Back, Forward, Stop and Reload: now nothing, and no menu is shown.
  for (const selector of [
    `[data-id="${ids.root}"] .atom-card__title`,
    `[data-id="${ids.navigate}"] .atom-card__title`,
  ]) {
    const menu = await menuAt(origin, selector)
    assert.deepEqual(menu.offered, [], selector)
    assert.deepEqual(menu.windows, [], selector)
  }
  // A text field: the editing actions, and still no navigation.
  await openCard(ids.root)
  await (await popupButton(ids.root, 'Edit')).click()
  const field = await menuAt(origin, `[data-id="${ids.root}"] .atom-card__edit-body`)
  for (const action of ['cut', 'copy', 'paste', 'select-all']) assert.ok(field.offered?.includes(action), action)
  for (const action of ['go-back', 'go-forward', 'stop', 'reload'])
    assert.ok(!field.offered.includes(action), `${action} in ${field.offered}`)
  await (await popupButton(ids.root, 'Cancel')).click()
  await closeAnyPopup()
  assert.equal(await script('return window.__sameDocument === true'), true, 'the page was not reloaded')
  assert.equal(await script(`return performance.getEntriesByType('navigation')[0].type`), 'navigate')
})
