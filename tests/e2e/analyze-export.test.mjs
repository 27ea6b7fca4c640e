// The Analyze and Export dialogs in the real window against a local server that
// answers in the Ollama wire format on the product's own endpoint: real clicks
// and keys, the copied answer read back from the X clipboard, the real GTK save
// dialog driven with xdotool, and the written files read with LibreOffice and
// pdftotext. With LUMEQ_SCREENSHOT_DIR set, screenshots are written there.
import { test, before, after, afterEach } from 'node:test'
import assert from 'node:assert/strict'
import { execFile, execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { promisify } from 'node:util'
import { join, resolve } from 'node:path'
import { By, Key, until } from 'selenium-webdriver'
import { binary, launchApp, sleep, saveScreenshot } from './harness.mjs'
import { completion, startOllamaPeer } from './ollama-peer.mjs'

const execFileAsync = promisify(execFile)
const clipboardTool = join(resolve(process.env.LUMEQ_BUILD_DIR ?? resolve(binary, '..')), 'lumeq-clipboard-text')

// The local model server as it is started by default: it refuses the page's own
// origin, so every answer below came through the host's HTTP client.
let ollama
/** Queues the next answers of the local model, each with the same token usage. */
const modelAnswers = (...contents) =>
  ollama.reply(...contents.map((content) => completion(content, { prompt_tokens: 100, completion_tokens: 20 })))

let app
let dir
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-export-'))
  ollama = await startOllamaPeer()
  app = await launchApp()
  await app.driver.wait(until.elementLocated(By.css('.app__header')), 10000)
  // The tutorial session is opened at start; the dialogs ask the local model.
  await app.driver.wait(() => store('atoms', (s) => s.atoms.length > 0), 10000)
  await store('sessions', (s) => void (s.activeModel = 'ollama'))
})
after(async () => {
  await app?.stop()
  await ollama?.close()
  rmSync(dir, { recursive: true, force: true })
})

// A failed test leaves no dialog in the way of the next one.
afterEach(async () => {
  await app.driver.executeScript(
    `for (const b of document.querySelectorAll('.analyze-modal__close, .export-modal__close')) b.click()`,
  )
})

