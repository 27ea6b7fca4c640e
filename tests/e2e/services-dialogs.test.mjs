// The real GTK open and save dialogs of the program, driven with xdotool; the
// paths they return are then read and written through the file service.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { driveDialog, launchApp, sleep, typeLocation } from './harness.mjs'

let app
let dir
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-dialogs-'))
  app = await launchApp()
})
after(async () => {
  await app?.stop()
  rmSync(dir, { recursive: true, force: true })
})

const filters = [{ name: 'Lumeq Session', extensions: ['json'] }]

// Starts a dialog call in the page without waiting; its answer lands in window.__dialogAnswer.
async function startDialog(op, args) {
  await app.driver.executeScript(
    `window.__dialogAnswer = undefined
     window.__LUMEQ__.invoke(arguments[0], arguments[1]).then(
       (v) => (window.__dialogAnswer = { ok: true, value: v }),
       (e) => (window.__dialogAnswer = { ok: false, error: String(e) }))`,
    op,
    args,
  )
}

async function dialogAnswer() {
  for (let i = 0; i < 200; i++) {
    const a = await app.driver.executeScript('return window.__dialogAnswer')
    if (a) return a
    await sleep(50)
  }
  throw new Error('the dialog did not answer')
}

test('the save dialog answers the chosen path, which the file service may then write', async () => {
  const target = join(dir, 'my_session.lumeq.json')
  const before = await app.invoke('fs:write_text_file', { path: target, contents: 'x' })
  assert.equal(before.ok, false)
  await startDialog('dialog:save', { title: 'Export Session', defaultPath: target, filters })
  driveDialog('Export Session', ['key', '--clearmodifiers', 'Return'])
  assert.deepEqual(await dialogAnswer(), { ok: true, value: target })
  const text = JSON.stringify({ version: 1, session: { title: 'Café' } }, null, 2)
  const written = await app.invoke('fs:write_text_file', { path: target, contents: text })
  assert.equal(written.ok, true, written.error)
  assert.equal(readFileSync(target, 'utf8'), text)
})

test('the open dialog answers the typed file, which the file service may then read; cancel answers null', async () => {
  const file = join(dir, 'import.lumeq.json')
  writeFileSync(file, '{"version": 1, "title": "Über"}')
  await startDialog('dialog:open', { title: 'Import Session', filters })
  driveDialog('Import Session', ...typeLocation(file), ['sleep', '1'], ['key', '--clearmodifiers', 'Return'])
  assert.deepEqual(await dialogAnswer(), { ok: true, value: file })
  const read = await app.invoke('fs:read_text_file', { path: file })
  assert.deepEqual(read, { ok: true, value: '{"version": 1, "title": "Über"}' })

  await startDialog('dialog:open', { title: 'Import Again', filters })
  driveDialog('Import Again', ['key', '--clearmodifiers', 'Escape'])
  assert.deepEqual(await dialogAnswer(), { ok: true, value: null })
})
