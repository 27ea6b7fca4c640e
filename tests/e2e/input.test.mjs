// Asking the local model from the real window: the settings dialog chooses the
// provider and keeps the API keys in the Secret Service, the input bar takes a
// question typed with real key presses, and the answer's atoms reach the
// database and are there again after a restart. The provider is a local
// server on Ollama's own port that refuses web pages' origins, as a local
// model server started the usual way does.
// With LUMEQ_SCREENSHOT_DIR set, screenshots are written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import http from 'node:http'
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import Database from 'better-sqlite3'
import { By, Key, until } from 'selenium-webdriver'
import {
  countOf,
  launchApp,
  localMakerBinary,
  makeHome,
  pageOrigin,
  removeHome,
  sleep,
  testSettings,
  xdo,
  saveScreenshot,
} from './harness.mjs'
import { completion, startOllamaPeer } from './ollama-peer.mjs'

let peer
let toolDir
let secretLookup
before(async () => {
  peer = await startOllamaPeer()
  // A libsecret reader of our own: the Secret Service seen from outside the program.
  toolDir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-secret-'))
  secretLookup = join(toolDir, 'secret-lookup')
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'libsecret-1'], { encoding: 'utf8' })
    .trim()
    .split(/\s+/)
  execFileSync('cc', ['-o', secretLookup, resolve('tests/e2e/secret-lookup.c'), ...flags])
})
after(async () => {
  await peer?.close()
  if (toolDir) rmSync(toolDir, { recursive: true, force: true })
})

const databaseFile = (home) => join(home.config, 'com.lumeq.app', 'lumeq.db')

function readDatabase(home, query, ...params) {
  const file = new Database(databaseFile(home), { readonly: true })
  try {
    return file.prepare(query).all(...params)
  } finally {
    file.close()
  }
}

async function started(app) {
  await app.driver.wait(until.elementLocated(By.css('.input-bar__trigger')), 15000)
  // Start-up has opened the tutorial session once the sessions store holds it.
  await app.driver.wait(() => app.driver.executeScript(`${store}('sessions').activeSessionId !== null`), 15000)
}

// The running page's own stores, for reading what the window holds in memory.
const store = `return ((id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(id))`

/** Starts the program once in the home to write these settings, which the next start reads. */
async function writeSettings(home, settings) {
  const app = await launchApp({ home })
  try {
    await started(app)
    await app.driver.executeScript((text) => localStorage.setItem('lumeq_settings', text), JSON.stringify(settings))
  } finally {
    await app.stop()
  }
}

/** The titles of the cards drawn on the canvas. */
const cardTitles = (app) =>
  app.driver.executeScript(
    'return [...document.querySelectorAll(".atom-card__title")].map((e) => e.textContent.trim())',
  )

const triggerText = (app) => app.driver.findElement(By.css('.input-bar__trigger-placeholder')).getText()

/** Opens the popup with a click and types into whatever has the focus, with real key presses. */
async function typeQuestion(app, ...keys) {
  await app.driver.findElement(By.css('.input-bar__trigger')).click()
  const area = await app.driver.wait(until.elementLocated(By.css('.input-popup__textarea')), 5000)
  await app.driver.wait(() => app.driver.executeScript('return document.activeElement === arguments[0]', area), 5000)
  await app.driver
    .actions()
    .sendKeys(...keys)
    .perform()
  return area
}

async function waitIdle(app, timeout = 20000) {
  await app.driver.wait(async () => (await triggerText(app)) === 'Write or paste.', timeout)
}

async function newSession(app) {
  await app.driver.findElement(By.css('.app__new-session')).click()
  await app.driver.wait(() => app.driver.executeScript(`${store}('sessions').activeSession.title === 'New session'`))
}

async function openSettings(app) {
  await app.driver.findElement(By.css('.app__settings')).click()
  return app.driver.wait(until.elementLocated(By.css('.settings-modal')), 5000)
}

async function saveSettings(app) {
  await app.driver.findElement(By.css('.settings-modal__save')).click()
  await app.driver.wait(until.elementLocated(By.css('.settings-modal__saved')), 5000)
}

async function chooseOption(app, selectCss, label) {
  const select = await app.driver.findElement(By.css(selectCss))
  const options = await select.findElements(By.css('option'))
  for (const option of options) {
    if ((await option.getAttribute('label')) === label) return option.click()
  }
  throw new Error(`no option ${label} in ${selectCss}`)
}

