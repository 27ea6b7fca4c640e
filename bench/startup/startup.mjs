// Start-up to first paint of the program against a bare GTK + WebKitGTK window,
// once with the web-process sandbox the program enables and once without, all
// launched by WebKitWebDriver in the same run and in turns; plus the stripped
// program size and its idle memory. Run under scripts/test-session.sh:
//   node bench/startup/startup.mjs BUILD_DIR [RUNS]
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync, statSync, mkdtempSync, copyFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { tmpdir } from 'node:os'
import { makeHome, removeHome, sleep } from '../../tests/e2e/harness.mjs'
import { median, withDriver } from '../webview.mjs'

const build = resolve(process.argv[2] ?? 'build')
// Each start's launch of the web process alone scatters by ±50 ms, for the bare
// window as for the program: a median of 10 starts moved by ±0.05 between runs.
const runs = Number(process.argv[3] ?? 20)
const bare = join(build, 'bench/startup/bench_bare_window')
const programs = {
  lumeq: { binary: join(build, 'lumeq'), browserName: 'Lumeq' },
  sandboxed: { binary: bare, browserName: 'Bare', args: ['--sandbox'] },
  bare: { binary: bare, browserName: 'Bare' },
}

const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }))
// Process start as milliseconds since 1970 (10 ms resolution).
function processStartEpoch(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  const startTicks = Number(fields[19])
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return Date.now() - (uptime - startTicks / ticks) * 1000
}

function pidOf(binary) {
  const out = execFileSync('pgrep', ['-n', '-f', `^${binary}`], { encoding: 'utf8' }).trim()
  return Number(out)
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
  return m ? Number(m[1]) : NaN
}

function childrenRssKiB(pid) {
  let total = 0
  let list = ''
  try {
    list = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' })
  } catch {
    return 0 // no children
  }
  for (const line of list.split('\n')) {
    const p = Number(line.trim())
    if (p) total += rssKiB(p) + childrenRssKiB(p)
  }
  return total
}

// Run before the page's own scripts (the program's LUMEQ_AUTOMATION_SCRIPT):
// notes each frame whose cards (count and boxes) differ from the frame before.
const recordFrames = `if (!window.__benchFrames) {
  window.__benchFrames = []
  const tick = (t) => {
    const cards = document.querySelectorAll('.canvas__atom-wrapper')
    let s = cards.length + ':'
    for (const c of cards) {
      const r = c.getBoundingClientRect()
      s += Math.round(r.left) + ',' + Math.round(r.top) + ',' + Math.round(r.width) + ',' + Math.round(r.height) + ';'
    }
    const f = window.__benchFrames
    if (f.length === 0 || f[f.length - 1].s !== s) f.push({ at: performance.timeOrigin + t, s, cards: cards.length })
    requestAnimationFrame(tick)
  }
  requestAnimationFrame(tick)
}`

// The moments of the page's start, as milliseconds since 1970.
const pageMoments = `const n = performance.getEntriesByType('navigation')[0]
const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
const o = performance.timeOrigin
return { origin: o, response: n ? o + n.responseEnd : null, scripts: n && n.domContentLoadedEventStart ? o + n.domContentLoadedEventStart : null,
  paint: p ? o + p.startTime : null, frames: window.__benchFrames || [] }`

// Cards on the field that have not moved or changed for this long are still.
const stillFor = 600

// One cache folder for every run, as a person's machine keeps it from one start
// to the next: the GL shader cache the compositor fills on a first start
// would otherwise be cold in every run (hundreds of ms under llvmpipe).
const cacheHome = makeHome()
const recorder = join(cacheHome.root, 'record-frames.js')
writeFileSync(recorder, recordFrames)

