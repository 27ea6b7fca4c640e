// The canvas in the real window: the tutorial's cards, the fit at start, a real
// wheel notch zooming about the pointer, the card popup's edit and delete, a
// card dragged and undone, the field panned, the field's ground and its Skia
// tint on the screen, and a Skia link made and noted.
// Pointer input is real X input from xdotool on the test display.
// With LUMEQ_SCREENSHOT_DIR set, a screenshot of the canvas is written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import Database from 'better-sqlite3'
import { By, Key, until } from 'selenium-webdriver'
import { countOf, launchOnCanvas, pageOrigin, rgbOf, screenPixel, sleep, xdo, saveScreenshot } from './harness.mjs'

let app
/** Screen position of the page's (0, 0). */
let origin

before(async () => {
  app = await launchOnCanvas()
  origin = await pageOrigin(app.driver)
})
after(async () => {
  await app?.stop()
})

const toScreen = (x, y) => [Math.round(origin.x + x), Math.round(origin.y + y)]
const moveTo = (x, y) => xdo('mousemove', ...toScreen(x, y))

const databaseFile = () => join(app.home.config, 'com.lumeq.app', 'lumeq.db')
function rows(query, ...params) {
  const file = new Database(databaseFile(), { readonly: true })
  try {
    return file.prepare(query).all(...params)
  } finally {
    file.close()
  }
}

async function eventually(check, what, timeout = 5000) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    last = await check()
    if (last) return last
    await sleep(50)
  }
  assert.fail(`${what} (last: ${JSON.stringify(last)})`)
}

const page = (script, ...args) => app.driver.executeScript(script, ...args)
const toggleSkia = () => app.driver.findElement(By.css('button[title="Toggle Skia connection layer"]')).click()

/** Scroll, zoom and the scroll area's corner. */
const view = () =>
  page(`const a = document.querySelector('.canvas')
    const f = document.querySelector('.canvas__field')
    const r = a.getBoundingClientRect()
    return { left: a.scrollLeft, top: a.scrollTop, width: a.clientWidth, height: a.clientHeight,
      x: r.left, y: r.top, zoom: Number(/scale\\(([\\d.]+)\\)/.exec(f.style.transform)[1]) }`)

const cardRect = (title) =>
  page(
    `const w = [...document.querySelectorAll('.canvas__atom-wrapper')]
       .find((w) => w.querySelector('.atom-card__title').textContent === arguments[0])
     if (!w) return null
     const r = w.getBoundingClientRect()
     return { id: w.dataset.id, x: r.left, y: r.top, width: r.width, height: r.height }`,
    title,
  )

/** Presses on a card's title area, moves in steps, releases. */
async function dragFrom(x, y, dx, dy, steps = 8) {
  moveTo(x, y)
  await sleep(50)
  xdo('mousedown', 1)
  for (let i = 1; i <= steps; i++) {
    moveTo(x + (dx * i) / steps, y + (dy * i) / steps)
    await sleep(20)
  }
  await sleep(50)
  xdo('mouseup', 1)
  await sleep(150)
}

test("the tutorial session's cards stand on the field with their titles, fitted at 0.8", async () => {
  const titles = await page(`return [...document.querySelectorAll('.canvas__atom-wrapper .atom-card__title')]
    .map((t) => t.textContent)`)
  for (const t of ['Lumeq', 'Navigate', 'Head mode', 'Expand']) assert.ok(titles.includes(t), `${t} in ${titles}`)
  const stored = rows("SELECT count(*) AS n FROM atoms WHERE session_id = 'demo'")[0].n
  assert.equal(titles.length, stored)
  assert.equal(await page(`return document.querySelectorAll('.canvas__bonds line.canvas__bond').length`), stored - 1)
  // The fit centres the roots' box at 0.8: the single root "Lumeq", box 260 × 80. It scrolls
  // after the next animation frame, which the web view's first frames can hold back a while.
  const centred = async () => {
    const v = await view()
    const root = await cardRect('Lumeq')
    const ok =
      v.zoom === 0.8 &&
      Math.abs(root.x + 130 * 0.8 - (v.x + v.width / 2)) <= 1.5 &&
      Math.abs(root.y + 40 * 0.8 - (v.y + v.height / 2)) <= 1.5
    return ok || { v, root }
  }
  await eventually(async () => (await centred()) === true, 'the root is centred at zoom 0.8', 8000)
  await saveScreenshot('canvas-tutorial')
})