/** Chooses "Ollama (local)" in the dialog and saves; it is the provider from the next start. */
async function chooseOllama(app) {
  await openSettings(app)
  await chooseOption(app, '#settings-provider', 'Ollama (local)')
  await saveSettings(app)
  await app.driver.findElement(By.css('.settings-modal__close')).click()
}

/** The secret stored for the key, or null when there is none. */
function lookupSecret(key) {
  const r = spawnSync(secretLookup, ['com.lumeq.app', key], { encoding: 'utf8' })
  if (r.status === 0) return r.stdout
  if (r.status === 1) return null
  throw new Error(`the Secret Service could not be read: ${r.stderr}`)
}

/** Every file below the folder whose bytes contain the text. */
function filesContaining(dir, text) {
  const found = []
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    const info = statSync(path)
    if (info.isDirectory()) found.push(...filesContaining(path, text))
    else if (info.isFile() && readFileSync(path).includes(text)) found.push(path)
  }
  return found
}

test('a typed question becomes stored atoms, the next turn carries the first once, and all of it survives a restart', async () => {
  const home = makeHome()
  try {
    let app = await launchApp({ home })
    try {
      await started(app)
      await chooseOllama(app)
    } finally {
      await app.stop()
    }

    app = await launchApp({ home })
    try {
      await started(app)
      await newSession(app)
      const answer = '## Pasta basics\nBoil water, salt it well.\n\n## Sauce\n- tomatoes\n- basil'
      peer.reset()
      peer.reply({ ...completion(answer), holdMs: 2500 })
      await typeQuestion(app, 'How do I cook pasta?')
      await app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.ENTER).keyUp(Key.SHIFT).perform()
      await app.driver.actions().sendKeys('For six people, please.', Key.ENTER).perform()

      await app.driver.wait(async () => (await triggerText(app)) === 'Thinking…', 2000)
      assert.equal(await countOf(app.driver, '.input-popup__overlay'), 0)
      const bar = await app.driver.findElement(By.css('.input-bar__loading-bar'))
      const running = await app.driver.executeScript((el) => {
        const s = getComputedStyle(el)
        return [s.animationDuration, s.animationIterationCount, s.animationTimingFunction, s.height]
      }, bar)
      assert.deepEqual(running, ['1.4s', 'infinite', 'steps(4)', '2px'])
      // It fades out as it shrinks, through its colour: an opacity animation would be the
      // compositor's, whose first run makes the software GL compile a shader (a 100 ms frame).
      const fade = await app.driver.executeScript((el) => {
        const [animation] = el.getAnimations()
        const at = (ms) => {
          animation.currentTime = ms
          const s = getComputedStyle(el)
          return { opacity: s.opacity, colour: s.backgroundColor }
        }
        const seen = [at(300), at(800), at(1100), at(1300)]
        animation.currentTime = 0
        return seen
      }, bar)
      const alpha = (colour) => Number(/rgba?\(([^)]*)\)/.exec(colour)[1].split(',')[3] ?? 1)
      assert.deepEqual(
        fade.map((f) => f.opacity),
        ['1', '1', '1', '1'],
      )
      const alphas = fade.map((f) => alpha(f.colour))
      assert.deepEqual(alphas.slice(0, 2), [1, 1])
      assert.ok(alphas[2] < 1 && alphas[3] < alphas[2], `the bar fades out: ${JSON.stringify(fade)}`)
      await saveScreenshot('input-thinking')
      await waitIdle(app)

      const question = 'How do I cook pasta?\nFor six people, please.'
      // The server refuses the page's own origin: the request came without one, through the host.
      assert.deepEqual(peer.refused, [])
      assert.equal(peer.requests.length, 1)
      assert.equal(peer.requests[0].origin, undefined)
      assert.equal(peer.requests[0].path, '/v1/chat/completions')
      assert.equal(peer.requests[0].body.model, 'qwen3:4b')
      assert.deepEqual(peer.requests[0].body.messages.slice(1), [{ role: 'user', content: question }])

      const sessionId = await app.driver.executeScript(`${store}('sessions').activeSessionId`)
      await app.driver.wait(
        () => readDatabase(home, 'SELECT id FROM atoms WHERE session_id = ?', sessionId).length === 3,
        5000,
      )
      assert.deepEqual(
        readDatabase(home, 'SELECT title, subtitle, token_count FROM sessions WHERE id = ?', sessionId),
        [{ title: question.slice(0, 50), subtitle: 'Pasta basics', token_count: 55 }],
      )
      assert.equal(await app.driver.findElement(By.css('.app__mode-value')).getText(), 'AI')
      await app.driver.wait(async () => (await cardTitles(app)).includes('Sauce'), 5000)
      await saveScreenshot('input-answered')

      peer.reply(completion('## Sauce\nSimmer the tomatoes.'))
      await typeQuestion(app, 'And the sauce?', Key.ENTER)
      await waitIdle(app)
      assert.deepEqual(peer.requests[1].body.messages.slice(1), [
        { role: 'user', content: question },
        { role: 'assistant', content: answer },
        { role: 'user', content: 'And the sauce?' },
      ])
      await app.driver.wait(
        () => readDatabase(home, 'SELECT id FROM atoms WHERE session_id = ?', sessionId).length === 5,
        5000,
      )
    } finally {
      await app.stop()
    }

    const ours = "SELECT id, title, parent_id, body FROM atoms WHERE session_id <> 'demo' ORDER BY id"
    const before = readDatabase(home, ours)
    assert.equal(before.length, 5)
    app = await launchApp({ home })
    try {
      await started(app)
      const sessions = readDatabase(home, "SELECT title, subtitle FROM sessions WHERE id <> 'demo'")
      assert.deepEqual(sessions, [
        { title: 'How do I cook pasta?\nFor six people, please.'.slice(0, 50), subtitle: 'Sauce' },
      ])
      assert.deepEqual(readDatabase(home, ours), before)
      const listed = await app.driver.executeScript(`${store}('sessions').sessions.map((s) => s.title)`)
      assert.ok(listed.includes(sessions[0].title), `the session list holds ${JSON.stringify(listed)}`)
    } finally {
      await app.stop()
    }
  } finally {
    await removeHome(home)
  }
})

