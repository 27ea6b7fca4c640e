// The update check and the installation report in the real program, against a
// local maker's service: the test build asks it at every start; an offered
// update is installed over a copy of the program, which then starts again. A
// signed package that does not run here is refused, and what an installation
// that was cut short left beside the program is cleared at the next start.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, createPrivateKey, sign } from 'node:crypto'
import {
  copyFileSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { countOf, launchApp, localMakerBinary, saveScreenshot, sleep, testSettings, waitFor } from './harness.mjs'

const settings = testSettings()
const keyDir = settings.updateKeyDir
// A small program of this machine whose check mode is chosen by a mark at its end.
const testProgram = (mode) =>
  Buffer.concat([
    readFileSync(join(dirname(localMakerBinary), 'lumeq-update-test-program')),
    Buffer.from(`lumeq-test-check:${mode}`),
  ])

/** The process that runs this very file (not a former file of the same name), or null. */
function processOf(file) {
  const { dev, ino } = statSync(file)
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const exe = statSync(`/proc/${pid}/exe`)
      if (exe.dev === dev && exe.ino === ino) return Number(pid)
    } catch {
      // gone, or not ours to read
    }
  }
  return null
}

/** The sockets that a process holds open beyond its standard input and output. */
const socketsOf = (pid) =>
  readdirSync(`/proc/${pid}/fd`)
    .filter((fd) => Number(fd) > 2)
    .map((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`)
      } catch {
        return ''
      }
    })
    .filter((target) => target.startsWith('socket:'))

// A minisign signature file (prehashed form) made with the test build's key.
function minisign(data) {
  const key = createPrivateKey(readFileSync(join(keyDir, 'update-key.pem')))
  const keyLine = Buffer.from(readFileSync(join(keyDir, 'update-key.pub'), 'utf8').split('\n')[1], 'base64')
  const id = keyLine.subarray(2, 10)
  const signature = sign(null, createHash('blake2b512').update(data).digest(), key)
  const trusted = 'timestamp:1765792800\tfile:lumeq'
  const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), key)
  return (
    'untrusted comment: signature from minisign secret key\n' +
    Buffer.concat([Buffer.from('ED'), id, signature]).toString('base64') +
    `\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`
  )
}

// The maker's service on the test build's fixed loopback origin.
const service = { check: { status: 204 }, packages: new Map(), trickling: new Set(), seen: [] }
let server
before(async () => {
  const { hostname, port } = new URL(settings.makerOrigin)
  server = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      service.seen.push({ method: req.method, url: req.url, headers: req.headers, body })
      if (req.url === '/api/lumeq/update-check') {
        const { status, manifest } = service.check
        res.writeHead(status, { 'Content-Type': 'application/json' })
        return res.end(manifest ? JSON.stringify(manifest) : undefined)
      }
      if (req.url === '/api/lumeq/install/confirm') {
        res.writeHead(201)
        return res.end()
      }
      // A package that comes at two bytes a second and never ends.
      if (service.trickling.has(req.url)) {
        res.writeHead(200, { 'Content-Length': 1 << 20 })
        const drip = setInterval(() => res.write('x'), 500)
        return res.on('close', () => clearInterval(drip))
      }
      // A list of packages is served one per request, the last one from then on.
      const list = service.packages.get(req.url)
      const pkg = list && (list.length > 1 ? list.shift() : list[0])
      if (pkg) {
        res.writeHead(200, { 'Content-Length': pkg.length })
        return res.end(pkg)
      }
      res.writeHead(404)
      res.end()
    })
  })
  await new Promise((res) => server.listen(Number(port), hostname, res))
})
after(() => {
  server?.closeAllConnections()
  server?.close()
})

const requests = (path) => service.seen.filter((r) => r.url === path)

test('no update offered: no dialog; the installation is reported once with the hashed identifier', async () => {
  service.check = { status: 204 }
  service.seen = []
  const app = await launchApp({ binary: localMakerBinary })
  try {
    await waitFor(() => requests('/api/lumeq/update-check').length === 1, 'the update check')
    const check = requests('/api/lumeq/update-check')[0]
    assert.equal(check.method, 'GET')
    assert.equal(check.headers['x-app-version'], '1.0.6')
    await waitFor(() => requests('/api/lumeq/install/confirm').length === 1, 'the installation report')
    const report = requests('/api/lumeq/install/confirm')[0]
    const machineId = await app.invoke('get_machine_id')
    assert.equal(machineId.ok, true)
    const hash = createHash('sha256').update(machineId.value, 'utf8').digest('hex')
    assert.equal(report.method, 'POST')
    assert.equal(report.headers['content-type'], 'application/json')
    assert.equal(report.body, `{"product":"lumeq","platform":"linux","version":"1.0.6","machine_id_hash":"${hash}"}`)
    await sleep(500)
    assert.equal(await countOf(app.driver, '.update-overlay'), 0)
    assert.equal(await app.driver.executeScript('return localStorage.getItem("lumeq-install-confirmed")'), 'true')
  } finally {
    await app.stop()
  }
})

test('an offered update shows the dialog; Install & Restart replaces the program and starts the new one', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-update-'))
  let restarted = null
  try {
    // A copy of the program is what gets replaced; the new version is the real
    // program too, told apart by some bytes at its end.
    const program = join(dir, 'lumeq')
    copyFileSync(localMakerBinary, program)
    const mode = statSync(localMakerBinary).mode
    const next = Buffer.concat([readFileSync(localMakerBinary), Buffer.from('\nlumeq 1.0.7\n')])
    // The first download arrives damaged, the second whole.
    const damaged = Buffer.from(next)
    damaged[5] ^= 1
    service.packages.set('/lumeq-1.0.7', [damaged, next])
    service.check = {
      status: 200,
      manifest: {
        version: '1.0.7',
        notes: 'Faster canvas.',
        url: `${settings.makerOrigin}/lumeq-1.0.7`,
        signature: Buffer.from(minisign(next)).toString('base64'),
      },
    }
    service.seen = []
    const app = await launchApp({ binary: program })
    try {
      const pid = processOf(program)
      assert.ok(pid, 'the program runs from its copy')
      const dialog = await app.driver.wait(until.elementLocated(By.css('.update-overlay .update-dialog')), 15000)
      assert.equal(await dialog.findElement(By.css('.update-dialog__version')).getText(), 'Version 1.0.7')
      assert.equal(await dialog.findElement(By.css('.update-dialog__notes')).getText(), 'Faster canvas.')
      const install = await dialog.findElement(By.css('.update-dialog__install'))
      assert.equal(await install.getText(), 'Install & Restart')
      await app.driver.actions().move({ origin: install }).click().perform()
      const label = await app.driver.wait(until.elementLocated(By.css('.update-dialog__progress-label')), 5000)
      await app.driver.wait(until.elementTextIs(label, 'Install failed. Try again.'), 15000)
      assert.deepEqual(readFileSync(program), readFileSync(localMakerBinary))
      service.check = { status: 204 }
      const oldSockets = socketsOf(pid)
      assert.ok(oldSockets.length > 0, 'the old program holds sockets')
      await app.driver.actions().move({ origin: install }).click().perform()
      // The same process now runs the new file, with the same command line.
      await waitFor(() => processOf(program) === pid, 'the new program to start', 30000)
      restarted = pid
      assert.equal(readFileSync(`/proc/${pid}/cmdline`, 'utf8'), `${program}\0--automation\0`)
      await waitFor(() => requests('/api/lumeq/update-check').length === 2, 'the new program to ask for updates', 30000)
      // Nothing of the old process's sockets (the intake port among them) reaches the new one.
      const inherited = socketsOf(pid).filter((s) => oldSockets.includes(s))
      assert.deepEqual(inherited, [])
      // The old program, kept until the exec, is cleared by the new one's start.
      await waitFor(() => readdirSync(dir).join() === 'lumeq', 'only the program in its folder')
    } finally {
      if (restarted) process.kill(restarted, 'SIGKILL')
      await app.stop()
    }
    assert.deepEqual(readFileSync(program), next)
    assert.equal(statSync(program).mode & 0o777, mode & 0o777)
    assert.equal(requests('/lumeq-1.0.7').length, 2)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

/** Offers version 1.0.8 at this path of the local service, signed over `signed`. */
function offerAt(path, notes, signed = Buffer.from('never served')) {
  service.check = {
    status: 200,
    manifest: {
      version: '1.0.8',
      notes,
      url: `${settings.makerOrigin}${path}`,
      signature: Buffer.from(minisign(signed)).toString('base64'),
    },
  }
  service.seen = []
}

test('a download that trickles in fails with the failure text in bounded time; the program stays', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-update-'))
  try {
    const program = join(dir, 'lumeq')
    copyFileSync(localMakerBinary, program)
    service.trickling.add('/lumeq-1.0.8-slow')
    offerAt('/lumeq-1.0.8-slow', 'Slow.')
    const app = await launchApp({ binary: program })
    try {
      const dialog = await app.driver.wait(until.elementLocated(By.css('.update-overlay .update-dialog')), 15000)
      const install = await dialog.findElement(By.css('.update-dialog__install'))
      await app.driver.actions().move({ origin: install }).click().perform()
      const label = await app.driver.wait(until.elementLocated(By.css('.update-dialog__progress-label')), 5000)
      assert.equal(await label.getText(), 'Downloading…')
      // The program gives up on less than 1 KiB/s over 30 s; a loaded machine gets some slack.
      await app.driver.wait(until.elementTextIs(label, 'Install failed. Try again.'), 75000)
      assert.ok(requests('/lumeq-1.0.8-slow').length >= 1)
      assert.equal(await install.isEnabled(), true)
      assert.equal(await dialog.findElement(By.css('.update-dialog__later')).isEnabled(), true)
      assert.deepEqual(readFileSync(program), readFileSync(localMakerBinary))
      assert.deepEqual(readdirSync(dir), ['lumeq'])
    } finally {
      await app.stop()
    }
  } finally {
    service.trickling.clear()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('release notes of 40 lines scroll inside the dialog; every button stays in the window', async () => {
  const lines = Array.from({ length: 40 }, (_, i) => `${i + 1}. Faster canvas, fewer crashes and a calmer start.`)
  lines[20] = `See https://example.org/${'unbroken'.repeat(60)}`
  offerAt('/lumeq-1.0.8', lines.join('\n'))
  const app = await launchApp({ binary: localMakerBinary })
  try {
    await app.driver.wait(until.elementLocated(By.css('.update-overlay .update-dialog')), 15000)
    await sleep(300)
    await saveScreenshot('update-dialog-long-notes')
    const box = await app.driver.executeScript(`
      const rect = (sel) => { const r = document.querySelector(sel).getBoundingClientRect()
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right } }
      const notes = document.querySelector('.update-dialog__notes')
      return { window: { top: 0, bottom: innerHeight, left: 0, right: innerWidth },
        dialog: rect('.update-dialog'), title: rect('.update-dialog__title'),
        buttons: ['.update-dialog__close', '.update-dialog__later', '.update-dialog__install'].map(rect),
        scrolls: notes.scrollHeight > notes.clientHeight, wraps: notes.scrollWidth <= notes.clientWidth }`)
    const inside = (inner, outer) =>
      inner.top >= outer.top && inner.bottom <= outer.bottom && inner.left >= outer.left && inner.right <= outer.right
    assert.ok(inside(box.dialog, box.window), `the dialog fits the window: ${JSON.stringify(box)}`)
    for (const b of [box.title, ...box.buttons]) assert.ok(inside(b, box.dialog), JSON.stringify({ b, box }))
    assert.equal(box.scrolls, true, 'the notes scroll')
    assert.equal(box.wraps, true, 'the long word wraps')
    // A real click reaches "Later", which removes the dialog.
    await app.driver
      .actions()
      .move({ origin: await app.driver.findElement(By.css('.update-dialog__later')) })
      .click()
      .perform()
    await app.driver.wait(async () => (await countOf(app.driver, '.update-overlay')) === 0, 5000)
  } finally {
    await app.stop()
  }
})