test('one real wheel notch zooms by 0.08 about the pointer and never scrolls', async () => {
  const before = await view()
  const px = before.x + 300
  const py = before.y + 200
  moveTo(px, py)
  await sleep(100)
  const fieldPoint = (v) => [(v.left + px - v.x) / v.zoom, (v.top + py - v.y) / v.zoom]
  const [fx, fy] = fieldPoint(before)
  xdo('click', 4)
  await eventually(async () => (await view()).zoom !== before.zoom, 'zoom changes')
  await sleep(200)
  const after = await view()
  assert.equal(after.zoom, Math.round((before.zoom + 0.08) * 100) / 100)
  const [gx, gy] = fieldPoint(after)
  assert.ok(Math.abs(gx - fx) < 1.5 && Math.abs(gy - fy) < 1.5, JSON.stringify({ fx, fy, gx, gy }))
  xdo('click', 5)
  await eventually(async () => (await view()).zoom === before.zoom, 'zoom returns')
  await sleep(200)
  const back = fieldPoint(await view())
  assert.ok(Math.abs(back[0] - fx) < 1.5 && Math.abs(back[1] - fy) < 1.5)
})

test('a click opens the popup; Edit and Save change the title in the database', async () => {
  const card = await cardRect('Expand')
  moveTo(card.x + 40, card.y + 14)
  xdo('click', 1)
  const popup = await app.driver.wait(until.elementLocated(By.css(`[data-id="${card.id}"] .atom-card__popup`)), 5000)
  await popup.findElement(By.css('button[title="Edit atom"]')).click()
  const input = await popup.findElement(By.css('input[placeholder="Title"]'))
  await input.clear()
  await input.sendKeys('Grow')
  await popup.findElement(By.xpath(".//button[contains(., 'Save')]")).click()
  await eventually(() => rows('SELECT title FROM atoms WHERE id = ?', card.id)[0]?.title === 'Grow', 'title stored')
  assert.ok(await cardRect('Grow'))
})

test('Delete on a leaf removes its card and its row', async () => {
  const card = await cardRect('Grow')
  moveTo(card.x + 40, card.y + 14)
  xdo('click', 1)
  const popup = await app.driver.wait(until.elementLocated(By.css(`[data-id="${card.id}"] .atom-card__popup`)), 5000)
  await popup.findElement(By.css('button[title="Delete atom"]')).click()
  await eventually(async () => (await cardRect('Grow')) === null, 'card gone')
  await eventually(() => rows('SELECT id FROM atoms WHERE id = ?', card.id).length === 0, 'row gone')
})

test('a dragged card stands at its new place in the database; one undo puts it back', async () => {
  // Close any popup first with a click on the empty field.
  const v = await view()
  moveTo(v.x + 20, v.y + v.height - 20)
  xdo('click', 1)
  await sleep(200)
  const card = await cardRect('Navigate')
  const [before] = rows('SELECT x, y FROM atoms WHERE id = ?', card.id)
  await dragFrom(card.x + 40, card.y + 14, 120, 64)
  const zoom = (await view()).zoom
  const [after] = await eventually(() => {
    const r = rows('SELECT x, y FROM atoms WHERE id = ?', card.id)
    return r[0].x !== before.x && r
  }, 'position stored')
  assert.ok(Math.abs(after.x - (before.x + 120 / zoom)) < 2, JSON.stringify({ before, after, zoom }))
  assert.ok(Math.abs(after.y - (before.y + 64 / zoom)) < 2)
  assert.equal(await page(`return document.querySelector('.atom-card__popup') === null`), true)
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys('z').keyUp(Key.CONTROL).perform()
  await eventually(() => {
    const [r] = rows('SELECT x, y FROM atoms WHERE id = ?', card.id)
    return r.x === before.x && r.y === before.y
  }, 'undo restores the stored position')
  const moved = await cardRect('Navigate')
  assert.ok(Math.abs(moved.x - card.x) < 1.5 && Math.abs(moved.y - card.y) < 1.5)
})

