// The update check and the installation report in the real program, against a
// local maker's service: the test build asks it at every start; an offered
// update is installed over a copy of the program, which then starts again.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, createPrivateKey, sign } from 'node:crypto'
import {
  copyFileSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { countOf, launchApp, localMakerBinary, sleep, testSettings } from './harness.mjs'

const settings = testSettings()
const keyDir = settings.updateKeyDir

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

async function waitFor(what, predicate, ms = 15000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (predicate()) return
  throw new Error(`timed out waiting for ${what}`)
}
const requests = (path) => service.seen.filter((r) => r.url === path)

test('no update offered: no dialog; the installation is reported once with the hashed identifier', async () => {
  service.check = { status: 204 }
  service.seen = []
  const app = await launchApp({ binary: localMakerBinary })
  try {
    await waitFor('the update check', () => requests('/api/lumeq/update-check').length === 1)
    const check = requests('/api/lumeq/update-check')[0]
    assert.equal(check.method, 'GET')
    assert.equal(check.headers['x-app-version'], '1.0.6')
    await waitFor('the installation report', () => requests('/api/lumeq/install/confirm').length === 1)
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
  try {
    // A copy of the program is what gets replaced; the new "program" leaves a mark.
    const program = join(dir, 'lumeq')
    copyFileSync(localMakerBinary, program)
    const mode = statSync(localMakerBinary).mode
    const mark = join(dir, 'started')
    const fds = join(dir, 'fds')
    const next = Buffer.from(`#!/bin/sh\nls -l /proc/$$/fd > '${fds}'\necho "$0 $*" > '${mark}'\n`)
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
      const dialog = await app.driver.wait(until.elementLocated(By.css('.update-overlay .update-dialog')), 15000)
      assert.equal(await dialog.findElement(By.css('.update-dialog__version')).getText(), 'Version 1.0.7')
      assert.equal(await dialog.findElement(By.css('.update-dialog__notes')).getText(), 'Faster canvas.')
      const install = await dialog.findElement(By.css('.update-dialog__install'))
      assert.equal(await install.getText(), 'Install & Restart')
      await app.driver.actions().move({ origin: install }).click().perform()
      const label = await app.driver.wait(until.elementLocated(By.css('.update-dialog__progress-label')), 5000)
      await app.driver.wait(until.elementTextIs(label, 'Install failed. Try again.'), 15000)
      assert.equal(readFileSync(program).length, statSync(localMakerBinary).size)
      assert.equal(existsSync(mark), false)
      await app.driver.actions().move({ origin: install }).click().perform()
      await waitFor('the new program to start', () => existsSync(mark))
    } finally {
      await app.stop()
    }
    assert.equal(readFileSync(mark, 'utf8'), `${program} --automation\n`)
    // Nothing of the old process's sockets (the intake port among them) reaches the new one.
    const inherited = readFileSync(fds, 'utf8')
      .split('\n')
      .map((line) => / (\d+) -> (.*)$/.exec(line))
      .filter((m) => m && Number(m[1]) > 2 && m[2].startsWith('socket:'))
    assert.deepEqual(inherited, [])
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
    if (process.env.LUMEQ_SCREENSHOT_DIR) {
      const png = Buffer.from(await app.driver.takeScreenshot(), 'base64')
      writeFileSync(join(process.env.LUMEQ_SCREENSHOT_DIR, 'update-dialog-long-notes.png'), png)
    }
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