async function once(name, measureMemory = false) {
  const program = programs[name]
  const home = makeHome()
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: home.config,
    XDG_DATA_HOME: home.data,
    XDG_CACHE_HOME: cacheHome.cache,
    LUMEQ_AUTOMATION: '1',
    LUMEQ_AUTOMATION_SCRIPT: recorder,
  }
  try {
    return await withDriver(
      program,
      async (driver) => {
        const pid = pidOf(program.binary)
        const started = processStartEpoch(pid)
        let m
        for (let i = 0; i < 400; i++) {
          m = await driver.executeScript(pageMoments)
          if (m.paint) break
          await sleep(20)
        }
        // The program's tutorial: the first frame of its final drawing, once that has stood still.
        let still = null
        let recordedEarly = null
        if (name === 'lumeq') {
          for (let i = 0; i < 300 && still === null; i++) {
            const f = m.frames
            const last = f[f.length - 1]
            if (last && last.cards > 0 && Date.now() - last.at >= stillFor) {
              still = last.at - started
              recordedEarly = f[0].cards === 0
            } else {
              await sleep(50)
              m = await driver.executeScript(pageMoments)
            }
          }
        }
        if (name === 'lumeq' && still === null) throw new Error('the tutorial was not drawn and still within 15 s')
        let memory
        if (measureMemory) {
          await sleep(3000)
          memory = { host: rssKiB(pid), children: childrenRssKiB(pid) }
        }
        const since = (t) => (t ? t - started : null)
        return {
          ms: m.paint - started,
          still,
          recordedEarly,
          phases: { navigation: since(m.origin), response: since(m.response), scripts: since(m.scripts) },
          memory,
        }
      },
      env,
    )
  } finally {
    await removeHome(home)
  }
}

const names = Object.keys(programs)
const times = Object.fromEntries(names.map((n) => [n, []]))
const stillTimes = []
const phases = Object.fromEntries(names.map((n) => [n, []]))
let lateRecordings = 0
for (const name of names) await once(name) // warm the file cache
for (let i = 0; i < runs; i++) {
  // Each round starts the three in a different order.
  for (let k = 0; k < names.length; k++) {
    const name = names[(i + k) % names.length]
    const run = await once(name)
    times[name].push(run.ms)
    phases[name].push(run.phases)
    if (name === 'lumeq') {
      stillTimes.push(run.still)
      if (!run.recordedEarly) lateRecordings++
    }
  }
}
const { memory } = await once('lumeq', true)
const stripped = join(mkdtempSync(join(tmpdir(), 'lumeq-strip-')), 'lumeq')
copyFileSync(programs.lumeq.binary, stripped)
execFileSync('strip', [stripped])

const spread = (xs) => `${Math.min(...xs).toFixed(2)} / ${median(xs).toFixed(2)} / ${Math.max(...xs).toFixed(2)}`
const ratios = (peer) => times.lumeq.map((t, i) => t / times[peer][i])
console.log(
  `start-up to first contentful paint, median of ${runs}: lumeq ${median(times.lumeq).toFixed(0)} ms, ` +
    `sandboxed bare window ${median(times.sandboxed).toFixed(0)} ms, bare window ${median(times.bare).toFixed(0)} ms`,
)
console.log(
  `ratio to the sandboxed bare window, min / median / max: ${spread(ratios('sandboxed'))} (goal: median at most 1.10)`,
)
console.log(`ratio to the bare window without the sandbox, min / median / max: ${spread(ratios('bare'))}`)
console.log(
  `tutorial drawn and still: median ${median(stillTimes).toFixed(0)} ms; over the sandboxed bare window's first paint, ` +
    `min / median / max: ${spread(stillTimes.map((t, i) => t / times.sandboxed[i]))} (goal at most 1.40)` +
    (lateRecordings ? `; in ${lateRecordings} run(s) the cards were already drawn when the recording began` : ''),
)
// Where the time goes before the first paint, medians in ms since the process started.
for (const name of names) {
  const at = (key) => median(phases[name].map((p) => p[key]).filter((t) => t !== null)).toFixed(0)
  console.log(
    `  ${name}: navigation starts ${at('navigation')}, page received ${at('response')}, ` +
      `scripts run ${at('scripts')}, first paint ${median(times[name]).toFixed(0)}` +
      (name === 'lumeq' ? `, tutorial still ${median(stillTimes).toFixed(0)}` : ''),
  )
}
console.log(`stripped binary: ${(statSync(stripped).size / 1024 / 1024).toFixed(2)} MiB`)
console.log(
  `idle resident memory after 3 s: host ${(memory.host / 1024).toFixed(1)} MiB, web processes ${(memory.children / 1024).toFixed(1)} MiB`,
)