/** Clicks "Install & Restart" in the offered dialog; answers the progress label. */
async function clickInstall(app) {
  const dialog = await app.driver.wait(until.elementLocated(By.css('.update-overlay .update-dialog')), 15000)
  const install = await dialog.findElement(By.css('.update-dialog__install'))
  await app.driver.actions().move({ origin: install }).click().perform()
  return app.driver.wait(until.elementLocated(By.css('.update-dialog__progress-label')), 5000)
}

test('a signed package that does not run here is refused before the replace; the program stays and runs', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-update-'))
  try {
    const program = join(dir, 'lumeq')
    copyFileSync(localMakerBinary, program)
    const original = readFileSync(localMakerBinary)
    const untouched = () => {
      assert.deepEqual(readFileSync(program), original)
      assert.deepEqual(readdirSync(dir), ['lumeq'])
    }
    // The first megabyte of the real program, through the dialog.
    const cut = original.subarray(0, 1 << 20)
    service.packages.set('/lumeq-1.0.8-cut', [cut])
    offerAt('/lumeq-1.0.8-cut', 'Cut.', cut)
    let app = await launchApp({ binary: program })
    try {
      const label = await clickInstall(app)
      await app.driver.wait(until.elementTextIs(label, 'Install failed. Try again.'), 30000)
      untouched()
      // The other kinds through the bridge, as the dialog calls it.
      const header = Buffer.alloc(4096)
      Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]).copy(header)
      header.writeUInt16LE(2, 16) // an executable
      header.writeUInt16LE(process.arch === 'arm64' ? 62 : 183, 18) // of another machine
      const cases = [
        ['a text file', Buffer.from('Release notes, not a program.\n'), 'not an ELF executable'],
        ['an empty file', Buffer.alloc(0), 'not an ELF executable'],
        ["another machine's program", header, 'another kind of machine'],
        ['a program that fails its check', testProgram('fail'), 'exited with status 1'],
        ['a program that never ends', testProgram('hang'), 'within 5000 ms'],
      ]
      for (const [name, pkg, reason] of cases) {
        const path = `/lumeq-1.0.8-${cases.findIndex((c) => c[0] === name)}`
        service.packages.set(path, [pkg])
        offerAt(path, name, pkg)
        const offered = await app.invoke('updater:check', { headers: [['X-App-Version', '1.0.6']], timeout: null })
        assert.equal(offered.ok, true, `${name}: ${offered.error}`)
        let step
        do step = await app.invoke('updater:download_and_install', { rid: offered.value.rid })
        while (step.ok && !step.value.done)
        assert.equal(step.ok, false, name)
        assert.ok(step.error.includes(reason), `${name}: ${step.error}`)
        untouched()
      }
      assert.equal((await app.invoke('get_machine_id')).ok, true, 'the old program runs on')
    } finally {
      await app.stop()
    }
    // And it starts again.
    service.check = { status: 204 }
    app = await launchApp({ binary: program })
    await app.stop()
    untouched()
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

