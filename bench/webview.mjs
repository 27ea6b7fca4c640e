// Runs benchmark code in a real WebKitGTK web view: the code is bundled with
// Vite as one script that defines a global, then run in the program's own page
// (through the e2e harness) or in MiniBrowser, the system's bare WebKitGTK.
import { spawn } from 'node:child_process'
import http from 'node:http'
import { existsSync } from 'node:fs'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { Builder } from 'selenium-webdriver'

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

/** Runs the async `script` in MiniBrowser on a blank page of its own origin (web storage refuses about:blank). */
export async function inMiniBrowser(script, ...args) {
  const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
  if (!existsSync(miniBrowser)) throw new Error(`${miniBrowser} not found`)
  const port = 4400 + Math.floor(Math.random() * 1000)
  const page = await blankPage()
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' })
  try {
    const url = `http://127.0.0.1:${port}`
    for (let i = 0; i < 100; i++) {
      try {
        if ((await fetch(`${url}/status`)).ok) break
      } catch {
        await new Promise((r) => setTimeout(r, 100))
      }
    }
    const driver = await new Builder()
      .usingServer(url)
      .withCapabilities({
        browserName: 'MiniBrowser',
        'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] },
      })
      .build()
    try {
      await driver.manage().setTimeouts({ script: 600000 })
      await driver.get(page.url)
      return await driver.executeAsyncScript(script, ...args)
    } finally {
      await driver.quit()
    }
  } finally {
    driverProcess.kill('SIGTERM')
    page.server.close()
  }
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
export const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]
}