/** Runs fn(store) in the page on the named Pinia store; its result must be JSON. */
function store(id, fn) {
  return app.driver.executeScript(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(arguments[0])
     return (${fn.toString()})(s)`,
    id,
  )
}

const $ = (css) => app.driver.findElement(By.css(css))
const textOf = (css) =>
  app.driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null`, css)
const waitText = (css, expected, ms = 20000) =>
  app.driver.wait(async () => (await textOf(css))?.trim() === expected, ms, `${css} never showed ${expected}`)

const sessionAtoms = () =>
  store('atoms', (s) => s.atoms.filter((a) => a.session_id === 'demo').map((a) => ({ title: a.title, body: a.body })))
const context = (atoms) => atoms.map((a) => `[ATOM: ${a.title}]\n${a.body}`).join('\n\n')

// The save dialog the host opens for the export: the proposed name is kept, the
// folder typed before it. Asynchronous, because the local model server answers
// from this same process while the test waits for the dialog.
async function saveInto(folder) {
  const xdotool = (...args) => execFileAsync('xdotool', args, { encoding: 'utf8', timeout: 20000 })
  const { stdout } = await xdotool('search', '--sync', '--onlyvisible', '--name', '^Save File$')
  // The dialog may already hold the focus, so this does not wait for a change of it.
  await xdotool('windowfocus', stdout.trim().split('\n')[0])
  await sleep(700)
  await xdotool('key', '--clearmodifiers', 'Home')
  await xdotool('type', '--delay', '20', `${folder}/`)
  await sleep(500)
  await xdotool('key', '--clearmodifiers', 'Return')
}

function run(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', timeout: 120000, maxBuffer: 64 * 1024 * 1024 })
}

/** The text of a DOCX as LibreOffice opens it: converted to PDF, then read. */
function docxText(file) {
  const out = mkdtempSync(join(dir, 'lo-'))
  run('libreoffice', [
    `-env:UserInstallation=file://${out}/profile`,
    '--headless',
    '--convert-to',
    'pdf',
    '--outdir',
    out,
    file,
  ])
  return run('pdftotext', [
    '-enc',
    'UTF-8',
    join(
      out,
      file
        .split('/')
        .pop()
        .replace(/\.docx$/, '.pdf'),
    ),
    '-',
  ])
}
const pdfText = (file) => run('pdftotext', ['-enc', 'UTF-8', file, '-'])

/** Each expected line is a line of the text, in this order. */
function assertLinesInOrder(textIn, lines) {
  const got = textIn.split('\n').map((l) => l.trim())
  let at = 0
  for (const line of lines) {
    const found = got.indexOf(line, at)
    assert.ok(found >= 0, `missing ${JSON.stringify(line)} after line ${at} in:\n${textIn}`)
    at = found + 1
  }
}

const exportPrompt =
  'You are a technical editor. You receive a series of notes (atoms) and must produce a coherent, well-structured document. Do NOT list the atoms verbatim: synthesize the content into logical sections with titles and paragraphs. Use Markdown: # for the main title, ## for sections, plain text for the body. Do not use lists unless the user instruction asks for one; when it does, write one item per line, each starting with "- " (or "1. " for an ordered list), and never merge several items into a single line. LANGUAGE: write the document in the same language as the notes. The wording of these instructions is irrelevant to that choice — match the notes, never this prompt.'

test('Analyze: a typed question is answered from the atoms, copied to the desktop clipboard and kept as a root atom of its own session', async () => {
  const atoms = await sessionAtoms()
  const answer = 'Head mode focuses one atom.\nRésumé — ok ✓'
  ollama.reset()
  modelAnswers(answer)

  await $('[title="Analyze this session with AI"]').click()
  const field = await app.driver.wait(until.elementLocated(By.css('.analyze-modal__question')), 5000)
  await app.driver.wait(
    () =>
      app.driver.executeScript('return document.activeElement === document.querySelector(".analyze-modal__question")'),
    5000,
    'the question field was not focused',
  )
  assert.equal(
    await textOf('.analyze-modal__count'),
    `${atoms.length} atoms · ~${Math.ceil(context(atoms).length / 4)} tokens`,
  )
  await app.driver
    .actions()
    .sendKeys('What is')
    .keyDown(Key.SHIFT)
    .sendKeys(Key.ENTER)
    .keyUp(Key.SHIFT)
    .sendKeys('head mode? ')
    .perform()
  assert.equal(await field.getAttribute('value'), 'What is\nhead mode? ')
  await app.driver.actions().sendKeys(Key.ENTER).perform()
  await waitText('.analyze-modal__answer', answer)
  await saveScreenshot('analyze-answer')

  // One request, without the page's origin, which the server would have refused.
  assert.deepEqual(ollama.refused, [])
  assert.equal(ollama.requests.length, 1)
  assert.equal(ollama.requests[0].origin, undefined)
  assert.equal(ollama.requests[0].path, '/v1/chat/completions')
  assert.deepEqual(ollama.requests[0].body.messages, [
    {
      role: 'system',
      content:
        'You are analyzing a set of notes (atoms) extracted from a session. Answer the question using only the provided atoms as context. Be direct and concise. Skip filler openers and closing remarks.',
    },
    { role: 'user', content: `${context(atoms)}\n\nDomanda: What is\nhead mode?` },
  ])
  assert.deepEqual(await store('usage', (s) => [s.sessionChatInput, s.sessionChatOutput]), [100, 20])

  await $('.analyze-modal__copy').click()
  await waitText('.analyze-modal__copy', 'Copied ✓', 1000)
  assert.equal(run(clipboardTool, []), answer)
  await waitText('.analyze-modal__copy', 'Copy', 3000)

  // The tutorial is written afresh at every start, so the kept answer goes to a session of its own.
  await $('.analyze-modal__keep').click()
  await app.driver.wait(async () => (await textOf('.analyze-modal')) === null, 5000, 'the dialog stayed open')
  const kept = await store('sessions', (s) => s.activeSessionId)
  assert.notEqual(kept, 'demo')
  const rows = await app.invoke('sql:select', {
    db: 'sqlite:lumeq.db',
    query:
      'SELECT a.title, s.title AS session, body, parent_id, depth, children_parsed, noise FROM atoms a JOIN sessions s ON s.id = a.session_id WHERE body = $1',
    values: [answer],
  })
  const title = 'What is\nhead mode?'
  assert.deepEqual(rows, {
    ok: true,
    value: [{ title, session: title, body: answer, parent_id: null, depth: 0, children_parsed: 1, noise: 0 }],
  })
  assert.equal((await sessionAtoms()).length, atoms.length)
  // The exports below work on the tutorial again.
  await store('sessions', (s) => s.setActive('demo'))
})

test('Export DOCX: the synthesis goes through the real save dialog into a document LibreOffice reads', async () => {
  const atoms = await sessionAtoms()
  const synthesis =
    '# Lumeq Guide\n\n## Moving around\n\nCards sit on a **zoomable** canvas; `head mode` focuses one.\n\n- first point\n- second point\n\n1. numbered one\n2. numbered two\n\nCafé & <tags> stay text.'
  ollama.reset()
  modelAnswers(synthesis)

  await $('[title="Export this session as a document"]').click()
  await app.driver.wait(until.elementLocated(By.css('.export-modal')), 5000)
  await $('.export-modal__instruction').sendKeys('  a short guide ')
  await saveScreenshot('export-idle')
  await $('.export-modal__generate').click()
  await saveInto(dir)
  await waitText('.export-modal__status', 'Document saved.')
  await saveScreenshot('export-saved')

  assert.deepEqual(ollama.refused, [])
  assert.equal(ollama.requests.length, 1)
  assert.equal(ollama.requests[0].origin, undefined)
  assert.deepEqual(ollama.requests[0].body.messages, [
    { role: 'system', content: exportPrompt },
    { role: 'user', content: `${context(atoms)}\n\nAdditional instruction: a short guide` },
  ])
  const file = join(dir, 'lumeq___how_it_works.docx')
  assert.ok(existsSync(file), 'the proposed name was not used')
  assertLinesInOrder(docxText(file), [
    'Lumeq Guide',
    'Moving around',
    'Cards sit on a zoomable canvas; head mode focuses one.',
    '• first point',
    '• second point',
    '1. numbered one',
    '2. numbered two',
    'Café & <tags> stay text.',
  ])
  await $('.export-modal__close').click()
})

test('Export PDF: the chosen format is kept across openings and the PDF holds the synthesis', async () => {
  const synthesis = '# Notes\n\n## Section\n\nA plain paragraph\nwith a soft break.\n\n* star item'
  modelAnswers(synthesis)
  await $('[title="Export this session as a document"]').click()
  await app.driver.wait(until.elementLocated(By.css('.export-modal__format')), 5000)
  await app.driver.findElements(By.css('.export-modal__format')).then((options) => options[1].click())
  assert.match(await textOf('.export-modal__format--chosen'), /PDF/)
  await $('.export-modal__close').click()
  await $('[title="Export this session as a document"]').click()
  assert.match(await textOf('.export-modal__format--chosen'), /PDF/)
  assert.equal(await $('.export-modal__instruction').getAttribute('value'), '')

  await $('.export-modal__generate').click()
  await saveInto(dir)
  await waitText('.export-modal__status', 'Document saved.')
  const text = pdfText(join(dir, 'lumeq___how_it_works.pdf'))
  assertLinesInOrder(text, ['Notes', 'Section', 'A plain paragraph with a soft break.', '• star item'])
  await $('.export-modal__close').click()
})

test('Export of awkward syntheses: several MB on one line, only code fences, only HTML', async () => {
  const big = 'word '.repeat(700_000).trim()
  for (const [synthesis, format, expected] of [
    [big, 'docx', null],
    // backticks are dropped and the lines of one paragraph joined, as the block parser reads them
    ['```js\nconst a = 1\n```', 'pdf', ['js const a = 1']],
    ['<div><p>Hello</p><script>x()</script></div>', 'pdf', ['<div><p>Hello</p><script>x()</script></div>']],
  ]) {
    modelAnswers(synthesis)
    await $('[title="Export this session as a document"]').click()
    await app.driver.wait(until.elementLocated(By.css('.export-modal__format')), 5000)
    const options = await app.driver.findElements(By.css('.export-modal__format'))
    await options[format === 'docx' ? 0 : 1].click()
    const folder = mkdtempSync(join(dir, 'awkward-'))
    await $('.export-modal__generate').click()
    await saveInto(folder)
    const started = Date.now()
    await waitText('.export-modal__status', 'Document saved.')
    const file = join(folder, `lumeq___how_it_works.${format}`)
    assert.ok(Date.now() - started < 15000, 'the export took too long')
    if (expected === null) {
      assert.ok(statSync(file).size > 0)
      const xml = run('unzip', ['-p', file, 'word/document.xml'])
      const texts = [...xml.matchAll(/<w:t(?: [^>]*)?>([^<]*)<\/w:t>/g)].map((m) => m[1]).join('')
      assert.equal(texts, big)
    } else {
      assertLinesInOrder(pdfText(file), expected)
    }
    await $('.export-modal__close').click()
  }
})

test('Export into a folder that cannot be written shows the host text in the status line', async () => {
  modelAnswers('# Title')
  await $('[title="Export this session as a document"]').click()
  await app.driver.wait(until.elementLocated(By.css('.export-modal__format')), 5000)
  await (await app.driver.findElements(By.css('.export-modal__format')))[0].click()
  await $('.export-modal__generate').click()
  await saveInto('/sys')
  await app.driver.wait(async () => (await textOf('.export-modal__status')) !== null, 20000)
  assert.equal(await textOf('.export-modal__status'), 'cannot create file: Permission denied')
  await saveScreenshot('export-error')
  await $('.export-modal__close').click()
})
