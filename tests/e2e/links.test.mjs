// Links that ask for a new window go to the system's handler; the web view stays put.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { Key } from 'selenium-webdriver'
import { launchApp, makeHome, recordUrlOpens, sleep } from './harness.mjs'

let app
let recorded

async function waitForRecorded(n) {
  for (let i = 0; i < 100 && recorded().length < n; i++) await sleep(50)
  return recorded()
}

before(async () => {
  const home = makeHome()
  recorded = recordUrlOpens(home, ['http', 'https', 'mailto', 'tel', 'ftp'])
  app = await launchApp({ home })
  await app.driver.executeScript(`
    const add = (id, href, target) => {
      const a = document.createElement('a')
      a.id = id; a.href = href; a.textContent = id
      if (target) a.target = target
      a.style.display = 'block'
      document.body.prepend(a)
    }
    add('blank-https', 'https://example.org/page?q=1', '_blank')
    add('blank-mailto', 'mailto:someone@example.org', '_blank')
    add('ctrl-http', 'http://example.org/ctrl')
    add('blank-ftp', 'ftp://example.org/file', '_blank')
    add('plain-https', 'https://example.org/plain')
    add('plain-file', 'file:///etc/hostname')`)
})
after(async () => {
  await app?.stop()
})

test('a link with target "_blank" opens with the system handler and never navigates the view', async () => {
  const before = await app.driver.getCurrentUrl()
  await app.driver.findElement({ id: 'blank-https' }).click()
  await app.driver.findElement({ id: 'blank-mailto' }).click()
  const urls = await waitForRecorded(2)
  assert.deepEqual(urls, ['https://example.org/page?q=1', 'mailto:someone@example.org'])
  assert.equal(await app.driver.getCurrentUrl(), before)
})

test('Ctrl held on a plain link opens it with the system handler', async () => {
  const before = await app.driver.getCurrentUrl()
  const link = await app.driver.findElement({ id: 'ctrl-http' })
  await app.driver.actions().keyDown(Key.CONTROL).click(link).keyUp(Key.CONTROL).perform()
  const urls = await waitForRecorded(3)
  assert.equal(urls[2], 'http://example.org/ctrl')
  assert.equal(await app.driver.getCurrentUrl(), before)
})

test('a link with another scheme is left to the web view', async () => {
  const n = recorded().length
  await app.driver.findElement({ id: 'blank-ftp' }).click()
  await sleep(500)
  assert.equal(recorded().length, n)
  const prevented = await app.driver.executeScript(`
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 })
    document.getElementById('blank-ftp').dispatchEvent(ev)
    return ev.defaultPrevented`)
  assert.equal(prevented, false)
})

test('the opener refuses file: URLs', async () => {
  const r = await app.invoke('opener:open_url', { url: 'file:///etc/passwd' })
  assert.equal(r.ok, false)
  await sleep(300)
  assert.ok(!recorded().some((u) => u.startsWith('file:')))
})

// The page is the application: nothing in it may replace it with another page.
test('a plain link to a web page opens with the system handler and the application stays', async () => {
  const before = await app.driver.getCurrentUrl()
  const n = recorded().length
  await app.driver.findElement({ id: 'plain-https' }).click()
  const urls = await waitForRecorded(n + 1)
  assert.equal(urls[n], 'https://example.org/plain')
  assert.equal(await app.driver.getCurrentUrl(), before)
  assert.equal((await app.invoke('get_platform')).ok, true, 'the bridge still answers')
})

test('navigations from the page that leave the application are refused', async () => {
  const before = await app.driver.getCurrentUrl()
  const n = recorded().length
  await app.driver.findElement({ id: 'plain-file' }).click()
  for (const url of ['https://example.org/scripted', 'data:text/html,<p>other</p>', 'file:///etc/hostname']) {
    await app.driver.executeScript('location.href = arguments[0]', url)
    await sleep(300)
  }
  await sleep(200)
  assert.equal(await app.driver.getCurrentUrl(), before)
  assert.equal(await app.driver.executeScript('return !!document.getElementById("plain-https")'), true)
  assert.equal((await app.invoke('get_platform')).ok, true, 'the bridge still answers')
  assert.equal(recorded().length, n, 'only links a person follows go to the handler')
})

// A Skia link's mid-point can fall on a third card (in the tutorial, the link
// from "Navigate" to "Sessions" has it on "Lumeq"): the dot stays on top, so
// its note can still be read and the link deleted.
test('a Skia link whose mid-point lies on a card keeps its dot above the card, and the dot opens its note', async () => {
  const titleOf = (title) =>
    app.driver.findElement({
      xpath: `//*[contains(concat(' ', @class, ' '), ' atom-card__title ') and normalize-space()='${title}']`,
    })
  await app.driver.findElement({ css: 'button[title="Toggle Skia connection layer"]' }).click()
  await (await titleOf('Navigate')).click()
  await (await titleOf('Sessions')).click()
  let dot
  for (let i = 0; i < 100 && !dot; i++) {
    dot = (await app.driver.findElements({ css: '.canvas__skia-mid' }))[0]
    if (!dot) await sleep(50)
  }
  assert.ok(dot, 'the link and its dot are drawn')
  const hit = await app.driver.executeScript(
    `const dot = arguments[0]
     const r = dot.getBoundingClientRect()
     const x = r.left + r.width / 2, y = r.top + r.height / 2
     const under = document.elementsFromPoint(x, y)
     const card = under.find((e) => e.classList.contains('canvas__atom-wrapper'))
     return { top: document.elementFromPoint(x, y) === dot,
              onCard: card ? card.querySelector('.atom-card__title').textContent.trim() : null }`,
    dot,
  )
  assert.deepEqual(hit, { top: true, onCard: 'Lumeq' })
  // A real click at that point (WebDriver refuses one that another element would take).
  await dot.click()
  const popover = await app.driver.findElement({ css: '.canvas__skia-popover' })
  assert.match(await popover.getAttribute('textContent'), /Skia link[\s\S]*No note/)
})
