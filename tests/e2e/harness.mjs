// Drives the real program under the test session's X display through
// WebKitWebDriver. Each launch gets its own per-user folders, so tests don't
// share databases, web storage or keyring items unless they ask to.
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { Builder, By, until } from 'selenium-webdriver'

export const binary = resolve(process.env.LUMEQ_BINARY ?? 'build/lumeq')
const buildDir = resolve(process.env.LUMEQ_BUILD_DIR ?? dirname(binary))
/** The test variant of the program, whose maker's service is a local server. */
export const localMakerBinary = join(buildDir, 'lumeq-local-maker')
/** Build settings of the test variant: {makerOrigin}. */
export const testSettings = () => JSON.parse(readFileSync(join(buildDir, 'test-settings.json'), 'utf8'))

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer()
    s.once('error', rej)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => res(port))
    })
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** Polls until `check` gives a true value, which it returns; fails after `ms`, naming what it waited for. */
export async function waitFor(check, what, ms = 15000) {
  const end = Date.now() + ms
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

async function waitForDriver(url, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`)
    try {
      const r = await fetch(`${url}/status`)
      if (r.ok) return
    } catch {
      // not listening yet
    }
    await sleep(50)
  }
  throw new Error('WebKitWebDriver did not start')
}

/** The processes that `pid` started (the driver's: the program). */
function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number)
  } catch {
    return []
  }
}

function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z'
  } catch {
    return false
  }
}

/** Waits for the processes to end; what still runs after `limit` ms is killed. */
async function waitForEnd(pids, limit = 20000) {
  const end = Date.now() + limit
  while (pids.some(running) && Date.now() < end) await sleep(50)
  for (const pid of pids.filter(running)) process.kill(pid, 'SIGKILL')
}

/** Makes a fresh set of per-user folders (config, data, cache). */
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'lumeq-e2e-'))
  const dirs = { root, config: join(root, 'config'), data: join(root, 'data'), cache: join(root, 'cache') }
  for (const d of [dirs.config, dirs.data, dirs.cache]) mkdirSync(d, { recursive: true })
  return dirs
}

/**
 * Removes folders of makeHome(). The program's helper processes may go on
 * writing their caches into it for a while after the driver has gone (longer
 * on a loaded machine); what cannot be removed within ten seconds is left in
 * the temporary folder rather than failing the test.
 */
export async function removeHome(home) {
  for (let attempt = 0; attempt < 40; attempt++) {
    try {
      rmSync(home.root, { recursive: true, force: true })
      return
    } catch {
      await sleep(250)
    }
  }
}

/**
 * Starts the program and a WebDriver session on its window.
 * options.home: folders from makeHome() to reuse (else fresh ones, removed on stop);
 * options.env: extra environment for the program; options.binary: another build;
 * options.wrap: a command and its arguments that run the driver (and so the program), e.g. in another namespace.
 */
export async function launchApp(options = {}) {
  const home = options.home ?? makeHome()
  const port = await freePort()
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: home.config,
    XDG_DATA_HOME: home.data,
    XDG_CACHE_HOME: home.cache,
    LUMEQ_AUTOMATION: '1',
    ...options.env,
  }
  const driverArgs = [`--port=${port}`]
  const spawnOptions = { env, stdio: ['ignore', 'ignore', 'pipe'] }
  const driverProcess = options.wrap
    ? spawn(options.wrap[0], [...options.wrap.slice(1), 'WebKitWebDriver', ...driverArgs], spawnOptions)
    : spawn('WebKitWebDriver', driverArgs, spawnOptions)
  let driverLog = ''
  driverProcess.stderr.on('data', (d) => (driverLog += d))
  const url = `http://127.0.0.1:${port}`
  await waitForDriver(url, driverProcess)
  let driver
  try {
    // A program that handed its start over to one still running leaves the driver waiting.
    let waited
    const limit = new Promise((_, reject) => {
      waited = setTimeout(() => reject(new Error('no program window within 60 s (is another one running?)')), 60000)
    })
    driver = await Promise.race([
      new Builder()
        .usingServer(url)
        .withCapabilities({
          browserName: 'Lumeq',
          'webkitgtk:browserOptions': { binary: options.binary ?? binary, args: ['--automation'] },
        })
        .build(),
      limit,
    ]).finally(() => clearTimeout(waited))
    await driver.manage().setTimeouts({ script: 30000 })
    await waitForBridge(driver)
  } catch (e) {
    driverProcess.kill('SIGKILL')
    throw new Error(`could not start the program: ${e.message}\n${driverLog}`)
  }

  // The program the driver started. A start while it still ends would only bring
  // its window to the front, so stop() waits until it has ended.
  const programs = childrenOf(driverProcess.pid)
  const app = {
    driver,
    home,
    /** Calls the bridge from the page: {ok: true, value} or {ok: false, error}. */
    invoke: (cmd, args = {}) =>
      driver.executeAsyncScript(
        `const [cmd, args, done] = arguments
         window.__LUMEQ__.invoke(cmd, args).then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (error) => done({ ok: false, error: typeof error === 'string' ? error : 'not a string: ' + String(error) }))`,
        cmd,
        args,
      ),
    /** What the driver and the program it started wrote to their standard error so far. */
    output: () => driverLog,
    /** Runs an async function body in the page; `done(value)` answers. */
    inPage: (body, ...args) => driver.executeAsyncScript(body, ...args),
    async stop() {
      try {
        await driver.quit()
      } catch {
        // the window may already be gone
      }
      driverProcess.kill('SIGTERM')
      await sleep(100)
      if (driverProcess.exitCode === null) driverProcess.kill('SIGKILL')
      await waitForEnd(programs)
      if (!options.home) await removeHome(home)
    },
  }
  return app
}

async function waitForBridge(driver) {
  for (let i = 0; i < 200; i++) {
    // The page's stores are made once its first frame is out: tests read them from then on.
    const ready = await driver.executeScript(
      `return document.readyState === "complete" && !!window.__LUMEQ__ &&
        !!document.querySelector('#app')?.__vue_app__?.config.globalProperties.$pinia._s.has('atoms')`,
    )
    if (ready) return
    await sleep(50)
  }
  throw new Error('the page did not load with the bridge')
}

/** The X window of the program: {title, width, height}, via xdotool. */
export function findWindow(title) {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .filter(Boolean)
  if (ids.length === 0) return null
  const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', ids[0]], { encoding: 'utf8' })
  const field = (k) => Number(new RegExp(`^${k}=(\\d+)`, 'm').exec(geometry)[1])
  return {
    id: ids[0],
    name: execFileSync('xdotool', ['getwindowname', ids[0]], { encoding: 'utf8' }).trim(),
    width: field('WIDTH'),
    height: field('HEIGHT'),
  }
}

/** Writes what the screen shows to the PNG file `file`, taken from the X server: native menus and dialogs included. */
export function screenshotTo(file) {
  execFileSync('import', ['-window', 'root', file])
}

/** [r, g, b] of the first #rrggbb colour in `text`. */
export const rgbOf = (text) =>
  /#([0-9a-f]{6})/i
    .exec(text)[1]
    .match(/../g)
    .map((h) => parseInt(h, 16))

/** The colour the screen shows at (x, y), read from the X server: [r, g, b]. */
export function screenPixel(x, y) {
  return rgbOf(
    execFileSync('import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'], { encoding: 'utf8' }),
  )
}

