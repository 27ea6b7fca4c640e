// The window, the page under its content security policy, and the bridge.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchApp, findWindow } from './harness.mjs'

let app
before(async () => {
  app = await launchApp()
})
after(async () => {
  await app?.stop()
})

test('the window "main" is titled Lumeq and opens at 1280 x 860', async () => {
  const win = findWindow('Lumeq')
  assert.ok(win, 'no visible window named Lumeq')
  assert.equal(win.name, 'Lumeq')
  assert.equal(win.width, 1280)
  assert.equal(win.height, 860)
  assert.equal(await app.driver.getTitle(), 'Lumeq')
})

test('the embedded page loads, its icon and assets come from the program', async () => {
  const url = await app.driver.getCurrentUrl()
  assert.equal(url, 'lumeq://localhost/index.html')
  // The script and the sheet of the page's own document; the views add sheets of their own later.
  const result = await app.inPage(`const done = arguments[0]
    fetch('/index.html').then((r) => r.text()).then((html) => {
      const page = new DOMParser().parseFromString(html, 'text/html')
      const assets = [...page.querySelectorAll('script[src], link[rel=stylesheet]')].map((e) => e.getAttribute('src') || e.getAttribute('href'))
      return Promise.all(['/favicon.png', ...assets].map((p) => fetch(p).then((r) => [p, r.status, r.headers.get('content-type')])))
    }).then(done, (e) => done(String(e)))`)
  assert.ok(Array.isArray(result), String(result))
  const byPath = Object.fromEntries(result.map(([p, s, t]) => [p, [s, t]]))
  assert.deepEqual(byPath['/favicon.png'], [200, 'image/png'])
  const scripts = Object.keys(byPath).filter((p) => p.startsWith('/assets/') && p.endsWith('.js'))
  const styles = Object.keys(byPath).filter((p) => p.startsWith('/assets/') && p.endsWith('.css'))
  assert.equal(scripts.length, 1)
  assert.equal(styles.length, 1)
  assert.deepEqual(byPath[scripts[0]], [200, 'text/javascript'])
  assert.deepEqual(byPath[styles[0]], [200, 'text/css'])
  assert.ok(await app.driver.executeScript('return document.querySelector("#app").children.length > 0'))
})

test('an inline script does not run; an inline style attribute applies', async () => {
  const result = await app.inPage(`const done = arguments[0]
    let violation = null
    document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective })
    const s = document.createElement('script')
    s.textContent = 'window.__inlineRan = true'
    document.body.appendChild(s)
    const d = document.createElement('div')
    d.setAttribute('style', 'color: rgb(1, 2, 3)')
    document.body.appendChild(d)
    setTimeout(() => done({ ran: window.__inlineRan === true, violation, color: getComputedStyle(d).color }), 200)`)
  assert.equal(result.ran, false)
  assert.match(result.violation ?? '', /^script-src/)
  assert.equal(result.color, 'rgb(1, 2, 3)')
})

test('a script from another origin does not run', async () => {
  const result = await app.inPage(`const done = arguments[0]
    const s = document.createElement('script')
    s.src = 'https://scripts.invalid/x.js'
    s.onerror = () => done('refused')
    s.onload = () => done('loaded')
    document.body.appendChild(s)`)
  assert.equal(result, 'refused')
})

