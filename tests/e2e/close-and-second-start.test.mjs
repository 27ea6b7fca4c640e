// What the person asked for survives the window's close, and a second start
// of the program hands over to the first: the real program, closed as a window
// manager closes it (WM_DELETE_WINDOW) and by the page's window.close().
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { By, until } from 'selenium-webdriver'
import {
  binary,
  fetchIntakeToken,
  findWindow,
  launchApp,
  launchOnCanvas,
  makeHome,
  removeHome,
  sleep,
  waitFor,
} from './harness.mjs'

let toolDir
let xWindow
before(() => {
  toolDir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-close-'))
  xWindow = join(toolDir, 'x-window')
  execFileSync('cc', ['-o', xWindow, resolve('tests/e2e/x-window.c'), '-lX11'])
})
after(() => {
  if (toolDir) rmSync(toolDir, { recursive: true, force: true })
})

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim()

/** The program's window, or null (xdotool fails when it finds none). */
function shownWindow() {
  try {
    return findWindow('Lumeq')
  } catch {
    return null
  }
}

async function programWindow() {
  return waitFor(shownWindow, 'the window')
}

/** The state letter of a process (R, S, Z...), or null once it is gone. */
function stateOf(pid, task = pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3)
  } catch {
    return null
  }
}
const ended = (pid) => stateOf(pid) === null || stateOf(pid) === 'Z'

/** The thread that runs the own commands, once it is busy with one. */
function ownCommandsBusy(pid) {
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let name = ''
    try {
      name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim()
    } catch {
      continue
    }
    if (name === 'own-commands' && stateOf(pid, task) === 'R') return true
  }
  return false
}

const closeRoads = {
  'the window manager': async (app, window) => execFileSync(xWindow, ['close', window.id]),
  'window.close()': async (app) => app.driver.executeScript('setTimeout(() => window.close(), 0)'),
}

// Sections of a document that takes the host a while to write: a second or more.
const sectionCount = { pdf: 4000, docx: 20000 }

/** Whether the file is a readable document that ends with the last of `count` sections. */
function wholeDocument(format, file, count) {
  const last = `The text of section ${count - 1}.`
  if (format === 'pdf') {
    execFileSync('qpdf', ['--check', file], { encoding: 'utf8' }) // fails on a cut or damaged file
    const pages = execFileSync('pdfinfo', [file], { encoding: 'utf8' }).match(/^Pages:\s+(\d+)/m)[1]
    return execFileSync('pdftotext', ['-f', pages, '-l', pages, file, '-'], { encoding: 'utf8' }).includes(last)
  }
  execFileSync('unzip', ['-tqq', file]) // fails on a cut or damaged archive
  const xml = execFileSync('unzip', ['-p', file, 'word/document.xml'], { encoding: 'utf8', maxBuffer: 1 << 28 })
  // One heading and one paragraph per section.
  return (xml.match(/<w:p[ >]/g) ?? []).length === 2 * count && xml.includes(last)
}

for (const format of ['pdf', 'docx']) {
  for (const [road, close] of Object.entries(closeRoads)) {
    test(`closing the window (${road}) during a long ${format} export leaves the whole new document`, async () => {
      const home = makeHome()
      const target = join(home.root, `report.${format}`)
      const app = await launchApp({ home })
      try {
        const window = await programWindow()
        const pid = Number(xdotool('getwindowpid', window.id))
        const earlier = await app.invoke(`export_${format}`, {
          markdown: '# The earlier report\n\nKept.',
          path: target,
        })
        assert.deepEqual(earlier, { ok: true, value: null })
        const before = readFileSync(target)
        // Asked for, not waited for.
        await app.driver.executeScript(
          `const sections = []
           for (let i = 0; i < arguments[2]; i++) sections.push('## Section ' + i + '\\n\\nThe text of section ' + i + '.')
           window.__exported = window.__LUMEQ__.invoke(arguments[0], { markdown: sections.join('\\n\\n'), path: arguments[1] })`,
          `export_${format}`,
          target,
          sectionCount[format],
        )
        await waitFor(() => ownCommandsBusy(pid), 'the export to run')
        await close(app, window)
        // The window goes at once; the process ends once the export has been written.
        await waitFor(() => shownWindow() === null, 'the window to go', 5000)
        await waitFor(() => ended(pid), 'the process to end', 120000)
        const after = readFileSync(target)
        assert.notDeepEqual(after, before, 'the export asked for before the close was dropped')
        assert.ok(wholeDocument(format, target, sectionCount[format]), 'the new document is whole')
        assert.deepEqual(
          readdirSync(home.root).filter((n) => n.startsWith('.report')),
          [],
          'a file left beside it',
        )
      } finally {
        await app.stop()
        await removeHome(home)
      }
    })
  }
}

