// The program as the system sees it: its process name, and its open-file limit
// when a desktop starts it with the common soft limit of 1,024 and local
// clients hold many idle connections to the intake server.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, readFileSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { join } from 'node:path'
import { binary, findWindow, launchApp, makeHome, sleep } from './harness.mjs'

const origin = 'chrome-extension://e2e'
let app
let pid

async function tokenStatus() {
  try {
    const r = await fetch('http://127.0.0.1:11420/token', { headers: { origin }, signal: AbortSignal.timeout(2000) })
    return r.status
  } catch {
    return 0
  }
}

before(async () => {
  const home = makeHome()
  // The desktop's soft limit, below the hard one; exec keeps the process.
  const wrapper = join(home.root, 'lumeq-soft-limit')
  writeFileSync(wrapper, `#!/bin/sh\nulimit -S -n 1024\nexec '${binary}' "$@"\n`)
  chmodSync(wrapper, 0o755)
  app = await launchApp({ home, binary: wrapper })
  let window = null
  for (let i = 0; i < 100 && !window; i++) {
    window = findWindow('Lumeq')
    if (!window) await sleep(50)
  }
  assert.ok(window, 'the window is shown')
  pid = Number(execFileSync('xdotool', ['getwindowpid', window.id], { encoding: 'utf8' }).trim())
  for (let i = 0; i < 100 && (await tokenStatus()) !== 200; i++) await sleep(100)
})
after(async () => {
  await app?.stop()
})

test('the process keeps its own name', () => {
  assert.equal(readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), 'lumeq')
  assert.equal(execFileSync('ps', ['-o', 'comm=', '-p', String(pid)], { encoding: 'utf8' }).trim(), 'lumeq')
})

test('1,100 idle connections leave the window working, and the token route answers once they close', async () => {
  const limits = readFileSync(`/proc/${pid}/limits`, 'utf8')
  const [, soft, hard] = /^Max open files\s+(\S+)\s+(\S+)/m.exec(limits)
  assert.equal(soft, hard, 'the soft limit is raised to the hard one')
  assert.ok(Number(soft) > 1024 || soft === 'unlimited', `a hard limit above 1,024 to test with (${soft})`)

  const sockets = []
  let connected = 0
  for (let i = 0; i < 1100; i++) {
    const s = connect({ host: '127.0.0.1', port: 11420 })
    s.on('connect', () => connected++)
    s.on('error', () => {})
    sockets.push(s)
  }
  for (let i = 0; i < 200 && connected < sockets.length; i++) await sleep(50)
  await sleep(500)
  try {
    // The window and its services still get descriptors: a database opens and answers.
    const loaded = await app.invoke('sql:load', { db: 'sqlite:fd-test.db' })
    assert.deepEqual(loaded, { ok: true, value: 'sqlite:fd-test.db' })
    const rows = await app.invoke('sql:select', { db: 'sqlite:fd-test.db', query: 'SELECT 1 AS one', values: [] })
    assert.deepEqual(rows, { ok: true, value: [{ one: 1 }] })
    assert.equal(await app.driver.executeScript('return document.title'), 'Lumeq')
  } finally {
    for (const s of sockets) s.destroy()
  }
  let status = 0
  for (let i = 0; i < 50 && status !== 200; i++) {
    status = await tokenStatus()
    if (status !== 200) await sleep(100)
  }
  assert.equal(status, 200)
  assert.equal(readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), 'lumeq', 'the same program still runs')
})