test('a bridge round trip, an unknown command and invalid arguments', async () => {
  assert.deepEqual(await app.invoke('get_platform'), { ok: true, value: 'linux' })
  assert.deepEqual(await app.invoke('get_platform ', {}), { ok: false, error: 'Command get_platform  not found' })
  assert.deepEqual(await app.invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' })
  assert.deepEqual(await app.invoke('get_secret', {}), {
    ok: false,
    error: 'invalid args `key` for command `get_secret`: command get_secret missing required key key',
  })
})

test('malformed bridge messages are refused and the host keeps serving', async () => {
  const answers = await app.inPage(`const done = arguments[0]
    const post = (m) => window.webkit.messageHandlers.lumeq.postMessage(m).then(
      (v) => ['ok', v], (e) => ['error', e.message])
    Promise.all([
      post('just a text'),
      post(42),
      post({ cmd: 'get_platform', args: {} }),
      post({ key: 'AAAAAAAAAAAAAAAAAAAA', cmd: 'get_platform', args: {} }),
      post({ key: 12, cmd: 'get_platform' }),
    ]).then(done)`)
  assert.deepEqual(answers[0], ['error', 'a bridge message must be an object'])
  assert.deepEqual(answers[1], ['error', 'a bridge message must be an object'])
  for (const a of answers.slice(2)) assert.deepEqual(a, ['error', 'the bridge call was refused: wrong bridge key'])

  const huge = await app.inPage(`const done = arguments[0]
    window.__LUMEQ__.invoke('set_secret', { key: 'k', value: 5, filler: 'x'.repeat(32 * 1024 * 1024) })
      .then(() => done('resolved'), (e) => done(e))`)
  assert.equal(huge, 'invalid args `value` for command `set_secret`: invalid type: integer `5`, expected a string')
  assert.deepEqual(await app.invoke('get_platform'), { ok: true, value: 'linux' })
})

test('a text with a lone surrogate is stored with U+FFFD in its place, never refused', async () => {
  // As a title cut in the middle of an emoji, and a page's own JSON text carrying one.
  const got = await app.inPage(`const done = arguments[0]
    const bridge = window.__LUMEQ__
    const db = 'sqlite:surrogates.db'
    ;(async () => {
      await bridge.invoke('sql:load', { db })
      await bridge.invoke('sql:execute', { db, query: 'CREATE TABLE IF NOT EXISTS t (a TEXT, b TEXT, c TEXT)', values: [] })
      const written = await bridge.invoke('sql:execute', {
        db, query: 'INSERT INTO t VALUES ($1, $2, $3)',
        values: ['Cut \\ud83d', '\\ude00x\\ud83d\\ude00', JSON.stringify({ t: '\\ud83d' })] })
      const rows = await bridge.invoke('sql:select', { db, query: 'SELECT a, b, c, hex(a) AS h FROM t', values: [] })
      const raw = await window.webkit.messageHandlers.lumeq.postMessage({ key: 'none', cmd: 'get_platform', x: '\\ud83d' })
        .then(() => 'resolved', (e) => e.message)
      done({ written, rows, raw })
    })().catch((e) => done({ error: String(e) }))`)
  assert.equal(got.error, undefined)
  assert.equal(got.written.rowsAffected, 1)
  // A whole pair stays; the page's own JSON text keeps its escape as written.
  assert.deepEqual(got.rows, [{ a: 'Cut \ufffd', b: '\ufffdx\u{1f600}', c: '{"t":"\\ud83d"}', h: '43757420EFBFBD' }])
  // Read like any other message: refused for its key, not for its text.
  assert.equal(got.raw, 'the bridge call was refused: wrong bridge key')
})

test('answers from several database workers at once all reach their calls', async () => {
  const got = await app.inPage(`const done = arguments[0]
    const bridge = window.__LUMEQ__
    const dbs = ['a', 'b', 'c', 'd'].map((n) => 'sqlite:answers-' + n + '.db')
    ;(async () => {
      await Promise.all(dbs.map((db) => bridge.invoke('sql:load', { db })))
      const calls = []
      for (let i = 0; i < 400; i++)
        calls.push(bridge.invoke('sql:select', { db: dbs[i % 4], query: 'SELECT $1 AS n, $2 AS t', values: [i, 'call ' + i] }))
      const rows = await Promise.all(calls)
      done(rows.filter((r, i) => r.length !== 1 || r[0].n !== i || r[0].t !== 'call ' + i).length)
    })().catch((e) => done(String(e)))`)
  assert.equal(got, 0)
})

test('maps and byte arrays in arguments reach the host as objects and lists of numbers', async () => {
  const got = await app.inPage(`const done = arguments[0]
    const bridge = window.__LUMEQ__
    let seen
    ;(async () => {
      const off = await bridge.listen('lumeq://plain', (p) => (seen = p))
      await bridge.emit('lumeq://plain', {
        list: [1, 'two', null, true, [new Map([['k', new Uint8Array([7, 8])]])]],
        bytes: new Uint8Array([1, 2, 255]).subarray(1),
        text: 'as it is',
      })
      setTimeout(async () => { await off(); done(seen) }, 200)
    })().catch((e) => done(String(e)))`)
  assert.deepEqual(got, { list: [1, 'two', null, true, [{ k: [7, 8] }]], bytes: [2, 255], text: 'as it is' })
})

test('platform services outside the grants are refused', async () => {
  const r = await app.invoke('dialog:message', { message: 'hello' })
  assert.equal(r.ok, false)
  assert.match(r.error, /^dialog\.message not allowed/)
  const unknownEvent = await app.invoke('event:nonsense', { event: 'x' })
  assert.equal(unknownEvent.ok, false)
})

test('events reach listeners of the page and not unsubscribed ones', async () => {
  const got = await app.inPage(`const done = arguments[0]
    const seen = []
    ;(async () => {
      const offA = await window.__LUMEQ__.listen('lumeq://test', (p) => seen.push(['a', p]))
      const offB = await window.__LUMEQ__.listen('lumeq://test', (p) => seen.push(['b', p]))
      await window.__LUMEQ__.emit('lumeq://test', { n: 1 })
      await offB()
      await window.__LUMEQ__.emitTo('main', 'lumeq://test', { n: 2 })
      await window.__LUMEQ__.emitTo('elsewhere', 'lumeq://test', { n: 3 })
      await window.__LUMEQ__.emit('lumeq://other', { n: 4 })
      setTimeout(async () => { await offA(); done(seen) }, 300)
    })().catch((e) => done(String(e)))`)
  assert.deepEqual(got, [
    ['a', { n: 1 }],
    ['b', { n: 1 }],
    ['a', { n: 2 }],
  ])
})

test('messages nested beyond 256 levels are refused, those at the bound read, for a command and for events', async () => {
  const got = await app.inPage(`const done = arguments[0]
    const bridge = window.__LUMEQ__
    const nest = (levels) => { let v = 1; for (let i = 0; i < levels; i++) v = [v]; return v }
    const depth = (v) => { let d = 0; while (Array.isArray(v)) { v = v[0]; d++ } return d }
    const answer = (p) => p.then((v) => ['ok', v], (e) => ['error', e])
    ;(async () => {
      // The message's braces and its args are the first two levels.
      const atBound = await answer(bridge.invoke('get_platform', { deep: nest(254) }))
      const beyond = await answer(bridge.invoke('get_platform', { deep: nest(255) }))
      let seen
      const off = await bridge.listen('lumeq://deep', (p) => (seen = depth(p)))
      const emitted = await answer(bridge.emit('lumeq://deep', nest(254)))
      const emittedBeyond = await answer(bridge.emit('lumeq://deep', nest(255)))
      // As a text that no page script could make with JSON.stringify: a million levels.
      const million = await answer(window.webkit.messageHandlers.lumeq.postMessage(
        '{"key":"x","cmd":"get_platform","args":' + '['.repeat(1e6) + ']'.repeat(1e6) + '}').catch((e) => { throw e.message }))
      setTimeout(async () => { await off(); done({ atBound, beyond, emitted, emittedBeyond, seen, million }) }, 300)
    })().catch((e) => done({ error: String(e) }))`)
  const refusal = ['error', 'a bridge message may nest lists and objects at most 256 levels deep']
  assert.equal(got.error, undefined)
  assert.deepEqual(got.atBound, ['ok', 'linux'])
  assert.deepEqual(got.beyond, refusal)
  assert.deepEqual(got.emitted, ['ok', null])
  assert.equal(got.seen, 254, 'the listener got the payload at the bound, and only it')
  assert.deepEqual(got.emittedBeyond, refusal)
  assert.deepEqual(got.million, refusal)
  assert.deepEqual(await app.invoke('get_platform'), { ok: true, value: 'linux' })
})

test('a page script that wraps JSON.stringify or adds toJSON to every object never sees the bridge key', async () => {
  const got = await app.inPage(`const done = arguments[0]
    const seen = []
    const original = JSON.stringify
    JSON.stringify = function (value, ...rest) {
      seen.push(value && typeof value === 'object' ? Object.keys(value).join(',') : String(value))
      return original.call(this, value, ...rest)
    }
    Object.defineProperty(Object.prototype, 'toJSON', {
      configurable: true, writable: true,
      value: function () { seen.push(Object.keys(this).join(',')); return this },
    })
    ;(async () => {
      try {
        const answer = await window.__LUMEQ__.invoke('get_platform', { a: { b: 1 } })
        done({ answer, seen })
      } finally {
        JSON.stringify = original
        delete Object.prototype.toJSON
      }
    })().catch((e) => done({ error: String(e) }))`)
  assert.equal(got.error, undefined)
  assert.equal(got.answer, 'linux')
  assert.ok(!got.seen.some((s) => s.split(',').includes('cmd')), `the message was seen: ${JSON.stringify(got.seen)}`)
})

test('a long export runs beside the window: other calls are answered meanwhile, own commands keep their order', async () => {
  const path = `${app.home.root}/long.pdf`
  const got = await app.inPage(
    `const [path, done] = arguments
    const bridge = window.__LUMEQ__
    const order = []
    const markdown = Array.from({ length: 20000 }, (_, i) => '## Part ' + i + '\\n\\n' + 'A paragraph of plain words. '.repeat(12)).join('\\n\\n')
    ;(async () => {
      await bridge.invoke('sql:load', { db: 'sqlite:beside.db' })
      const started = performance.now()
      const exported = bridge.invoke('export_pdf', { markdown, path }).then(() => order.push('export'))
      const platform = bridge.invoke('get_platform').then(() => order.push('platform'))
      await bridge.invoke('sql:select', { db: 'sqlite:beside.db', query: 'SELECT 1 AS n', values: [] })
      order.push('select')
      const selectMs = performance.now() - started
      await Promise.all([exported, platform])
      done({ order, selectMs, exportMs: performance.now() - started })
    })().catch((e) => done(String(e)))`,
    path,
  )
  // Run on the window's loop, the export would hold the select back until it had written its file.
  assert.deepEqual(got.order, ['select', 'export', 'platform'], JSON.stringify(got))
  assert.ok(got.exportMs > got.selectMs, JSON.stringify(got))
})
