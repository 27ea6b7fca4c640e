// Runs benchmark code in a real WebKitGTK web view: the code is bundled with
// Vite as one script that defines a global, then run in the program's own page
// (through the e2e harness), in MiniBrowser (the system's bare WebKitGTK) or in
// the bare window of bench/startup.
import { spawn } from 'node:child_process'
import http from 'node:http'
import { existsSync, readFileSync, readdirSync } from 'node:fs'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { Builder, By } from 'selenium-webdriver'

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')

/** Bundles `entry` as a script that defines the global `name`. */
export async function bundle(entry, name) {
  const out = await build({
    configFile: false,
    root,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: { write: false, minify: false, lib: { entry, formats: ['iife'], name, fileName: 'bench' } },
  })
  const chunk = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk')
  if (!chunk) throw new Error('no bundle produced')
  return chunk.code
}

/** The async script that runs `name.call(...args)` of a bundle and answers its result (or {error}). */
export function runScript(code, name, call) {
  return `const done = arguments[arguments.length - 1];
const args = Array.prototype.slice.call(arguments, 0, -1);
${code}
Promise.resolve().then(() => ${name}.${call}(...args)).then(done, (e) => done({ error: String(e && e.stack || e) }))`
}

/** Starts the program (LUMEQ_BINARY, default build/lumeq), runs `body(app)` and stops it. */
export async function withApp(body, options = {}) {
  const { launchApp } = await import(join(root, 'tests/e2e/harness.mjs'))
  const app = await launchApp(options)
  try {
    await app.driver.manage().setTimeouts({ script: 600000 })
    return await body(app)
  } finally {
    await app.stop()
  }
}

function blankPage() {
  const server = http.createServer((_, res) =>
    res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>bench</title>'),
  )
  return new Promise((res) =>
    server.listen(0, '127.0.0.1', () => res({ server, url: `http://127.0.0.1:${server.address().port}/` })),
  )
}

/**
 * Starts WebKitWebDriver (with `env`) and a session of a WebKitGTK browser program, runs
 * `body(driver)` and ends both. `program` is { binary, browserName, args }.
 */
export async function withDriver(program, body, env = process.env) {
  const { freePort, sleep } = await import(join(root, 'tests/e2e/harness.mjs'))
  const port = await freePort()
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' })
  try {
    const url = `http://127.0.0.1:${port}`
    for (let i = 0; i < 100; i++) {
      try {
        if ((await fetch(`${url}/status`)).ok) break
      } catch {
        await sleep(30)
      }
    }
    const driver = await new Builder()
      .usingServer(url)
      .withCapabilities({
        browserName: program.browserName,
        'webkitgtk:browserOptions': { binary: program.binary, args: ['--automation', ...(program.args ?? [])] },
      })
      .build()
    try {
      await driver.manage().setTimeouts({ script: 600000 })
      return await body(driver)
    } finally {
      await driver.quit().catch(() => {})
    }
  } finally {
    driverProcess.kill('SIGTERM')
  }
}

/** The bare GTK + WebKitGTK window of bench/startup, built in LUMEQ_BUILD_DIR (default build). */
export function bareWindow(...args) {
  const build = resolve(process.env.LUMEQ_BUILD_DIR ?? join(root, 'build'))
  const binary = join(build, 'bench/startup/bench_bare_window')
  if (!existsSync(binary)) throw new Error(`${binary} not found: build the target bench_bare_window`)
  return { binary, browserName: 'Bare', args }
}

/** Runs the async `script` in MiniBrowser on a blank page of its own origin (web storage refuses about:blank). */
export async function inMiniBrowser(script, ...args) {
  const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
  if (!existsSync(miniBrowser)) throw new Error(`${miniBrowser} not found`)
  const page = await blankPage()
  try {
    return await withDriver({ binary: miniBrowser, browserName: 'MiniBrowser' }, async (driver) => {
      await driver.get(page.url)
      return driver.executeAsyncScript(script, ...args)
    })
  } finally {
    page.server.close()
  }
}

/** Every process of the machine now: its id, its parent's, its command line and the CPU it used (clock ticks). */
export function processes() {
  const list = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean)
      list.push({ pid: Number(name), ppid: Number(fields[1]), cmd, ticks: Number(fields[11]) + Number(fields[12]) })
    } catch {
      // gone meanwhile
    }
  }
  return list
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
export const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]
}

/** A page script line defining `store(id)`, the program's Pinia store of that id. */
export const store = `const store = (id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(id);`

/**
 * A page script that records the time of every animation frame from now on
 * (the program's own or any page); `longestGap` reads what it recorded.
 */
export const recordFrames = `window.__frames = []
const tick = (t) => { window.__frames.push(t); if (window.__frames.length < 100000) requestAnimationFrame(tick) }
requestAnimationFrame(tick)`

/** A page script answering the longest gap between the frames recorded so far (ms) and the cards drawn. */
export const longestGap = `const f = window.__frames || []; let gap = 0
for (let i = 1; i < f.length; i++) gap = Math.max(gap, f[i] - f[i - 1])
return { gap: Math.round(gap), cards: document.querySelectorAll('.canvas__atom-wrapper').length }`

/**
 * Waits until a session file import begun in the session panel has ended: the
 * panel closes once the session is stored, or shows why it was refused (thrown).
 */
export async function importEnded(driver, ms, what) {
  const refusal = async () => {
    const shown = await driver.findElements(By.css('.history-panel__import-error'))
    return shown.length > 0 ? await shown[0].getText() : null
  }
  await driver.wait(
    async () => (await driver.findElements(By.css('.history-panel'))).length === 0 || (await refusal()) !== null,
    ms,
    `the import of ${what} did not finish`,
  )
  const refused = await refusal()
  if (refused !== null) throw new Error(`the import of ${what} failed: ${refused}`)
}
