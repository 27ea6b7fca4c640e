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
  await saveScreenshot('gesture-right-button')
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
  await saveScreenshot('gesture-shift-released-outside')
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

/** Scroll, zoom and the scroll area's corner on the page. */
const view = () =>
  page(`const a = document.querySelector('.canvas')
    const r = a.getBoundingClientRect()
    return { left: a.scrollLeft, top: a.scrollTop, width: a.clientWidth, height: a.clientHeight, x: r.left, y: r.top,
      zoom: Number(/scale\\(([\\d.]+)\\)/.exec(document.querySelector('.canvas__field').style.transform)[1]) }`)

/**
 * A point of the empty field (no card, dot or control under it), as near the view's
 * centre as there is one, with room around it for a move of (dx, dy).
 */
const emptyPoint = (dx = 0, dy = 0) =>
  page(
    `const [dx, dy] = arguments
     const a = document.querySelector('.canvas')
     const r = a.getBoundingClientRect()
     const empty = (x, y) => [a, document.querySelector('.canvas__sizer'), document.querySelector('.canvas__field')]
       .includes(document.elementFromPoint(x, y))
     const cx = r.left + r.width / 2, cy = r.top + r.height / 2
     for (let d = 0; d < Math.max(r.width, r.height) / 2; d += 10)
       for (let k = 0; k < 16; k++) {
         const x = cx + d * Math.cos(k * Math.PI / 8), y = cy + d * Math.sin(k * Math.PI / 8)
         if (x < r.left + 40 || y < r.top + 40 || x > r.right - 40 || y > r.bottom - 40) continue
         if (empty(x, y) && empty(x + dx, y + dy) && empty(x + dx / 2, y + dy / 2)) return [Math.round(x), Math.round(y)]
       }
     return null`,
    dx,
    dy,
  )

/** Presses on the empty field at (x, y), moves by (dx, dy) in steps and releases. */
async function panFrom(x, y, dx, dy) {
  moveTo(x, y)
  await sleep(100)
  xdo('mousedown', 1)
  await glide(x, y, dx, dy)
  await sleep(100)
  xdo('mouseup', 1)
  await sleep(300)
}

// A person who zooms to a card and grabs it at once: the press comes about 30 ms
// after the wheel notch, before the zoom has settled by itself.
/** The fitted view: the tutorial's root in the middle at zoom 0.8, every card of the tree in reach. */
async function fit() {
  await page(`document.querySelector('button[title="Fit all atoms in view"]').click()`)
  await eventually(async () => (await view()).zoom === 0.8 || (await view()), 'the view is fitted')
  await sleep(300)
}

// A person who zooms to a card and grabs it at once: the press comes about 30 ms
// after the wheel notch, before the zoom has settled by itself.
for (const [name, button, travel] of [
  ['in', 4, [150, 90]],
  ['out', 5, [-150, -90]],
]) {
  test(`a card pressed 30 ms after a wheel notch (zoom ${name}) stays under the pointer and is stored by travel ÷ zoom`, async () => {
    await clickEmptyField()
    await fit()
    const card = await cardRect('Connect')
    const before = rows()[card.id]
    const press = [card.x + 60, card.y + 16]
    moveTo(...press)
    await sleep(150)
    // What the person grabbed, from what was drawn at the press: a window listener
    // in the capture phase reads the card before the canvas takes the press.
    await page(
      `window.__grab = null
      addEventListener('pointerdown', (e) => {
        const w = document.querySelector('.canvas__atom-wrapper[data-id="' + arguments[0] + '"]')
        const r = w.getBoundingClientRect()
        window.__grab = { x: e.clientX, y: e.clientY, left: r.left, top: r.top, scale: r.width / 260 }
      }, { capture: true, once: true })`,
      card.id,
    )
    try {
      xdo('click', button, 'sleep', '0.03', 'mousedown', 1)
      let grab = null
      for (let i = 0; i < 100 && !grab; i++) {
        grab = await page('return window.__grab')
        if (!grab) await sleep(50)
      }
      assert.ok(grab, 'the press is seen')
      // The grabbed point in card units.
      const u = [(grab.x - grab.left) / grab.scale, (grab.y - grab.top) / grab.scale]
      const underPointer = async (pointer) => {
        const r = await cardRect('Connect')
        const scale = (await view()).zoom
        const at = [r.x + u[0] * scale, r.y + u[1] * scale]
        return Math.abs(at[0] - pointer[0]) <= 2 && Math.abs(at[1] - pointer[1]) <= 2 ? true : { at, pointer, r, scale }
      }
      const half = [grab.x + travel[0] / 2, grab.y + travel[1] / 2]
      await glide(grab.x, grab.y, travel[0] / 2, travel[1] / 2, 4)
      await sleep(300)
      await eventually(() => underPointer(half), 'mid-drag the grabbed point is under the pointer')
      await glide(...half, travel[0] / 2, travel[1] / 2, 4)
      await sleep(100)
      xdo('mouseup', 1)
      await sleep(300)
      await eventually(
        () => underPointer([grab.x + travel[0], grab.y + travel[1]]),
        'at the drop the grabbed point is under the pointer',
      )
      const zoom = (await view()).zoom
      assert.notEqual(zoom, 0.8, 'the notch changed the zoom')
      const expected = [before[0] + travel[0] / zoom, before[1] + travel[1] / zoom]
      await eventually(() => {
        const [x, y] = rows()[card.id]
        return (Math.abs(x - expected[0]) < 1 && Math.abs(y - expected[1]) < 1) || { x, y, expected, zoom }
      }, 'the stored move is the travel ÷ the zoom')
      await eventually(drawnIsStored, 'every card is drawn where it is stored')
      await saveScreenshot(`gesture-drag-after-wheel-${name}`)
    } finally {
      xdo('mouseup', 1)
    }
  })
}