test('a question asked in the tutorial gets a session of its own, and the answer is still there after a restart', async () => {
  const home = makeHome()
  try {
    await writeSettings(home, { defaultModel: 'ollama' })
    const answer = '## Tides\nThe moon pulls the sea.\n\n## Spring tides\n- sun and moon in line'
    const question = 'Why are there tides?'
    let app = await launchApp({ home })
    try {
      await started(app)
      assert.equal(await app.driver.executeScript(`${store}('sessions').activeSessionId`), 'demo')
      peer.reset()
      peer.reply(completion(answer))
      await typeQuestion(app, question, Key.ENTER)
      await waitIdle(app)
      assert.equal(peer.requests.length, 1)
      await app.driver.wait(async () => (await cardTitles(app)).includes('Spring tides'), 5000)
      await saveScreenshot('input-from-tutorial')
      const active = await app.driver.executeScript(`${store}('sessions').activeSessionId`)
      assert.notEqual(active, 'demo')
      await app.driver.wait(
        () => readDatabase(home, 'SELECT id FROM atoms WHERE session_id = ?', active).length === 3,
        5000,
      )
    } finally {
      await app.stop()
    }

    app = await launchApp({ home })
    try {
      await started(app)
      const own = readDatabase(home, "SELECT id, title, subtitle, origin, query FROM sessions WHERE id <> 'demo'")
      assert.deepEqual(
        own.map(({ id, ...fields }) => fields),
        [{ title: question, subtitle: 'Tides', origin: 'internal', query: question }],
      )
      assert.deepEqual(readDatabase(home, 'SELECT title FROM atoms WHERE session_id = ? ORDER BY title', own[0].id), [
        { title: 'Spring tides' },
        { title: 'Tides' },
        { title: 'Tides' },
      ])
      assert.deepEqual(readDatabase(home, "SELECT COUNT(*) AS n FROM atoms WHERE session_id = 'demo'"), [{ n: 7 }])
      const listed = await app.driver.executeScript(`${store}('sessions').sessions.map((s) => s.id)`)
      assert.deepEqual(listed, ['demo', own[0].id])
    } finally {
      await app.stop()
    }
  } finally {
    await removeHome(home)
  }
})

