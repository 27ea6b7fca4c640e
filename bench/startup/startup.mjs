// Start-up to first paint of the program against a bare GTK + WebKitGTK window,
// both launched by WebKitWebDriver in the same run; plus the stripped program
// size and its idle memory. Run under scripts/test-session.sh:
//   node bench/startup/startup.mjs BUILD_DIR [RUNS]
import { execFileSync } from 'node:child_process'
import { readFileSync, statSync, mkdtempSync, copyFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { tmpdir } from 'node:os'
import { Builder } from 'selenium-webdriver'
import { spawn } from 'node:child_process'
import { freePort, makeHome, sleep } from '../../tests/e2e/harness.mjs'

const build = resolve(process.argv[2] ?? 'build')
const runs = Number(process.argv[3] ?? 10)
const programs = {
  lumeq: { binary: join(build, 'lumeq'), browserName: 'Lumeq' },
  bare: { binary: join(build, 'bench/startup/bench_bare_window'), browserName: 'Bare' },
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

async function once(name, measureMemory = false) {
  const { binary, browserName } = programs[name]
  const home = makeHome()
  const port = await freePort()
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: home.config,
    XDG_DATA_HOME: home.data,
    XDG_CACHE_HOME: home.cache,
    LUMEQ_AUTOMATION: '1',
  }
  const wd = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' })
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break
    } catch {}
    await sleep(30)
  }
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName, 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build()
  const pid = pidOf(binary)
  const started = processStartEpoch(pid)
  let paint
  for (let i = 0; i < 200 && !paint; i++) {
    paint = await driver.executeScript(`
      const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
      return p ? performance.timeOrigin + p.startTime : null`)
    if (!paint) await sleep(20)
  }
  let memory
  if (measureMemory) {
    await sleep(3000)
    memory = { host: rssKiB(pid), children: childrenRssKiB(pid) }
  }
  await driver.quit().catch(() => {})
  wd.kill()
  return { ms: paint - started, memory }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const times = { lumeq: [], bare: [] }
await once('lumeq') // warm the file cache
await once('bare')
for (let i = 0; i < runs; i++) for (const name of ['lumeq', 'bare']) times[name].push((await once(name)).ms)
const { memory } = await once('lumeq', true)
const stripped = join(mkdtempSync(join(tmpdir(), 'lumeq-strip-')), 'lumeq')
copyFileSync(programs.lumeq.binary, stripped)
execFileSync('strip', [stripped])

const lumeq = median(times.lumeq)
const bare = median(times.bare)
console.log(
  `start-up to first contentful paint, median of ${runs}: lumeq ${lumeq.toFixed(0)} ms, bare window ${bare.toFixed(0)} ms`,
)
console.log(`ratio: ${(lumeq / bare).toFixed(2)} (goal at most 1.3)`)
console.log(`stripped binary: ${(statSync(stripped).size / 1024 / 1024).toFixed(2)} MiB`)
console.log(
  `idle resident memory after 3 s: host ${(memory.host / 1024).toFixed(1)} MiB, web processes ${(memory.children / 1024).toFixed(1)} MiB`,
)
