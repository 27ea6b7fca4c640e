// The longest gap between frames while the program's first chat answer of a
// start arrives and is drawn, and while a later one does, beside the longest
// gap of the same page left alone as long, and beside the longest gap while
// the open session's field grows by an answer's row with no answer at all (a
// card moved down): the web view repaints the cards' layer and the scroll
// area whole when their size changes, so that gap is the floor of an answer's
// on a machine that paints in software. Against a stand-in local model server
// on port 11434 (it must be free). The question is sent a few seconds after
// start-up, as a person would. RUNS starts (default 3), medians printed.
//   scripts/test-session.sh node bench/answers/run.mjs     (LUMEQ_BINARY, default build/lumeq)
import { By, until } from 'selenium-webdriver'
import { longestGap, median, recordFrames, store, withApp } from '../webview.mjs'
import { sleep } from '../../tests/e2e/harness.mjs'
import { completion, startOllamaPeer } from '../../tests/e2e/ollama-peer.mjs'

const runs = Number(process.env.RUNS ?? 3)
const goals = { firstAnswerGapMs: 100 }
const answer = Array.from(
  { length: 12 },
  (_, i) =>
    `## Part ${i + 1}\n\nA paragraph of the answer with a few clauses, as a model writes it.\n\n- one point\n- another point\n`,
).join('\n')

async function ask(driver, question) {
  const before = await driver.executeScript(longestGap)
  await driver.executeScript(recordFrames)
  await driver.findElement(By.css('.input-bar__trigger')).click()
  const textarea = await driver.wait(until.elementLocated(By.css('.input-popup__textarea')), 5000)
  await textarea.sendKeys(question)
  await driver.findElement(By.css('.input-popup__submit')).click()
  await driver.wait(async () => (await driver.executeScript(longestGap)).cards > before.cards, 20000)
  await sleep(1000)
  return (await driver.executeScript(longestGap)).gap
}

// Moves the open session's lowest card 300 px down through the store, as a drag would.
async function growField(driver) {
  await driver.executeScript(recordFrames)
  await driver.executeScript(`${store}
const atoms = store('atoms'), session = store('sessions').activeSessionId
let low = null
for (const a of atoms.atoms) {
  const p = atoms.positions[a.id]
  if (a.session_id === session && p && (!low || p.y > low.p.y)) low = { id: a.id, p }
}
atoms.setPosition(low.id, low.p.x, low.p.y + 300)`)
  await sleep(1000)
  return (await driver.executeScript(longestGap)).gap
}

const peer = await startOllamaPeer()
try {
  const results = []
  for (let r = 0; r < runs; r++) {
    peer.reply(completion(answer), completion(answer))
    results.push(
      await withApp(async ({ driver }) => {
        await driver.wait(until.elementLocated(By.css('.input-bar__trigger')), 15000)
        await driver.wait(
          () => driver.executeScript(`${store} return store('sessions').activeSessionId !== null`),
          15000,
        )
        await driver.executeScript(`${store} store('sessions').activeModel = 'ollama'`)
        await sleep(4000)
        await driver.executeScript(recordFrames)
        await sleep(3000)
        const idleGapMs = (await driver.executeScript(longestGap)).gap
        const firstAnswerGapMs = await ask(driver, 'What is the first question?')
        const laterAnswerGapMs = await ask(driver, 'And the second one?')
        const fieldGrowthGapMs = await growField(driver)
        return { idleGapMs, firstAnswerGapMs, laterAnswerGapMs, fieldGrowthGapMs }
      }),
    )
    peer.reset()
  }
  const pick = (key) => median(results.map((r) => r[key]))
  const figures = Object.fromEntries(
    ['idleGapMs', 'firstAnswerGapMs', 'laterAnswerGapMs', 'fieldGrowthGapMs'].map((k) => [k, pick(k)]),
  )
  console.log(JSON.stringify({ runs: results, ...figures, goals }, null, 2))
  if (figures.firstAnswerGapMs > goals.firstAnswerGapMs) {
    console.error(`the first answer holds the page for ${figures.firstAnswerGapMs} ms > ${goals.firstAnswerGapMs}`)
    process.exitCode = 1
  }
} finally {
  await peer.close()
}
