// A person's first minutes in the real window: the start never shows the empty state before the
// tutorial's cards are there (watched from the page's first frame by a script the program runs
// before its own under automation), and a question can be asked from the keyboard.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, Key, until } from 'selenium-webdriver'
import { launchApp, makeHome, removeHome } from './harness.mjs'

// Samples the page at every animation frame until the first card is drawn, and records every
// element of the two states that is ever inserted, also between frames.
const sampler = `(() => {
  const seen = { frames: 0, emptyFrames: 0, loadingFrames: 0, cardsAtFrame: null, emptyInserted: 0, loadingInserted: 0 }
  window.__startSampler = seen
  const sample = () => {
    seen.frames += 1
    if (document.querySelector('.canvas__empty')) seen.emptyFrames += 1
    if (document.querySelector('.canvas__loading')) seen.loadingFrames += 1
    if (document.querySelector('.canvas__atom-wrapper')) seen.cardsAtFrame = seen.frames
    else requestAnimationFrame(sample)
  }
  requestAnimationFrame(sample)
  const has = (node, selector) => node.matches(selector) || node.querySelector(selector) !== null
  new MutationObserver((records) => {
    for (const record of records)
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue
        if (has(node, '.canvas__empty')) seen.emptyInserted += 1
        if (has(node, '.canvas__loading')) seen.loadingInserted += 1
      }
  }).observe(document, { childList: true, subtree: true })
})()`

let scriptDir
let env
before(() => {
  scriptDir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-sampler-'))
  const file = join(scriptDir, 'sampler.js')
  writeFileSync(file, sampler)
  env = { LUMEQ_AUTOMATION_SCRIPT: file }
})
after(() => rmSync(scriptDir, { recursive: true, force: true }))

async function samplesOfStart(home) {
  const app = await launchApp({ home, env })
  try {
    await app.driver.wait(
      () => app.driver.executeScript('return window.__startSampler?.cardsAtFrame != null'),
      20000,
      'the tutorial cards are drawn',
    )
    return await app.driver.executeScript('return window.__startSampler')
  } finally {
    await app.stop()
  }
}

test('neither the first nor a later start shows the empty state before the cards', async () => {
  const home = makeHome()
  try {
    for (const start of ['first', 'second']) {
      const seen = await samplesOfStart(home)
      const report = `${start} start: ${JSON.stringify(seen)}`
      // The canvas comes with the cards, or shows its loading state first when the session is slow to open.
      assert.ok(seen.cardsAtFrame >= 2, `${report}: the watch saw the frames before the cards (the header's)`)
      assert.equal(seen.emptyFrames, 0, `${report}: no frame shows the empty state`)
      assert.equal(seen.emptyInserted, 0, `${report}: the empty state is never put in the page`)
    }
  } finally {
    await removeHome(home)
  }
})

test('Tab reaches the input trigger; Enter and Space open the popup with its text area focused', async () => {
  const app = await launchApp()
  const { driver } = app
  try {
    await driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 20000)
    const focusedClass = () => driver.executeScript('return document.activeElement?.className ?? ""')
    const tabToTrigger = async () => {
      for (let i = 0; i < 80; i++) {
        if (
          String(await focusedClass())
            .split(' ')
            .includes('input-bar__trigger')
        )
          return
        await driver.actions().sendKeys(Key.TAB).perform()
      }
      assert.fail('Tab never reached the input trigger')
    }
    const popupTakesFocus = (key) =>
      driver.wait(
        async () => (await focusedClass()) === 'input-popup__textarea',
        10000,
        `${key} opens the popup with the text area focused`,
      )

    await driver.executeScript('document.activeElement?.blur()')
    await tabToTrigger()
    assert.equal(await driver.executeScript('return document.querySelector(".input-popup")'), null)
    await driver.actions().sendKeys(Key.ENTER).perform()
    await popupTakesFocus('Enter')
    // Enter in the empty text area sends nothing; the popup stays.
    assert.equal(await driver.executeScript('return document.querySelectorAll(".input-popup").length'), 1)

    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await driver.wait(
      async () => (await driver.executeScript('return document.querySelector(".input-popup")')) === null,
      10000,
      'Escape closes the popup',
    )
    await tabToTrigger()
    await driver.actions().sendKeys(Key.SPACE).perform()
    await popupTakesFocus('Space')
    assert.equal(await driver.executeScript('return document.querySelector(".input-popup__textarea").value'), '')
  } finally {
    await app.stop()
  }
})
