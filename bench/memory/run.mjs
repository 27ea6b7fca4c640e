// Memory of the program's web process around big sessions, beside a peer in
// the same web view: before a big session is opened, while it is open, after
// another session is opened in its place and after it is deleted, over a few
// such cycles, and once at the end after a churn step that makes the collector
// run. Resident set sizes (VmRSS) of the web process, found as the descendant
// of the program whose command is the web process, and the script heap as the
// collector's last run left it (its own figure, from the engine's GC log; what
// the old space holds counts until a full collection), min/median/max over the
// cycles. The peer is @vue-flow/core (bench/canvas/peer) drawing the same atoms
// at the positions the program laid out, in a second start of the program whose
// page stays as it is under the peer; there "another session" is the program's
// first session drawn by the peer, and "deleted" drops the big one's data.
//   scripts/test-session.sh node bench/memory/run.mjs    (LUMEQ_BINARY, default build/lumeq)
//   N=5000 atoms, CYCLES=3, REST=10000 ms before each reading, SHOW=0 to keep the session closed
//   (then without the peer), PEER=0 for the program only, BREAKDOWN=1 to split each
//   reading by the kind of mapping that holds it
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { median, processes, root, withApp } from '../webview.mjs'
import { binary, sleep } from '../../tests/e2e/harness.mjs'

const n = Number(process.env.N ?? 5000)
// How long the process is left alone before each reading after a change, in ms.
const rest = Number(process.env.REST ?? 10000)
// SHOW=0: the atoms only enter memory, their session is not opened.
const show = process.env.SHOW !== '0'
const cycles = Number(process.env.CYCLES ?? 3)
const withPeer = show && process.env.PEER !== '0'
const breakdown = process.env.BREAKDOWN === '1'
// The engine writes one line per collection with the heap's size after it.
const engineEnv = { JSC_logGC: '1' }

const peerDir = join(root, 'bench/canvas/peer/dist')
if (withPeer && !existsSync(join(peerDir, 'peer.js')))
  throw new Error(`${peerDir}/peer.js not found: run npm ci and npm run build in bench/canvas/peer (or PEER=0)`)

/** The web processes under the program started from `binary` by this run. */
function webProcesses() {
  const all = processes()
  const children = new Map()
  for (const p of all) (children.get(p.ppid) ?? children.set(p.ppid, []).get(p.ppid)).push(p)
  // Only this run's program: another run of the same build may be going on beside it.
  const parent = new Map(all.map((p) => [p.pid, p.ppid]))
  const ours = (pid) => {
    for (let up = parent.get(pid); up !== undefined && up > 1; up = parent.get(up)) if (up === process.pid) return true
    return false
  }
  const roots = all.filter((p) => p.cmd[0] === binary && ours(p.pid))
  const stack = [...roots]
  const found = []
  while (stack.length) {
    const p = stack.pop()
    if (p.cmd.some((c) => c.endsWith('WebKitWebProcess'))) found.push(p.pid)
    stack.push(...(children.get(p.pid) ?? []))
  }
  return found
}

/** VmRSS in MiB of the web processes. */
function webProcessMiB() {
  let total = 0
  for (const pid of webProcesses()) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8')
    total += Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024
  }
  return Math.round(total)
}

// The resident memory by the kind of mapping: files (libraries, fonts), the C
// heap of the main thread, the C heaps of the other threads (64 MiB-aligned
// anonymous mappings), compiled script code (executable anonymous mappings)
// and the rest of the anonymous memory (the engine's own heaps: script objects,
// the DOM, styles and layout).
function breakdownMiB() {
  const kinds = { files: 0, mainCHeap: 0, threadCHeaps: 0, code: 0, engineHeaps: 0 }
  for (const pid of webProcesses()) {
    let kind = null
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const map = /^([0-9a-f]+)-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line)
      if (map) {
        const [, start, perms, name] = map
        if (name === '[heap]') kind = 'mainCHeap'
        else if (name.startsWith('/')) kind = 'files'
        else if (name !== '') kind = null
        else if (perms.includes('x')) kind = 'code'
        else kind = BigInt('0x' + start) % (64n << 20n) === 0n ? 'threadCHeaps' : 'engineHeaps'
        continue
      }
      const rss = /^Rss:\s+(\d+) kB/.exec(line)
      if (rss && kind) kinds[kind] += Number(rss[1]) / 1024
    }
  }
  return Object.fromEntries(Object.entries(kinds).map(([k, v]) => [k, Math.round(v)]))
}

/**
 * The collector's figures for the page's heap (the one of the engine's heaps
 * that collected most): collections so far, full ones among them, and the live
 * heap in MiB after the last one. Null without a GC log.
 */