test('DeepSearch on an atom of an answer asks the local model once and stores the children it returns', async () => {
  const home = makeHome()
  try {
    await writeSettings(home, { defaultModel: 'ollama', parserProvider: 'ollama', parserModel: 'qwen3:4b' })
    const app = await launchApp({ home })
    try {
      await started(app)
      await newSession(app)
      peer.reset()
      peer.reply(completion('## Sauce\nSimmer the tomatoes, then add the basil.\n\n## Pasta\nBoil it in salted water.'))
      await typeQuestion(app, 'Pasta with tomato sauce?', Key.ENTER)
      await waitIdle(app)
      const sessionId = await app.driver.executeScript(`${store}('sessions').activeSessionId`)
      const sauce = await app.driver.wait(
        () =>
          readDatabase(
            home,
            "SELECT id FROM atoms WHERE session_id = ? AND title = 'Sauce' AND parent_id IS NOT NULL",
            sessionId,
          )[0]?.id,
        5000,
      )

      const children = [
        { title: 'Tomatoes', body: 'Simmer the tomatoes.', parent_id: null, noise: false },
        { title: 'Basil', body: 'Then add the basil.', parent_id: null, noise: false },
      ]
      peer.reply(completion(JSON.stringify(children)))
      const card = await app.driver.findElement(By.css(`[data-id="${sauce}"] .atom-card`))
      await app.driver.executeScript((el) => el.scrollIntoView({ block: 'center', inline: 'center' }), card)
      // The canvas scrolls to new atoms on its own: click once the card stands still.
      const place = () => app.driver.executeScript((el) => JSON.stringify(el.getBoundingClientRect()), card)
      let last = null
      await app.driver.wait(async () => {
        const now = await place()
        const still = now === last
        last = now
        if (!still) await sleep(250)
        return still
      }, 10000)
      await app.driver.actions().move({ origin: card }).click().perform()
      const deep = await app.driver.wait(
        until.elementLocated(By.css(`[data-id="${sauce}"] .atom-card__action-btn--deep`)),
        5000,
      )
      await deep.click()
      const stored = () => readDatabase(home, 'SELECT title, body FROM atoms WHERE parent_id = ? ORDER BY title', sauce)
      await app.driver.wait(() => stored().length === 2, 20000, 'the children were not stored')
      assert.deepEqual(stored(), [
        { title: 'Basil', body: 'Then add the basil.' },
        { title: 'Tomatoes', body: 'Simmer the tomatoes.' },
      ])
      await app.driver.wait(async () => (await cardTitles(app)).includes('Tomatoes'), 5000)
      await saveScreenshot('input-deepsearch')

      // The answer and the parse: one request each, neither with the page's origin.
      assert.deepEqual(peer.refused, [])
      assert.equal(peer.requests.length, 2)
      const parse = peer.requests[1]
      assert.equal(parse.origin, undefined)
      assert.equal(parse.body.model, 'qwen3:4b')
      assert.match(parse.body.messages[0].content, /^You are a structure extractor\./)
      assert.match(parse.body.messages[1].content, /Simmer the tomatoes, then add the basil\./)
    } finally {
      await app.stop()
    }
  } finally {
    await removeHome(home)
  }
})

test('a key saved in the dialog lives in the Secret Service only, and a cleared one is removed from it', async () => {
  const secret = 'sk-ant-e2e-9f3c1d2b7a'
  const home = makeHome()
  const app = await launchApp({ home })
  try {
    await started(app)
    await openSettings(app)
    const field = await app.driver.findElement(By.css('.settings-key__input--claude'))
    assert.equal(await field.getAttribute('type'), 'password')
    await field.click()
    await app.driver.actions().sendKeys(secret).perform()
    await saveSettings(app)
    await app.driver.wait(() => lookupSecret('anthropicKey') === secret, 5000)

    const storage = await app.driver.executeScript(
      'return Object.keys(localStorage).map((k) => k + "=" + localStorage.getItem(k)).join("\\n")',
    )
    assert.ok(!storage.includes(secret), 'the key is in web storage')
    assert.ok(storage.includes('lumeq_settings='), 'the settings were not written')
    assert.deepEqual(filesContaining(home.root, secret), [])

    await app.driver.findElements(By.css('.settings-key__toggle')).then((b) => b[0].click())
    const shown = await app.driver.findElement(By.css('.settings-key__input--claude'))
    assert.equal(await shown.getAttribute('type'), 'text')
    assert.equal(await shown.getAttribute('value'), secret)
    await saveScreenshot('settings-models')

    await shown.click()
    await app.driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(Key.BACK_SPACE).perform()
    assert.equal(await shown.getAttribute('value'), '')
    await app.driver.findElement(By.css('.settings-modal__save')).click()
    await app.driver.wait(() => lookupSecret('anthropicKey') === null, 5000)
    await app.stop()
    assert.deepEqual(filesContaining(home.root, secret), [])
    assert.ok(!app.output().includes(secret), 'the key is in the program output')
  } finally {
    await app.stop()
    await removeHome(home)
  }
})

