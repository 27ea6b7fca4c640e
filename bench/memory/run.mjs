// Memory of the program's web process around big sessions: before one is
// opened, while it is open, after another session is opened in its place and
// after it is deleted, over a few such cycles. Resident set sizes (VmRSS) of the web process,
// found as the descendant of the program whose command is the web process.
//   scripts/test-session.sh node bench/memory/run.mjs    (LUMEQ_BINARY, default build/lumeq)
//   N=5000 atoms, CYCLES=3, REST=10000 ms before each reading, SHOW=0 to keep the session closed
import { readFileSync, readdirSync } from 'node:fs'
import { withApp } from '../webview.mjs'
import { binary, sleep } from '../../tests/e2e/harness.mjs'

const n = Number(process.env.N ?? 5000)
// How long the process is left alone before each reading after a change, in ms.
const rest = Number(process.env.REST ?? 10000)
// SHOW=0: the atoms only enter memory, their session is not opened.
const show = process.env.SHOW !== '0'
const cycles = Number(process.env.CYCLES ?? 3)

function processes() {
  const list = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean)
      list.push({ pid: Number(name), ppid, cmd })
    } catch {
      // gone meanwhile
    }
  }
  return list
}

/** VmRSS in MiB of the web process under the program started from `binary`. */
function webProcessMiB() {
  const all = processes()
  const children = new Map()
  for (const p of all) (children.get(p.ppid) ?? children.set(p.ppid, []).get(p.ppid)).push(p)
  const roots = all.filter((p) => p.cmd[0] === binary)
  const stack = [...roots]
  let total = 0
  while (stack.length) {
    const p = stack.pop()
    if (p.cmd.some((c) => c.endsWith('WebKitWebProcess'))) {
      const status = readFileSync(`/proc/${p.pid}/status`, 'utf8')
      total += Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024
    }
    stack.push(...(children.get(p.pid) ?? []))
  }
  return Math.round(total)
}

const inPage = `
const [step, n, show, done] = arguments
const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
const atomsStore = pinia._s.get('atoms')
const sessions = pinia._s.get('sessions')
const frame = () => new Promise((r) => requestAnimationFrame(r))
;(async () => {
  if (step === 'open') {
    while (document.querySelectorAll('.canvas__atom-wrapper').length === 0) await frame()
    window.__first = sessions.activeSessionId
    window.__cycle = (window.__cycle ?? 0) + 1
    const session = sessions.createSession('Big ' + n, { origin: 'internal', parserMode: 'manual' })
    if (!show) sessions.setActive(window.__first)
    const body = 'A paragraph of an answer as a model writes it, with a few clauses and a closing remark. '
    const list = []
    for (let i = 0; i < n; i++) list.push({ id: 'm' + window.__cycle + '-' + i, title: 'Atom ' + i, body,
      parent_id: i < 10 ? null : 'm' + window.__cycle + '-' + Math.floor((i - 10) / 5),
      session_id: session.id, timestamp: 1700000000000 + i, noise: false, depth: 0, raw_content: body, children_parsed: true })
    atomsStore.addAtoms(list, { stored: true })
    if (show) sessions.setActive(session.id)
    else await new Promise((r) => setTimeout(r, 100))
    window.__big = session.id
  } else if (step === 'switch') {
    sessions.setActive(window.__first)
  } else if (step === 'churn') {
    // Short-lived garbage, so that the collector runs as it would in use.
    for (let round = 0; round < 20; round++) {
      let junk = []
      for (let i = 0; i < 200000; i++) junk.push({ i, s: 'x' + i })
      junk = null
      await frame()
    }
  } else if (step === 'delete') {
    atomsStore.clearSession(window.__big)
    sessions.deleteSession(window.__big)
  }
  for (let i = 0; i < 30; i++) await frame()
  done(document.querySelectorAll('.canvas__atom-wrapper').length)
})().catch((e) => done('error: ' + e))
`

// Each cycle opens a new big session, opens another in its place and deletes
// it: a figure that keeps rising from cycle to cycle is memory that never returns.
const figures = await withApp(async (app) => {
  await sleep(2000)
  const out = { start: webProcessMiB(), cycles: [] }
  for (let c = 0; c < cycles; c++) {
    const cycle = {}
    cycle.cardsOpen = await app.inPage(inPage, 'open', n, show)
    await sleep(5000)
    cycle.open = webProcessMiB()
    cycle.cardsAfterSwitch = await app.inPage(inPage, 'switch', n, show)
    await sleep(rest)
    cycle.afterSwitch = webProcessMiB()
    await app.inPage(inPage, 'delete', n, show)
    await sleep(rest)
    cycle.afterDelete = webProcessMiB()
    out.cycles.push(cycle)
  }
  await app.inPage(inPage, 'churn', n, show)
  await sleep(rest)
  out.afterCollection = webProcessMiB()
  return out
})
console.log(JSON.stringify({ atoms: n, webProcessMiB: figures }, null, 2))
