// The longest gap between frames while a big session is opened from the session
// list, beside the same page's longest gap left alone as long with the panel
// open (its floor). Sessions of 500, 2,000 and 5,000 atoms are first stored in
// the program's database by importing session files through the panel's "↑"
// and the real open dialog; then each is opened by a real click (xdotool) on its
// entry in a fresh start, and the frames are recorded from the click until its
// cards are drawn and stay as they are. RUNS starts per size (default 3), medians printed.
//   scripts/test-session.sh node bench/opening/run.mjs     (LUMEQ_BINARY, default build/lumeq)
//   SIZES=500,2000,5000 RUNS=3
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { importEnded, longestGap, median, recordFrames, store, withApp } from '../webview.mjs'
import { driveDialog, makeHome, pageOrigin, removeHome, sleep, typeLocation, xdo } from '../../tests/e2e/harness.mjs'

const sizes = (process.env.SIZES ?? '500,2000,5000').split(',').map(Number)
const runs = Number(process.env.RUNS ?? 3)
const goal = { size: 5000, openingGapMs: 200 }
const idleMs = 2000
const title = (n) => `Opening ${n}`

// A tree as a long answer parses: ten roots, each atom with up to four children,
// bodies of a paragraph. The file carries no positions: the import lays them out.
function sessionFile(dir, n) {
  const body = 'A paragraph of an answer as a model writes it, with a few clauses and a closing remark. '.repeat(2)
  const atoms = Array.from({ length: n }, (_, i) => ({
    id: `a${i}`,
    title: `Atom ${i}`,
    body,
    parent_id: i < 10 ? null : `a${Math.floor((i - 10) / 4)}`,
    session_id: 's',
    timestamp: 1_700_000_000_000 + i,
    noise: false,
    depth: 0,
    raw_content: body,
    children_parsed: true,
  }))
  const session = {
    id: 's',
    title: title(n),
    created_at: 1,
    updated_at: 1,
    pinned: false,
    token_count: 0,
    origin: 'internal',
  }
  const file = join(dir, `opening-${n}.lumeq.json`)
  writeFileSync(file, JSON.stringify({ version: 1, session, atoms, skiaLinks: [] }))
  return file
}

async function openPanel(driver) {
  await driver.wait(until.elementLocated(By.css('.app__history-toggle')), 15000)
  await driver.findElement(By.css('.app__history-toggle')).click()
  await driver.wait(until.elementLocated(By.css('.history-panel__item')), 5000)
  await sleep(500)
}

/** Stores one session of each size through the import road, in one start. */
async function prepare(home, dir) {
  await withApp(
    async ({ driver }) => {
      await driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
      for (const n of sizes) {
        const file = sessionFile(dir, n)
        await openPanel(driver)
        const button = await driver.wait(until.elementLocated(By.css('.history-panel__import')), 5000)
        await driver.wait(until.elementIsEnabled(button), 10000)
        await driver.wait(until.elementIsVisible(button), 10000)
        await button.click()
        driveDialog('Open File', ...typeLocation(file))
        await sleep(1000)
        xdo('key', '--clearmodifiers', 'Return')
        await importEnded(driver, 120000, `${n} atoms`)
        await sleep(1000)
      }
    },
    { home },
  )
}

// Resolves once the session is shown: the panel closed, cards drawn and their
// number the same for a second; then every card must be one of the session's atoms.
const opened = `const [wanted, done] = arguments
${store}
const frame = () => new Promise((r) => requestAnimationFrame(r))
;(async () => {
  const start = performance.now()
  const id = store('sessions').sessions.find((s) => s.title === wanted)?.id
  let firstCards = null
  let last = -1
  let since = 0
  for (;;) {
    const t = await frame()
    if (t - start > 120000) return done({ error: 'the session was not drawn' })
    const cards = document.querySelectorAll('.canvas__atom-wrapper').length
    const shown = store('sessions').activeSessionId === id && cards > 0 && !document.querySelector('.history-panel')
    if (!shown) { last = -1; continue }
    if (firstCards === null) firstCards = t - start
    if (cards !== last) { last = cards; since = t; continue }
    if (t - since >= 1000) break
  }
  const ours = new Set(store('atoms').atoms.filter((a) => a.session_id === id).map((a) => a.id))
  const cards = [...document.querySelectorAll('.canvas__atom-wrapper')]
  const strangers = cards.filter((c) => !ours.has(c.dataset.id)).length
  if (strangers > 0) return done({ error: strangers + ' cards are not atoms of the session' })
  done({ firstCardsMs: Math.round(firstCards), cards: cards.length })
})()`

/** One fresh start: the panel opened, its idle floor, then the click on the session's entry. */
async function openOnce(home, n) {
  return withApp(
    async ({ driver }) => {
      await driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
      // Start-up has settled (the client library is read after it) before anything is measured.
      await sleep(3000)
      const origin = await pageOrigin(driver)
      await openPanel(driver)
      const entry = await driver.executeScript(
        `const item = [...document.querySelectorAll('.history-panel__item')]
           .find((e) => e.querySelector('.history-panel__item-title')?.textContent === arguments[0])
         if (!item) return null
         const r = item.querySelector('.history-panel__item-meta').getBoundingClientRect()
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }`,
        title(n),
      )
      if (!entry) throw new Error(`no entry "${title(n)}" in the session list`)
      xdo('mousemove', origin.x + entry.x, origin.y + entry.y)
      await sleep(300)
      await driver.executeScript(recordFrames)
      await sleep(idleMs)
      const idleGapMs = (await driver.executeScript(longestGap)).gap
      await driver.executeScript(recordFrames)
      xdo('click', 1)
      const shown = await driver.executeAsyncScript(opened, title(n))
      if (shown.error) throw new Error(shown.error)
      const openingGapMs = (await driver.executeScript(longestGap)).gap
      return { idleGapMs, openingGapMs, ...shown }
    },
    { home },
  )
}

const dir = mkdtempSync(join(tmpdir(), 'lumeq-bench-opening-'))
const home = makeHome()
try {
  await prepare(home, dir)
  const results = {}
  for (const n of sizes) {
    results[n] = []
    for (let r = 0; r < runs; r++) {
      const run = await openOnce(home, n)
      process.stderr.write(`${n} atoms, start ${r + 1}: ${JSON.stringify(run)}\n`)
      results[n].push(run)
    }
  }
  const figures = Object.fromEntries(
    sizes.map((n) => {
      const pick = (key) => median(results[n].map((r) => r[key]))
      return [n, { idleGapMs: pick('idleGapMs'), openingGapMs: pick('openingGapMs'), cards: pick('cards') }]
    }),
  )
  console.log(JSON.stringify({ runs: results, medians: figures, goal }, null, 2))
  const big = figures[goal.size]
  if (big && big.openingGapMs > goal.openingGapMs) {
    console.error(`opening ${goal.size} atoms holds the page for ${big.openingGapMs} ms > ${goal.openingGapMs}`)
    process.exitCode = 1
  }
} finally {
  await removeHome(home)
  rmSync(dir, { recursive: true, force: true })
}
