// Card gestures in the real window with real X input from xdotool: a press of
// another button than the primary one drags nothing, a Shift drag released over
// the input bar ends there with every card drawn where it is stored, and a group
// drag of the whole tutorial tree is one step that one Ctrl+Z undoes.
// With LUMEQ_SCREENSHOT_DIR set, screenshots are written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { findWindow, launchOnCanvas, pageOrigin, saveScreenshot, sleep, xdo } from './harness.mjs'

let app
let origin

before(async () => {
  app = await launchOnCanvas()
  origin = await pageOrigin(app.driver)
})
after(async () => {
  await app?.stop()
})

const moveTo = (x, y) => xdo('mousemove', Math.round(origin.x + x), Math.round(origin.y + y))
const page = (script, ...args) => app.driver.executeScript(script, ...args)

function rows() {
  const file = new Database(join(app.home.config, 'com.lumeq.app', 'lumeq.db'), { readonly: true })
  try {
    const list = file.prepare("SELECT id, x, y FROM atoms WHERE session_id = 'demo'").all()
    return Object.fromEntries(list.map((r) => [r.id, [r.x, r.y]]))
  } finally {
    file.close()
  }
}

async function eventually(check, what, timeout = 5000) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    last = await check()
    if (last === true) return
    await sleep(50)
  }
  assert.fail(`${what} (last: ${JSON.stringify(last)})`)
}

const screenshot = (name) => saveScreenshot(app.driver, name)

const cardRect = (title) =>
  page(
    `const w = [...document.querySelectorAll('.canvas__atom-wrapper')]
       .find((w) => w.querySelector('.atom-card__title').textContent === arguments[0])
     const r = w.getBoundingClientRect()
     return { id: w.dataset.id, x: r.left, y: r.top }`,
    title,
  )

/** Where each card is drawn: its wrapper's place on the field, in field pixels. */
const drawn = () =>
  page(`return Object.fromEntries([...document.querySelectorAll('.canvas__atom-wrapper')]
    .map((w) => [w.dataset.id, [parseFloat(w.style.left), parseFloat(w.style.top)]]))`)

/**
 * True when every card is drawn at its stored place: the field adds one origin
 * offset to all of them, so each card's drawn place minus its stored one is the same.
 */
async function drawnIsStored() {
  const places = await drawn()
  const stored = rows()
  const ids = Object.keys(places)
  const [dx, dy] = [places[ids[0]][0] - stored[ids[0]][0], places[ids[0]][1] - stored[ids[0]][1]]
  const off = ids.filter(
    (id) => Math.abs(places[id][0] - stored[id][0] - dx) > 0.5 || Math.abs(places[id][1] - stored[id][1] - dy) > 0.5,
  )
  return off.length === 0 || { off, places, stored }
}

const dragging = () => page(`return document.querySelectorAll('.canvas__atom-wrapper--dragging').length`)

/** Moves the real pointer in steps, with whatever buttons are held. */
async function glide(x0, y0, dx, dy, steps = 8) {
  for (let i = 1; i <= steps; i++) {
    moveTo(x0 + (dx * i) / steps, y0 + (dy * i) / steps)
    await sleep(25)
  }
}

async function clickEmptyField() {
  const r = await page(`const r = document.querySelector('.canvas').getBoundingClientRect()
    return [r.left + 20, r.bottom - 20]`)
  moveTo(r[0], r[1])
  xdo('click', 1)
  await sleep(200)
}

test('a right-button press and move drags nothing; after the menu the card does not follow the pointer', async () => {
  await clickEmptyField()
  const card = await cardRect('Navigate')
  const stored = rows()
  moveTo(card.x + 40, card.y + 14)
  await sleep(100)
  xdo('mousedown', 3)
  await glide(card.x + 40, card.y + 14, 120, 60)
  await sleep(300)
  await screenshot('gesture-right-button')
  // Escape closes the web view's menu before the release, so that the release picks none of its items.
  xdo('key', 'Escape')
  await sleep(300)
  xdo('mouseup', 3)
  await sleep(200)
  // No button held now: the pointer wanders over the canvas, then a left click on the empty field.
  await glide(card.x + 160, card.y + 74, -100, 80)
  await sleep(200)
  const after = await cardRect('Navigate')
  assert.ok(Math.abs(after.x - card.x) < 1 && Math.abs(after.y - card.y) < 1, JSON.stringify({ card, after }))
  assert.equal(await dragging(), 0)
  await clickEmptyField()
  await sleep(300)
  assert.deepEqual(rows(), stored)
  await eventually(drawnIsStored, 'every card is drawn where it is stored')
})

test('a Shift drag released over the input bar ends there; every card is drawn where it is stored', async () => {
  const card = await cardRect('Navigate')
  const before = rows()
  const bar = await page(`const r = document.querySelector('.input-bar').getBoundingClientRect()
    return [r.left + r.width / 2, r.top + r.height / 2]`)
  const win = findWindow('Lumeq')
  xdo('windowfocus', '--sync', win.id)
  moveTo(card.x + 40, card.y + 14)
  await sleep(100)
  xdo('keydown', 'shift')
  xdo('mousedown', 1)
  await glide(card.x + 40, card.y + 14, bar[0] - card.x - 40, bar[1] - card.y - 14, 12)
  await sleep(100)
  xdo('mouseup', 1)
  xdo('keyup', 'shift')
  await sleep(300)
  const released = await cardRect('Navigate')
  // Back over the canvas with no button held: nothing follows.
  await glide(bar[0], bar[1], -150, -250, 10)
  await sleep(300)
  await screenshot('gesture-shift-released-outside')
  const now = await cardRect('Navigate')
  assert.ok(Math.abs(now.x - released.x) < 1 && Math.abs(now.y - released.y) < 1, JSON.stringify({ released, now }))
  assert.equal(await dragging(), 0)
  await eventually(() => rows()[card.id][1] !== before[card.id][1] || rows()[card.id], 'the drop is stored')
  await eventually(drawnIsStored, 'every card is drawn where it is stored')
})

test('a Shift drag of the root moves the whole tree in one step; one Ctrl+Z puts every card back', async () => {
  await clickEmptyField()
  const root = await cardRect('Lumeq')
  const before = rows()
  const zoom = await page(
    `return Number(/scale\\(([\\d.]+)\\)/.exec(document.querySelector('.canvas__field').style.transform)[1])`,
  )
  moveTo(root.x + 40, root.y + 14)
  await sleep(100)
  xdo('keydown', 'shift')
  xdo('mousedown', 1)
  await glide(root.x + 40, root.y + 14, 120, 64)
  await sleep(100)
  xdo('mouseup', 1)
  xdo('keyup', 'shift')
  const moved = (r) =>
    Object.keys(before).every(
      (id) => Math.abs(r[id][0] - before[id][0] - 120 / zoom) < 2 && Math.abs(r[id][1] - before[id][1] - 64 / zoom) < 2,
    )
  await eventually(() => moved(rows()) || rows(), 'every atom of the tree is stored at its new place')
  await eventually(drawnIsStored, 'every card is drawn where it is stored after the drag')
  // The keyboard goes to the page, not to a text field.
  await page('document.activeElement?.blur()')
  xdo('windowfocus', '--sync', findWindow('Lumeq').id)
  xdo('key', '--clearmodifiers', 'ctrl+z')
  await eventually(() => JSON.stringify(rows()) === JSON.stringify(before) || rows(), 'one undo restores every atom')
  await eventually(drawnIsStored, 'every card is drawn where it is stored after the undo')
})