/** With LUMEQ_SCREENSHOT_DIR set, writes a screenshot there as NAME.png once the page has settled. */
export async function saveScreenshot(name) {
  const dir = process.env.LUMEQ_SCREENSHOT_DIR
  if (!dir) return
  await sleep(500)
  screenshotTo(join(dir, `${name}.png`))
}

/** The intake server's token for a browser extension of this origin, once the server answers. */
export async function fetchIntakeToken(origin) {
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch('http://127.0.0.1:11420/token', { headers: { origin } })
      if (r.status === 200) return await r.text()
    } catch {
      // not listening yet
    }
    await sleep(50)
  }
  throw new Error('the intake server did not answer on port 11420')
}

/**
 * How many elements match, read in one step in the page: finding elements and then reading them can
 * meet one that a closing transition removed in between.
 */
export const countOf = (driver, selector) =>
  driver.executeScript('return document.querySelectorAll(arguments[0]).length', selector)

/** Real X input on the test display: `xdo('mousemove', x, y)`. */
export const xdo = (...args) => execFileSync('xdotool', args.map(String))

/** The program started, with its first session's cards drawn and settled. */
export async function launchOnCanvas(options) {
  const app = await launchApp(options)
  await app.driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 15000)
  await sleep(400)
  return app
}

/**
 * Moves the real pointer over the program's window and reads where the page saw
 * it: the screen position of the page's (0, 0), for xdotool input at page points.
 */
export async function pageOrigin(driver) {
  const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', findWindow('Lumeq').id], {
    encoding: 'utf8',
  })
  const field = (k) => Number(new RegExp(`^${k}=(-?\\d+)`, 'm').exec(geometry)[1])
  await driver.executeScript(`window.__lastPointer = null
    addEventListener('pointermove', (e) => (window.__lastPointer = [e.clientX, e.clientY]), true)`)
  const guess = { x: field('X') + 400, y: field('Y') + 400 }
  execFileSync('xdotool', ['mousemove', String(guess.x), String(guess.y)])
  await sleep(150)
  execFileSync('xdotool', ['mousemove', String(guess.x + 1), String(guess.y + 1)])
  await sleep(150)
  const [cx, cy] = await driver.executeScript('return window.__lastPointer')
  return { x: guess.x + 1 - cx, y: guess.y + 1 - cy }
}

/**
 * Makes a desktop entry that records each URL it is asked to open the default
 * handler of these schemes, through the XDG folders of `home`; call it before the
 * launch. Answers a function that lists the URLs recorded so far.
 */
export function recordUrlOpens(home, schemes) {
  const opened = join(home.root, 'opened.txt')
  const apps = join(home.data, 'applications')
  mkdirSync(apps, { recursive: true })
  writeFileSync(
    join(apps, 'lumeq-test-handler.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=sh -c 'printf "%%s\\\\n" "$1" >> ${opened}' sh %u\n` +
      `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}\nNoDisplay=true\n`,
  )
  writeFileSync(
    join(home.config, 'mimeapps.list'),
    `[Default Applications]\n${schemes.map((s) => `x-scheme-handler/${s}=lumeq-test-handler.desktop`).join('\n')}\n`,
  )
  return () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [])
}

/** Focuses the native dialog window with this title, then sends the xdotool steps. */
export function driveDialog(title, ...steps) {
  execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${title}$`, 'windowfocus', '--sync'], {
    timeout: 20000,
  })
  execFileSync('sleep', ['0.5'])
  for (const step of steps) execFileSync('xdotool', step, { timeout: 20000 })
}

/**
 * The steps that type a path into an open dialog. Typing "/" makes GTK bring up
 * its location field, and keys typed while it appears can be lost; Ctrl+L brings
 * it up before the path is typed.
 */
export const typeLocation = (path) => [
  ['key', '--clearmodifiers', 'ctrl+l'],
  ['sleep', '0.5'],
  ['type', '--delay', '20', path],
]

export { sleep }