function collectorFacts(output) {
  const heaps = new Map()
  const heap = (id) => heaps.get(id) ?? heaps.set(id, { collections: 0, full: 0, liveMiB: null }).get(id)
  for (const line of output.split('\n')) {
    const start = /^\[GC<(0x[0-9a-f]+)>: START M \d+kb => (Eden|Full)Collection/.exec(line)
    if (start) {
      const h = heap(start[1])
      h.collections += 1
      if (start[2] === 'Full') h.full += 1
    }
    const end = /^\[GC<(0x[0-9a-f]+)>:.*=> (\d+)kb, p=/.exec(line)
    if (end) heap(end[1]).liveMiB = Math.round(Number(end[2]) / 1024)
  }
  const busiest = [...heaps.values()].sort((a, b) => b.collections - a.collections)[0]
  return busiest ?? null
}

// In-page steps of the program: a big session made as an opening makes it,
// another session opened in its place, the big one deleted as the list does.
const programPage = `
const [step, n, show, done] = arguments
const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
const atomsStore = pinia._s.get('atoms')
const sessions = pinia._s.get('sessions')
const frame = () => new Promise((r) => requestAnimationFrame(r))
const wrappers = () => document.querySelectorAll('.canvas__atom-wrapper')
// Where the view stands as a flow library states it (screen = point × zoom + (x, y), relative to
// the scroll area), the atoms and their positions: what the peer needs to draw the same.
function handoff(sessionId) {
  const area = document.querySelector('.canvas').getBoundingClientRect()
  const atoms = atomsStore.atoms.filter((a) => a.session_id === sessionId)
    .map(({ id, title, body, parent_id }) => ({ id, title, body, parent_id }))
  const positions = {}
  for (const a of atoms) {
    const p = atomsStore.positions[a.id]
    if (p) positions[a.id] = { x: p.x, y: p.y }
  }
  let viewport = { x: 0, y: 0, zoom: 0.8 }
  for (const el of wrappers()) {
    const p = positions[el.dataset.id]
    if (!p) continue
    const r = el.getBoundingClientRect()
    const zoom = r.width / 260
    viewport = { x: r.left - area.left - p.x * zoom, y: r.top - area.top - p.y * zoom, zoom }
    break
  }
  const depths = {}
  const byId = new Map(atoms.map((a) => [a.id, a]))
  const depthOf = (a, seen = 0) => (a.parent_id && byId.has(a.parent_id) && seen < 64 ? depthOf(byId.get(a.parent_id), seen + 1) + 1 : 0)
  for (const a of atoms) depths[a.id] = depthOf(a)
  return { atoms, positions, depths, viewport, rect: { left: area.left, top: area.top, width: area.width, height: area.height } }
}
;(async () => {
  let out = null
  if (step === 'open') {
    while (wrappers().length === 0) await frame()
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
    for (let i = 0; i < 30; i++) await frame()
    if (window.__cycle === 1 && show) out = { big: handoff(session.id), first: handoff(window.__first) }
  } else if (step === 'switch') {
    sessions.setActive(window.__first)
  } else if (step === 'delete') {
    atomsStore.clearSession(window.__big)
    sessions.deleteSession(window.__big)
  }
  for (let i = 0; i < 30; i++) await frame()
  done(JSON.stringify({ cards: wrappers().length, handoff: out }))
})().catch((e) => done(JSON.stringify({ error: String(e) + ' ' + (e && e.stack) })))
`

// The peer's steps over the same page; the big flow's data lives in the page
// only as long as the flow shows it or until "delete".
const peerPage = `
const [step, data, done] = arguments
const frame = () => new Promise((r) => requestAnimationFrame(r))
async function draw(h) {
  await CanvasPeer.open({ atoms: h.atoms, positions: h.positions, depths: h.depths, heights: {}, rect: h.rect, viewport: h.viewport })
  const t0 = performance.now()
  while (CanvasPeer.drawnCards() === 0) {
    await frame()
    if (performance.now() - t0 > 300000) throw new Error('the peer drew no card')
  }
}
;(async () => {
  if (step === 'open') {
    window.__peerBig = data.big
    CanvasPeer.close()
    await draw(window.__peerBig)
  } else if (step === 'switch') {
    CanvasPeer.close()
    await draw(data.first)
  } else if (step === 'delete') {
    window.__peerBig = null
  }
  for (let i = 0; i < 30; i++) await frame()
  done(JSON.stringify({ cards: document.querySelectorAll('.vue-flow__node').length }))
})().catch((e) => done(JSON.stringify({ error: String(e) + ' ' + (e && e.stack) })))
`

// Short-lived garbage, so that the collector runs as it would in use.
const churnPage = `
const done = arguments[0]
;(async () => {
  for (let round = 0; round < 20; round++) {
    let junk = []
    for (let i = 0; i < 200000; i++) junk.push({ i, s: 'x' + i })
    junk = null
    await new Promise((r) => requestAnimationFrame(r))
  }
  done()
})()
`

async function inPage(app, page, ...args) {
  const result = JSON.parse(await app.inPage(page, ...args))
  if (result.error) throw new Error(result.error)
  return result
}

/** One start of the program: `steps` gives the in-page calls; readings after each. */
async function measure(label, steps) {
  return withApp(
    async (app) => {
      await steps.prepare?.(app)
      await sleep(2000)
      const reading = () => ({
        rssMiB: webProcessMiB(),
        liveHeapMiB: collectorFacts(app.output())?.liveMiB ?? null,
        ...(breakdown ? { byKind: breakdownMiB() } : {}),
      })
      const out = { start: reading(), cycles: [] }
      for (let c = 0; c < cycles; c++) {
        const cycle = {}
        cycle.cardsOpen = (await steps.open(app, c)).cards
        await sleep(5000)
        cycle.open = reading()
        cycle.cardsAfterSwitch = (await steps.switch(app)).cards
        await sleep(rest)
        cycle.afterSwitch = reading()
        await steps.delete(app)
        await sleep(rest)
        cycle.afterDelete = reading()
        out.cycles.push(cycle)
        process.stderr.write(`${label} cycle ${c + 1}: ${JSON.stringify(cycle)}\n`)
      }
      await app.inPage(churnPage)
      await sleep(rest)
      out.afterCollection = reading()
      out.collections = collectorFacts(app.output())
      return out
    },
    { env: engineEnv },
  )
}

let handoff = null
const program = await measure('program', {
  open: async (app, c) => {
    const r = await inPage(app, programPage, 'open', n, show)
    if (c === 0) handoff = r.handoff
    return r
  },
  switch: (app) => inPage(app, programPage, 'switch', n, show),
  delete: (app) => inPage(app, programPage, 'delete', n, show),
})

let peer = null
if (withPeer) {
  const bundle = readFileSync(join(peerDir, 'peer.js'), 'utf8')
  const style = readFileSync(join(peerDir, 'peer.css'), 'utf8')
  peer = await measure('peer', {
    prepare: async (app) => {
      await app.inPage(`const done = arguments[0]
        ;(async () => { while (!document.querySelector('.canvas__atom-wrapper')) await new Promise((r) => setTimeout(r, 50)); done() })()`)
      await app.driver.executeScript(
        `const style = document.createElement('style'); style.textContent = arguments[0]; document.head.appendChild(style)
         ${bundle}
         window.CanvasPeer = CanvasPeer`,
        style,
      )
    },
    open: (app) => inPage(app, peerPage, 'open', { big: handoff.big }),
    switch: (app) => inPage(app, peerPage, 'switch', { first: handoff.first }),
    delete: (app) => inPage(app, peerPage, 'delete', {}),
  })
}

// Readings once per run (start, after the churn) stand alone; the others
// are min/median/max over the cycles.
const once = new Set(['start', 'afterCollection'])
const triple = (values) => {
  const known = values.filter((v) => v !== null)
  if (known.length === 0) return '-'
  if (known.length === 1) return String(known[0])
  const sorted = [...known].sort((a, b) => a - b)
  return `${sorted[0]}/${median(sorted)}/${sorted[sorted.length - 1]}`
}
const values = (figures, key, field) =>
  once.has(key) ? [figures[key][field]] : figures.cycles.map((c) => c[key][field])
const column = (figures, key, field) => (figures ? triple(values(figures, key, field)) : '-')
const kept = (figures, key) =>
  figures ? triple(values(figures, key, 'rssMiB').map((v) => v - figures.start.rssMiB)) : '-'
const pad = (s, w) => String(s).padEnd(w)

console.log(JSON.stringify({ atoms: n, cycles, show, program, peer }, null, 2))
console.log(`\nweb process at ${n} atoms, ${cycles} cycles: MiB, min/median/max over the cycles`)
console.log(pad('', 22) + pad('program RSS', 16) + pad('peer RSS', 16) + pad('program heap', 16) + 'peer heap')
for (const key of ['start', 'open', 'afterSwitch', 'afterDelete', 'afterCollection']) {
  const cells = [column(program, key, 'rssMiB'), column(peer, key, 'rssMiB')]
  cells.push(column(program, key, 'liveHeapMiB'), column(peer, key, 'liveHeapMiB'))
  console.log(pad(key, 22) + cells.map((c, i) => (i < 3 ? pad(c, 16) : c)).join(''))
}
for (const key of ['afterDelete', 'afterCollection'])
  console.log(pad(`kept ${key}`, 22) + pad(kept(program, key), 16) + kept(peer, key))
console.log('heap: the script heap as the collector last left it, by its own log; "-" before any collection')
const runs = (figures) =>
  figures?.collections ? `${figures.collections.collections} (${figures.collections.full} full)` : '-'
console.log(`collections in the run: program ${runs(program)}, peer ${runs(peer)}`)
if (breakdown) {
  const kinds = Object.keys(program.start.byKind)
  const row = (figures, key) =>
    kinds.map((k) => `${k} ${triple(values(figures, key, 'byKind').map((b) => b[k]))}`).join(', ')
  for (const [name, figures] of [
    ['program', program],
    ['peer', peer],
  ]) {
    if (!figures) continue
    for (const key of ['start', 'afterDelete', 'afterCollection']) console.log(`${name} ${key}: ${row(figures, key)}`)
  }
}
const drawn = (figures) => figures.cycles.map((c) => `${c.cardsOpen}/${c.cardsAfterSwitch}`).join(' ')
console.log(`cards drawn open/after switch: program ${drawn(program)}` + (peer ? `, peer ${drawn(peer)}` : ''))