test('the dialog keeps its tab across openings, switches save at once and the theme flips at once', async () => {
  const app = await launchApp()
  try {
    await started(app)
    await openSettings(app)
    const tabs = await app.driver.findElements(By.css('.settings-tab'))
    assert.deepEqual(
      await Promise.all(tabs.map((t) => t.getAttribute('textContent'))).then((l) => l.map((s) => s.trim())),
      ['Models', 'Layout', 'General', 'Usage'],
    )
    await tabs[1].click()
    await app.driver.findElement(By.css('.settings-switch__input--forceTouch')).click()
    await app.driver.wait(
      () => app.driver.executeScript('return JSON.parse(localStorage.getItem("lumeq_settings")).forceTouch === true'),
      2000,
    )
    assert.equal(await app.driver.executeScript('return document.documentElement.hasAttribute("data-touch")'), true)
    await app.driver.findElement(By.css('.settings-switch__input--forceTouch')).click()

    const theme = await app.driver.findElement(By.css('.settings-theme'))
    assert.equal(await theme.getAttribute('textContent').then((t) => t.trim()), '☽ Dark')
    await theme.click()
    assert.equal(await app.driver.executeScript('return document.documentElement.getAttribute("data-theme")'), 'light')
    assert.equal(await app.driver.executeScript('return localStorage.getItem("lumeq-theme")'), 'light')
    await saveScreenshot('settings-layout-light')
    await theme.click()

    // A click on the backdrop outside the dialog closes it; reopened, the Layout tab is still chosen.
    await app.driver.actions().move({ x: 8, y: 8 }).click().perform()
    await app.driver.wait(async () => (await countOf(app.driver, '.settings-modal')) === 0, 3000)
    await openSettings(app)
    assert.equal(
      await app.driver
        .findElement(By.css('.settings-tab--active'))
        .getAttribute('textContent')
        .then((s) => s.trim()),
      'Layout',
    )
  } finally {
    await app.stop()
  }
})

test('Escape and a click beside the popup keep the typed text; Ctrl+Enter sends nothing', async () => {
  const app = await launchApp()
  try {
    await started(app)
    peer.reset()
    const area = await typeQuestion(app, 'half a thought')
    await app.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform()
    await sleep(300)
    assert.equal(peer.requests.length, 0)
    assert.equal(await area.getAttribute('value'), 'half a thought')
    await app.driver.actions().sendKeys(Key.ESCAPE).perform()
    await app.driver.wait(async () => (await countOf(app.driver, '.input-popup__overlay')) === 0, 2000)

    await typeQuestion(app, ' more')
    await saveScreenshot('input-popup')
    assert.equal(
      await app.driver.findElement(By.css('.input-popup__textarea')).getAttribute('value'),
      'half a thought more',
    )
    await app.driver.actions().move({ x: 10, y: 10 }).click().perform()
    await app.driver.wait(async () => (await countOf(app.driver, '.input-popup__overlay')) === 0, 2000)
    await app.driver.findElement(By.css('.input-bar__trigger')).click()
    const again = await app.driver.wait(until.elementLocated(By.css('.input-popup__textarea')), 2000)
    assert.equal(await again.getAttribute('value'), 'half a thought more')
    assert.equal(peer.requests.length, 0)
  } finally {
    await app.stop()
  }
})