test('a pan pressed 30 ms after a wheel notch moves the view exactly with the pointer', async () => {
  await fit()
  const travel = [-150, -90]
  const start = await emptyPoint(...travel)
  assert.ok(start, 'an empty part of the field is in view')
  moveTo(...start)
  await sleep(150)
  const before = await view()
  // The field point under the pointer, which the notch keeps there and the pan carries with it.
  const fieldPoint = (v, [px, py]) => [(v.left + px - v.x) / v.zoom, (v.top + py - v.y) / v.zoom]
  const grabbed = fieldPoint(before, start)
  try {
    xdo('click', 4, 'sleep', '0.03', 'mousedown', 1)
    await glide(start[0], start[1], travel[0], travel[1])
    await sleep(100)
  } finally {
    xdo('mouseup', 1)
  }
  await sleep(400)
  const after = await view()
  assert.equal(after.zoom, Math.round((before.zoom + 0.08) * 100) / 100)
  const now = fieldPoint(after, [start[0] + travel[0], start[1] + travel[1]])
  assert.ok(
    Math.abs((now[0] - grabbed[0]) * after.zoom) <= 2 && Math.abs((now[1] - grabbed[1]) * after.zoom) <= 2,
    JSON.stringify({ grabbed, now, before, after }),
  )
})

test("a pan keeps an open card's editor and the text typed in it", async () => {
  await clickEmptyField()
  await fit()
  const card = await cardRect('Head mode')
  moveTo(card.x + 40, card.y + 14)
  xdo('click', 1)
  const popup = `[data-id="${card.id}"] .atom-card__popup`
  await eventually(
    async () => (await page(`return !!document.querySelector(arguments[0])`, popup)) || false,
    'the popup opens',
  )
  await page(`document.querySelector(arguments[0] + ' button[title="Edit atom"]').click()`, popup)
  const title = `${popup} input[placeholder="Title"]`
  await eventually(
    async () => (await page(`return !!document.querySelector(arguments[0])`, title)) || false,
    'the editor opens',
  )
  xdo('windowfocus', '--sync', findWindow('Lumeq').id)
  await page(`const i = document.querySelector(arguments[0]); i.focus(); i.select()`, title)
  xdo('type', '--delay', '20', 'Typed before the pan')
  await eventually(
    async () => (await page(`return document.querySelector(arguments[0]).value`, title)) === 'Typed before the pan',
    'the text is typed',
  )
  const travel = [120, 60]
  const start = await emptyPoint(...travel)
  assert.ok(start, 'an empty part of the field is in view')
  const v = await view()
  await panFrom(start[0], start[1], ...travel)
  const w = await view()
  assert.ok(
    Math.abs(w.left - (v.left - travel[0])) <= 1 && Math.abs(w.top - (v.top - travel[1])) <= 1,
    'the view moved',
  )
  assert.equal(await page(`return document.querySelector(arguments[0])?.value ?? null`, title), 'Typed before the pan')
  await saveScreenshot('gesture-pan-keeps-editor')
  // A press and release on the empty field without a move is still a click: it closes the popup.
  const still = await emptyPoint()
  moveTo(...still)
  await sleep(100)
  xdo('click', 1)
  await eventually(
    async () => (await page(`return !document.querySelector(arguments[0])`, popup)) || false,
    'a click closes the popup',
  )
})

test('in Skia mode a pan between choosing the source and clicking the target still makes the link', async () => {
  const linkRows = () => {
    const file = new Database(join(app.home.config, 'com.lumeq.app', 'lumeq.db'), { readonly: true })
    try {
      return file.prepare("SELECT from_id, to_id FROM skia_links WHERE session_id = 'demo'").all()
    } finally {
      file.close()
    }
  }
  const links = linkRows().length
  await fit()
  await page(`document.querySelector('button[title="Toggle Skia connection layer"]').click()`)
  const source = await cardRect('Expand')
  moveTo(source.x + 40, source.y + 14)
  xdo('click', 1)
  await sleep(300)
  const travel = [-100, -50]
  const start = await emptyPoint(...travel)
  assert.ok(start, 'an empty part of the field is in view')
  await panFrom(start[0], start[1], ...travel)
  assert.equal(
    await page(`return document.querySelector('.canvas__skia-rubber') !== null`),
    true,
    'the source stays chosen',
  )
  const target = await cardRect('Sessions')
  moveTo(target.x + 40, target.y + 14)
  await sleep(100)
  xdo('click', 1)
  await eventually(() => linkRows().length === links + 1 || linkRows(), 'the link is stored')
  assert.deepEqual(linkRows().at(-1), { from_id: source.id, to_id: target.id })
  await saveScreenshot('gesture-skia-link-across-pan')
  await page(`document.querySelector('button[title="Toggle Skia connection layer"]').click()`)
})
