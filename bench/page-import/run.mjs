// A big page sent by the browser extension, imported Syntactic in the program's
// own web view: the page goes through the real intake server (token, POST),
// the import popup's button is clicked, and the time from the click to the
// first frame with the page's cards drawn is taken from animation-frame
// timestamps, with the longest gap between frames in that time (a frame that
// never comes is a screen that keeps showing the popup).
//   scripts/test-session.sh node bench/page-import/run.mjs    (LUMEQ_BINARY, default build/lumeq)
//   SECTIONS=5685 RUNS=3
import { median, withApp } from '../webview.mjs'
import { fetchIntakeToken, sleep } from '../../tests/e2e/harness.mjs'

const sectionCount = Number(process.env.SECTIONS ?? 5685)
const runs = Number(process.env.RUNS ?? 3)
const base = 'http://127.0.0.1:11420'
const origin = 'chrome-extension://bench'

/** About 2 MB for 5,685 sections: nested headings, each with a paragraph or a short list. */
function bigPage(n) {
  const parts = ['<html><head><title>Big page</title></head><body><h1>A long reference page</h1>']
  for (let i = 0; i < n; i++) {
    const level = i % 9 === 0 ? 2 : 3
    parts.push(
      `<h${level}>Section ${i}: notes on item ${i % 97}</h${level}>`,
      i % 4 === 0
        ? `<ul><li>First point of section ${i}</li><li>Second point, a little longer than the first</li></ul>`
        : `<p>Paragraph ${i} of the page, with enough words to look like text that a person reads: ` +
            'a clause, another clause, a number (42) and a closing remark that runs on for a while so that ' +
            'the section weighs what sections of long pages weigh in practice, and one more sentence to ' +
            'bring the whole page to about two megabytes.</p>',
    )
  }
  parts.push('</body></html>')
  return parts.join('\n')
}

// Runs in the page: waits for the popup, clicks "Syntactic", follows the frames.
const measure = `
const [done] = arguments
const frame = () => new Promise((r) => requestAnimationFrame(r))
;(async () => {
  let button
  const waitStart = performance.now()
  while (!(button = [...document.querySelectorAll('.extract-mode__btn')].find((b) => b.textContent.includes('Syntactic')))) {
    if (performance.now() - waitStart > 30000) return done({ error: 'no import popup' })
    await frame()
  }
  await frame()
  const before = document.querySelectorAll('.canvas__atom-wrapper').length
  const t0 = performance.now()
  button.click()
  let last = t0
  let longestGap = 0
  let loadingSeenAt = null
  let popupGoneAt = null
  while (true) {
    const t = await frame()
    longestGap = Math.max(longestGap, t - last)
    last = t
    if (popupGoneAt === null && !document.querySelector('.extract-mode__popup')) popupGoneAt = t - t0
    if (loadingSeenAt === null && document.querySelector('.canvas__loading')) loadingSeenAt = t - t0
    const cards = document.querySelectorAll('.canvas__atom-wrapper').length
    if (!document.querySelector('.canvas__loading') && cards > 0 && document.querySelector('.canvas__field')) {
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
      const atoms = pinia._s.get('atoms').atoms.length
      // The saves and the history step that follow: the longest gap in the next 5 s.
      const drawnAt = t
      let after = t
      let gapAfter = 0
      while (after - drawnAt < 5000) {
        const u = await frame()
        gapAfter = Math.max(gapAfter, u - after)
        after = u
      }
      return done({ drawnMs: drawnAt - t0, longestGapMs: longestGap, popupGoneMs: popupGoneAt,
        loadingSeenMs: loadingSeenAt, longestGapAfterMs: gapAfter, cardsDrawn: cards, cardsBefore: before,
        atomsInMemory: atoms })
    }
    if (t - t0 > 600000) return done({ error: 'not drawn within 10 minutes' })
  }
})().catch((e) => done({ error: String(e && e.stack || e) }))
`

const html = bigPage(sectionCount)
const results = []
for (let r = 0; r < runs; r++) {
  const result = await withApp(async (app) => {
    const t = await fetchIntakeToken(origin)
    await sleep(1500)
    const running = app.inPage(measure)
    const answer = await fetch(`${base}/extract`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${t}`, origin },
      body: JSON.stringify({ html, source_url: 'https://bench.example/big', source_title: 'Big page' }),
    })
    if (answer.status !== 200) throw new Error(`the intake answered ${answer.status}`)
    return await running
  })
  if (result.error) throw new Error(result.error)
  console.error(JSON.stringify(result))
  results.push(result)
}
const pick = (key) => {
  const values = results.map((r) => r[key]).sort((a, b) => a - b)
  return { min: values[0], median: median(values), max: values[values.length - 1] }
}
console.log(
  JSON.stringify(
    {
      pageBytes: html.length,
      sections: sectionCount,
      drawnMs: pick('drawnMs'),
      longestGapMs: pick('longestGapMs'),
      longestGapAfterMs: pick('longestGapAfterMs'),
    },
    null,
    2,
  ),
)