test('bad answers end in an "Error" atom or in atoms, the window stays responsive and the trigger never sticks', async () => {
  const home = makeHome()
  await writeSettings(home, { defaultModel: 'ollama' })
  const app = await launchApp({ home })
  const memoryAtoms = (sessionId) =>
    app.driver.executeScript(
      `${store}('atoms').atoms.filter((a) => a.session_id === arguments[0]).map((a) => ({ title: a.title, body: a.body.slice(0, 200) }))`,
      sessionId,
    )
  const storedCount = (sessionId) =>
    readDatabase(home, 'SELECT COUNT(*) AS n FROM atoms WHERE session_id = ?', sessionId)[0].n
  try {
    await started(app)
    const sections = Array.from(
      { length: 20 },
      (_, i) => `## Part ${i + 1}\n${'lorem ipsum dolor sit amet '.repeat(9500)}`,
    )
    const enormous = sections.join('\n\n')
    assert.ok(enormous.length > 5_000_000)
    const cases = [
      { name: 'empty', reply: completion(''), error: 'Empty response from Ollama' },
      {
        name: 'not text',
        reply: { body: Buffer.from([0, 159, 146, 150, 255, 1, 2]), contentType: 'application/octet-stream' },
        error: 'Empty response from Ollama',
      },
      { name: 'a number for content', reply: completion(12345), error: 'Empty response from Ollama' },
      { name: 'enormous', reply: completion(enormous), atoms: 21 },
      { name: 'slow', reply: { ...completion('## Late\nStill here.'), holdMs: 60000 }, atoms: 2, slow: true },
    ]
    for (const c of cases) {
      await newSession(app)
      const sessionId = await app.driver.executeScript(`${store}('sessions').activeSessionId`)
      peer.reply(c.reply)
      await typeQuestion(app, `case ${c.name}`, Key.ENTER)
      if (c.slow) {
        await app.driver.wait(async () => (await triggerText(app)) === 'Thinking…', 2000)
        await sleep(5000)
        // The window answers meanwhile: the dialog opens and closes, the bridge replies.
        const t0 = Date.now()
        await openSettings(app)
        await app.driver.findElement(By.css('.settings-modal__close')).click()
        const r = await app.invoke('get_platform')
        assert.deepEqual(r, { ok: true, value: 'linux' })
        assert.ok(Date.now() - t0 < 5000, `the window took ${Date.now() - t0} ms`)
        assert.equal(await triggerText(app), 'Thinking…')
        await saveScreenshot('input-slow')
      }
      await waitIdle(app, c.slow ? 90000 : 60000)
      const atoms = await memoryAtoms(sessionId)
      if (c.error) {
        assert.deepEqual(atoms, [{ title: 'Error', body: c.error }], c.name)
        await app.driver.wait(async () => (await cardTitles(app)).includes('Error'), 5000)
        assert.equal(storedCount(sessionId), 0, c.name)
      } else {
        assert.equal(atoms.length, c.atoms, c.name)
        await app.driver.wait(() => storedCount(sessionId) === c.atoms, 30000)
      }
      assert.equal(await app.driver.executeScript('return 1 + 1'), 2)
    }
  } finally {
    await app.stop()
    await removeHome(home)
  }
})

test('a large answer and a Shift drag of its whole tree are stored whole and are there after a restart', async () => {
  const home = makeHome()
  const sections = 1500
  const answer = Array.from({ length: sections }, (_, i) => `## Part ${i + 1}\nAbout part ${i + 1}.`).join('\n\n')
  const ours = "SELECT id, title, parent_id, x, y FROM atoms WHERE session_id <> 'demo' ORDER BY id"
  try {
    await writeSettings(home, { defaultModel: 'ollama' })
    let app = await launchApp({ home })
    let stored
    try {
      await started(app)
      peer.reset()
      peer.reply(completion(answer))
      await typeQuestion(app, 'A long list, please', Key.ENTER)
      await waitIdle(app, 60000)
      const sessionId = await app.driver.executeScript(`${store}('sessions').activeSessionId`)
      const count = () => readDatabase(home, 'SELECT COUNT(*) AS n FROM atoms WHERE session_id = ?', sessionId)[0].n
      // The answer is a root and its sections, written in one transaction: never a part of it.
      await app.driver.wait(() => count() > 0, 30000)
      assert.equal(count(), sections + 1)
      const before = readDatabase(home, ours)

      // Shift-drag the root with real input: the whole tree moves, stored in one step.
      const root = before.find((r) => r.parent_id === null)
      const card = await app.driver.wait(
        until.elementLocated(By.css(`[data-id="${root.id}"] .atom-card__title`)),
        10000,
      )
      await app.driver.executeScript((el) => el.scrollIntoView({ block: 'center', inline: 'center' }), card)
      await sleep(500)
      const origin = await pageOrigin(app.driver)
      const r = await app.driver.executeScript((el) => {
        const b = el.getBoundingClientRect()
        return { x: b.left + 10, y: b.top + b.height / 2 }
      }, card)
      const zoom = await app.driver.executeScript(
        `return Number(/scale\\(([\\d.]+)\\)/.exec(document.querySelector('.canvas__field').style.transform)[1])`,
      )
      const moveTo = (x, y) => xdo('mousemove', Math.round(origin.x + x), Math.round(origin.y + y))
      moveTo(r.x, r.y)
      await sleep(100)
      xdo('keydown', 'shift')
      xdo('mousedown', 1)
      for (let i = 1; i <= 8; i++) {
        moveTo(r.x + (100 * i) / 8, r.y + (60 * i) / 8)
        await sleep(40)
      }
      await sleep(100)
      xdo('mouseup', 1)
      xdo('keyup', 'shift')
      const shifted = (rows) =>
        rows.every((row, i) => {
          const was = before[i]
          return Math.abs(row.x - was.x - 100 / zoom) < 2 && Math.abs(row.y - was.y - 60 / zoom) < 2
        })
      await app.driver.wait(() => shifted(readDatabase(home, ours)), 30000, 'every atom of the tree is stored moved')
      stored = readDatabase(home, ours)
      assert.equal(stored.length, sections + 1)
    } finally {
      await app.stop()
    }

    app = await launchApp({ home })
    try {
      await started(app)
      assert.deepEqual(readDatabase(home, ours), stored)
    } finally {
      await app.stop()
    }
  } finally {
    await removeHome(home)
  }
})

