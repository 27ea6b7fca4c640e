// What the program's processes (the program, its web process and its network
// process) use of the CPU while a chat turn waits for a local model server that
// never answers, and while a card shows an expansion running, with 43 cards
// drawn, beside the same program idle in the same start: percent of one core,
// median of one-second readings over 20 s (utime + stime from /proc).
//   scripts/test-session.sh node bench/waiting/run.mjs     (LUMEQ_BINARY, default build/lumeq)
//   SECONDS=20 readings per state; run inside a private network namespace (port 11434)
import http from 'node:http'
import { By, until } from 'selenium-webdriver'
import { median, processes, withApp } from '../webview.mjs'
import { binary, sleep } from '../../tests/e2e/harness.mjs'

const seconds = Number(process.env.SECONDS ?? 20)
const cards = 43
const goals = { waitingPercent: 10 }
const tick = 100 // clock ticks per second of /proc/PID/stat

/** The program started by this run and every process under it (web, network). */
function ourTicks() {
  const all = processes()
  const parent = new Map(all.map((p) => [p.pid, p.ppid]))
  const ours = (pid) => {
    for (let up = parent.get(pid); up !== undefined && up > 1; up = parent.get(up)) if (up === process.pid) return true
    return false
  }
  const roots = new Set(all.filter((p) => p.cmd[0] === binary && ours(p.pid)).map((p) => p.pid))
  const under = (p) => {
    for (let up = p.pid; up !== undefined && up > 1; up = parent.get(up)) if (roots.has(up)) return true
    return false
  }
  return all.filter(under).reduce((sum, p) => sum + p.ticks, 0)
}

async function cpuPercent() {
  const readings = []
  let last = ourTicks()
  let at = performance.now()
  for (let i = 0; i < seconds; i++) {
    await sleep(1000)
    const now = ourTicks()
    const t = performance.now()
    readings.push(Math.round(((now - last) / tick / ((t - at) / 1000)) * 1000) / 10)
    last = now
    at = t
  }
  return { median: median(readings), readings }
}

// A local model server that takes the request and never answers.
const held = []
const server = http.createServer((req) => held.push(req))
await new Promise((resolve) => server.listen(11434, '127.0.0.1', resolve))

const store = `const store = (id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(id);`
try {
  const result = await withApp(async (app) => {
    const { driver } = app
    await driver.wait(until.elementLocated(By.css('.input-bar__trigger')), 15000)
    await driver.wait(() => driver.executeScript(`${store} return store('sessions').activeSessionId !== null`), 15000)
    const drawn = await driver.executeAsyncScript(
      `${store}
      const [n, done] = arguments
      const settings = store('settings')
      settings.defaultModel = 'ollama'
      settings.save()
      store('sessions').activeModel = 'ollama'
      const session = store('sessions').createSession('Waiting', { origin: 'internal', parserMode: 'manual' })
      const body = 'A paragraph of an answer as a model writes it, with a few clauses and a closing remark.'
      const list = Array.from({ length: n }, (_, i) => ({ id: 'w' + i, title: 'Atom ' + i, body,
        parent_id: i === 0 ? null : 'w' + Math.floor((i - 1) / 6), session_id: session.id, timestamp: 1700000000000 + i,
        noise: false, depth: i === 0 ? 0 : 1, raw_content: body, children_parsed: true,
        x: (i % 9) * 310, y: Math.floor(i / 9) * 130 }))
      store('atoms').addAtoms(list, { stored: true })
      store('sessions').setActive(session.id)
      const frame = () => new Promise((r) => requestAnimationFrame(r))
      ;(async () => { for (let i = 0; i < 60; i++) await frame(); done(document.querySelectorAll('.canvas__atom-wrapper').length) })()`,
      cards,
    )
    await sleep(3000)
    const idle = await cpuPercent()

    await driver.executeScript(`${store} store('atoms').deepParsingIds = new Set(['w0'])`)
    await driver.wait(until.elementLocated(By.css('.atom-card__parsing-bar')), 5000)
    await sleep(1000)
    const expanding = await cpuPercent()
    await driver.executeScript(`${store} store('atoms').deepParsingIds = new Set()`)

    await driver.findElement(By.css('.input-bar__trigger')).click()
    const textarea = await driver.wait(until.elementLocated(By.css('.input-popup__textarea')), 5000)
    await textarea.sendKeys('What does the bench wait for?')
    await driver.findElement(By.css('.input-popup__submit')).click()
    await driver.wait(until.elementLocated(By.css('.input-bar__loading-bar')), 5000)
    await sleep(1000)
    const waiting = await cpuPercent()
    const stillWaiting = (await driver.findElements(By.css('.input-bar__loading-bar'))).length === 1
    return { cardsDrawn: drawn, requestsHeld: held.length, stillWaiting, idle, expanding, waiting }
  })
  console.log(JSON.stringify({ ...result, goals }, null, 2))
  if (!result.stillWaiting || result.requestsHeld < 1) throw new Error('the turn did not wait for the model server')
  const past = ['waiting', 'expanding'].filter((k) => result[k].median > goals.waitingPercent)
  if (past.length > 0) {
    console.error(`past ${goals.waitingPercent} % of a core: ${past.join(', ')}`)
    process.exitCode = 1
  }
} finally {
  for (const req of held) req.socket.destroy()
  server.close()
}