test('the keys saved in Settings just before the window is closed are all there at the next start', async () => {
  const home = makeHome()
  const keys = { claude: 'sk-ant-close-1', gpt: 'sk-close-2', google: 'AIza-close-3' }
  const names = { claude: 'anthropicKey', gpt: 'openaiKey', google: 'googleKey' }
  const stamp = String(Date.now())
  try {
    const app = await launchApp({ home })
    try {
      await app.driver.wait(until.elementLocated(By.css('.app__settings')), 15000)
      const window = await programWindow()
      const pid = Number(xdotool('getwindowpid', window.id))
      await app.driver.findElement(By.css('.app__settings')).click()
      await app.driver.wait(until.elementLocated(By.css('.settings-modal')), 5000)
      for (const [field, value] of Object.entries(keys)) {
        await app.driver.findElement(By.css(`.settings-key__input--${field}`)).click()
        await app.driver
          .actions()
          .sendKeys(value + stamp)
          .perform()
      }
      await app.driver.findElement(By.css('.settings-modal__save')).click()
      execFileSync(xWindow, ['close', window.id])
      await waitFor(() => ended(pid), 'the process to end', 30000)
    } finally {
      await app.stop()
    }
    const again = await launchApp({ home })
    try {
      for (const [field, value] of Object.entries(keys)) {
        assert.deepEqual(await again.invoke('get_secret', { key: names[field] }), { ok: true, value: value + stamp })
        await again.invoke('delete_secret', { key: names[field] })
      }
    } finally {
      await again.stop()
    }
  } finally {
    await removeHome(home)
  }
})

const fileHash = (file) => (existsSync(file) ? createHash('sha256').update(readFileSync(file)).digest('hex') : null)

test('a second start brings the running window to the front and ends within seconds, changing nothing', async () => {
  const app = await launchOnCanvas()
  const other = spawn(xWindow, ['show', 'lumeq-other'], { stdio: 'ignore' })
  try {
    const window = await programWindow()
    await fetchIntakeToken('chrome-extension://e2e')
    const database = join(app.home.config, 'com.lumeq.app', 'lumeq.db')
    const stored = () => [fileHash(database), fileHash(`${database}-wal`)]
    await sleep(1000)
    const before = stored()
    assert.ok(before[0], 'the database exists')
    // Another program's window has the focus.
    const otherWindow = await waitFor(() => {
      try {
        return xdotool('search', '--onlyvisible', '--classname', 'lumeq-other')
      } catch {
        return null
      }
    }, 'the other window')
    xdotool('windowraise', otherWindow)
    xdotool('windowfocus', '--sync', otherWindow)
    assert.equal(xdotool('getwindowfocus'), otherWindow)

    const started = Date.now()
    const second = spawn(binary, [], {
      env: {
        ...process.env,
        XDG_CONFIG_HOME: app.home.config,
        XDG_DATA_HOME: app.home.data,
        XDG_CACHE_HOME: app.home.cache,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    let output = ''
    second.stdout.on('data', (d) => (output += d))
    second.stderr.on('data', (d) => (output += d))
    // A start that does not hand over runs on: it is stopped after ten seconds.
    const stop = setTimeout(() => second.kill('SIGKILL'), 10000)
    const code = await new Promise((res) => second.on('exit', (c, signal) => res(signal ?? c)))
    clearTimeout(stop)
    const took = Date.now() - started
    assert.equal(code, 0)
    assert.ok(took < 5000, `the second start took ${took} ms`)
    assert.equal(output, '', 'the second start printed something (a second intake server?)')

    await waitFor(() => xdotool('getwindowfocus') === window.id, 'the first window to take the focus', 5000)
    assert.equal(xdotool('search', '--onlyvisible', '--name', '^Lumeq$'), window.id, 'one window of the program')
    assert.equal((await app.invoke('get_platform')).value, 'linux')
    await sleep(500)
    assert.deepEqual(stored(), before)
  } finally {
    other.kill()
    await app.stop()
  }
})

test('without a session bus the program still starts, on its own', async () => {
  const home = makeHome()
  const app = await launchApp({ home, env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home.root, 'no-bus')}` } })
  try {
    await programWindow()
    assert.deepEqual(await app.invoke('get_platform'), { ok: true, value: 'linux' })
  } finally {
    await app.stop()
    await removeHome(home)
  }
})