test('a program ended while it installs leaves nothing behind after its next start', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-update-'))
  try {
    const program = join(dir, 'lumeq')
    copyFileSync(localMakerBinary, program)
    const mine = { 'notes.txt': 'mine', '.lumeq.update-kept': 'mine too', '.lumeq.backup-1234567': 'and this' }
    for (const [name, text] of Object.entries(mine)) writeFileSync(join(dir, name), text)
    // A package whose check never ends holds the installation in the middle.
    const hang = testProgram('hang')
    service.packages.set('/lumeq-1.0.8-hang', [hang])
    offerAt('/lumeq-1.0.8-hang', 'Hangs.', hang)
    let temp
    const app = await launchApp({ binary: program })
    try {
      const pid = processOf(program)
      await clickInstall(app)
      await waitFor(() => {
        temp = readdirSync(dir).find((n) => /^\.lumeq\.update-[A-Za-z0-9]{6}$/.test(n))
        return temp && processOf(join(dir, temp)) !== null
      }, 'the new file being checked')
      process.kill(pid, 'SIGKILL')
      // Its check ends with it.
      await waitFor(() => processOf(join(dir, temp)) === null, 'the check to end')
    } finally {
      await app.stop()
    }
    assert.ok(existsSync(join(dir, temp)), 'the killed installation left its file')
    service.check = { status: 204 }
    const again = await launchApp({ binary: program })
    try {
      await waitFor(() => !existsSync(join(dir, temp)), 'the leftover to go')
    } finally {
      await again.stop()
    }
    assert.deepEqual(readdirSync(dir).sort(), [...Object.keys(mine), 'lumeq'].sort())
    for (const [name, text] of Object.entries(mine)) assert.equal(readFileSync(join(dir, name), 'utf8'), text)
    assert.deepEqual(readFileSync(program), readFileSync(localMakerBinary))
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