test('a local model that stalls after its headers ends the turn in an "Error" atom at the time limit, and the bar asks again', async () => {
  // The test variant's shortened limit; the program itself waits 120 s.
  const { providerTimeoutMs } = testSettings()
  assert.ok(providerTimeoutMs < 120000)
  // A proxy named in the environment, as many desktops have: a request for this machine must not reach it.
  const proxied = []
  const proxy = http.createServer((req, res) => {
    proxied.push(`${req.method} ${req.url}`)
    res.writeHead(502).end()
  })
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve))
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`
  const home = makeHome()
  await writeSettings(home, { defaultModel: 'ollama' })
  const app = await launchApp({
    home,
    binary: localMakerBinary,
    // The driver reaches the program at 127.0.0.1; the local model is asked at "localhost", which no_proxy leaves out.
    env: {
      http_proxy: proxyUrl,
      HTTP_PROXY: proxyUrl,
      ALL_PROXY: proxyUrl,
      all_proxy: proxyUrl,
      no_proxy: '127.0.0.1',
      NO_PROXY: '127.0.0.1',
    },
  })
  try {
    await started(app)
    peer.reset()
    peer.reply({ ...completion('never sent'), stallAfter: '{"id":"x",' })
    await typeQuestion(app, 'Will this ever end?', Key.ENTER)
    await app.driver.wait(async () => (await triggerText(app)) === 'Thinking…', 5000)
    await app.driver.wait(() => peer.requests.length === 1, 10000, 'the local model got no request')
    const asked = Date.now()
    await waitIdle(app, providerTimeoutMs + 30000)
    const waited = Date.now() - asked
    assert.ok(waited < providerTimeoutMs + 15000, `the turn ended after ${waited} ms`)
    const sessionId = await app.driver.executeScript(`${store}('sessions').activeSessionId`)
    const atoms = await app.driver.executeScript(
      `${store}('atoms').atoms.filter((a) => a.session_id === arguments[0]).map((a) => ({ title: a.title, body: a.body }))`,
      sessionId,
    )
    assert.deepEqual(atoms, [{ title: 'Error', body: 'Request timed out.' }])
    await app.driver.wait(async () => (await cardTitles(app)).includes('Error'), 5000)
    // The request was cancelled: the local model sees its connection closed.
    await app.driver.wait(() => peer.requests[0].closed, 10000, 'the stalled connection stayed open')
    await saveScreenshot('input-stalled')

    // The bar is free again: the next question is sent and answered.
    peer.reply(completion('## Answered\nAt last.'))
    await typeQuestion(app, 'And now?', Key.ENTER)
    await app.driver.wait(async () => (await cardTitles(app)).includes('Answered'), 20000)
    await waitIdle(app)
    assert.equal(peer.requests.length, 2)
    assert.deepEqual(proxied, [])
  } finally {
    await app.stop()
    await removeHome(home)
    await new Promise((resolve) => proxy.close(resolve))
  }
})
