// Runs the ingest benchmark in a real WebKitGTK web view and prints its figures.
//   node bench/parser/run.mjs            MiniBrowser (the system's WebKitGTK 4.1) under Xvfb
//   node bench/parser/run.mjs --app      the program itself, through the e2e harness
//                                        (LUMEQ_BINARY, default build/lumeq; run under
//                                        scripts/test-session.sh)
// Needs an X display: run it as `xvfb-run -a node bench/parser/run.mjs` when there is none.
import { spawn } from 'node:child_process'
import http from 'node:http'
import { existsSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { Builder } from 'selenium-webdriver'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')

async function bundle() {
  const out = await build({
    configFile: false,
    root,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      lib: { entry: join(here, 'ingest-bench.ts'), formats: ['iife'], name: 'LumeqIngestBench', fileName: 'bench' },
    },
  })
  const outputs = Array.isArray(out) ? out : [out]
  const chunk = outputs.flatMap((o) => o.output).find((o) => o.type === 'chunk')
  if (!chunk) throw new Error('no bundle produced')
  return chunk.code
}

const script = (code) => `const done = arguments[arguments.length - 1];
${code}
LumeqIngestBench.runIngestBenchmark().then(done, (e) => done({ error: String(e && e.stack || e) }))`

function blankPage() {
  const server = http.createServer((_, res) =>
    res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>bench</title>'),
  )
  return new Promise((res) =>
    server.listen(0, '127.0.0.1', () => res({ server, url: `http://127.0.0.1:${server.address().port}/` })),
  )
}

async function withMiniBrowser(code) {
  const dir = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1'
  const miniBrowser = join(dir, 'MiniBrowser')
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
      // A page with an origin of its own: web storage refuses about:blank.
      await driver.get(page.url)
      return await driver.executeAsyncScript(script(code))
    } finally {
      await driver.quit()
    }
  } finally {
    driverProcess.kill('SIGTERM')
    page.server.close()
  }
}

async function withApp(code) {
  const { launchApp } = await import(join(root, 'tests/e2e/harness.mjs'))
  const app = await launchApp()
  try {
    await app.driver.manage().setTimeouts({ script: 600000 })
    return await app.inPage(script(code))
  } finally {
    await app.stop()
  }
}

const code = await bundle()
const result = process.argv.includes('--app') ? await withApp(code) : await withMiniBrowser(code)
console.log(JSON.stringify(result, null, 2))
if (result.error) process.exit(1)