test('dragging the empty field pans the view', async () => {
  const v = await view()
  await dragFrom(v.x + 30, v.y + v.height - 30, 150, -90)
  const w = await view()
  assert.ok(Math.abs(w.left - (v.left - 150)) <= 1 && Math.abs(w.top - (v.top + 90)) <= 1, JSON.stringify({ v, w }))
})

test("the empty field shows the page's ground, tinted with the accent in Skia mode", async () => {
  const v = await view()
  const spot = toScreen(v.x + 20, v.y + v.height - 20)
  const [ground, accent] = (
    await page(`const s = getComputedStyle(document.documentElement)
      return [s.getPropertyValue('--color-bg'), s.getPropertyValue('--color-accent')]`)
  ).map(rgbOf)
  const near = (seen, want) => seen.every((c, i) => Math.abs(c - want[i]) <= 2)
  const seen = screenPixel(...spot)
  assert.ok(near(seen, ground), JSON.stringify({ seen, ground }))
  await toggleSkia()
  const tint = ground.map((c, i) => 0.94 * c + 0.06 * accent[i])
  await eventually(() => near(screenPixel(...spot), tint), `the Skia tint ${tint} shown`)
  await toggleSkia()
  await eventually(() => near(screenPixel(...spot), ground), 'the ground shown again')
})

test('in Skia mode two card clicks make a link; its mid-point opens the popover and a note is saved', async () => {
  await toggleSkia()
  const a = await cardRect('Navigate')
  const b = await cardRect('Head mode')
  moveTo(a.x + 40, a.y + 14)
  xdo('click', 1)
  await sleep(100)
  moveTo(b.x + 60, b.y + 40)
  await sleep(100)
  assert.equal(await page(`return document.querySelector('.canvas__skia-rubber') !== null`), true)
  xdo('click', 1)
  const [link] = await eventually(() => {
    const r = rows("SELECT * FROM skia_links WHERE session_id = 'demo'")
    return r.length === 1 && r
  }, 'link row stored')
  assert.deepEqual([link.from_id, link.to_id], [a.id, b.id])
  const mid = await app.driver.wait(until.elementLocated(By.css('.canvas__skia-mid')), 5000)
  const r = await page(
    `const r = arguments[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]`,
    mid,
  )
  moveTo(r[0], r[1])
  xdo('click', 1)
  const popover = await app.driver.wait(until.elementLocated(By.css('.canvas__skia-popover')), 5000)
  assert.match(await popover.getAttribute('textContent'), /Skia link[\s\S]*No note/)
  await popover.findElement(By.xpath(".//button[normalize-space()='Edit note']")).click()
  const area = await popover.findElement(By.css('textarea'))
  assert.equal(await app.driver.executeScript('return document.activeElement === arguments[0]', area), true)
  await area.sendKeys('why these belong together')
  await popover.findElement(By.xpath(".//button[normalize-space()='Save']")).click()
  await eventually(
    () => rows('SELECT note FROM skia_links WHERE id = ?', link.id)[0]?.note === 'why these belong together',
    'note stored',
  )
  assert.match(await popover.getAttribute('textContent'), /why these belong together/)
  await saveScreenshot('canvas-skia')
  // A click outside closes it.
  const v = await view()
  moveTo(v.x + 20, v.y + v.height - 20)
  xdo('click', 1)
  await eventually(async () => (await countOf(app.driver, '.canvas__skia-popover')) === 0, 'closed')
})
