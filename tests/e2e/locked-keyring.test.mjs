// The API keys and the extension token with the desktop's keyring locked at
// start: the keyring's own unlock prompt (a real window on the test display)
// answered with the password or dismissed with Escape, through xdotool. The
// program runs on a D-Bus session of its own whose keyring the test locks, and
// once on a bus without any secret service.
// With LUMEQ_SCREENSHOT_DIR set, screenshots are written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { join, resolve } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { binary, fetchIntakeToken, launchApp, makeHome, removeHome, saveScreenshot, sleep } from './harness.mjs'

const extensionOrigin = 'chrome-extension://e2e-keyring'
const password = 'test-password'
const dismiss = 'Escape'
const keyringScript = resolve('tests/host/platform/with-keyring.sh')
const noServiceConfig = resolve('tests/host/platform/no-secret-service.conf')
const keyringLock = join(resolve(process.env.LUMEQ_BUILD_DIR ?? resolve(binary, '..')), 'lumeq-keyring-lock')

/**
 * A D-Bus session of its own with a keyring unlocked by `password` (or, with
 * `noService`, a bus that can start no secret service): {env, lock(), stop()}.
 */
async function ownSession({ noService = false } = {}) {
  const inner = ['sh', '-c', 'echo "$$ $DBUS_SESSION_BUS_ADDRESS"; exec sleep 900']
  const args = noService
    ? [`--config-file=${noServiceConfig}`, '--', ...inner]
    : ['--', 'env', '-u', 'LUMEQ_IN_TEST_SESSION', 'LUMEQ_PRIVATE_KEYRING=1', keyringScript, ...inner]
  const child = spawn('dbus-run-session', args, { stdio: ['ignore', 'pipe', 'ignore'] })
  const line = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error('the D-Bus session did not start')), 20000)
    createInterface({ input: child.stdout }).once('line', (l) => {
      clearTimeout(timer)
      res(l)
    })
  }).catch((e) => {
    child.kill('SIGTERM')
    throw e
  })
  const [sleeper, address] = line.split(' ')
  const env = { DBUS_SESSION_BUS_ADDRESS: address }
  return {
    env,
    lock() {
      execFileSync(keyringLock, [], { env: { ...process.env, ...env } })
    },
    async stop() {
      // The session ends with its last command: its bus, keyring and prompter go with it.
      process.kill(Number(sleeper), 'SIGTERM')
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)))
    },
  }
}

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' })
const promptWindow = () => {
  try {
    return xdotool('search', '--onlyvisible', '--class', 'gcr-prompter').split('\n')[0]
  } catch {
    return '' // xdotool exits 1 when nothing matches
  }
}

/** Answers every unlock prompt until stopped: the answers in order, the last one again for later prompts. */
function personAtThePrompt(...answers) {
  let stopped = false
  let prompts = 0
  const done = (async () => {
    while (!stopped) {
      const window = promptWindow()
      if (window === '') {
        await sleep(100)
        continue
      }
      const answer = answers[Math.min(prompts, answers.length - 1)]
      prompts++
      xdotool('windowfocus', '--sync', window, 'sleep', '0.4')
      if (answer === dismiss) xdotool('key', 'Escape')
      else {
        // `type` takes every argument after it as text: Return is a call of its own.
        xdotool('type', '--delay', '20', answer)
        xdotool('key', 'Return')
      }
      for (let i = 0; i < 100 && promptWindow() === window; i++) await sleep(50)
    }
  })()
  return {
    get prompts() {
      return prompts
    },
    async stop() {
      stopped = true
      await done
    },
  }
}

let keyring
let home

before(async () => {
  keyring = await ownSession()
  home = makeHome()
})
// Starts not finished when a test fails: the program and the person at the prompt end here.
const running = new Set()
after(async () => {
  for (const started of running) await finish(started)
  await keyring?.stop()
  if (home) await removeHome(home)
})

const fields = {
  claude: '.settings-key__input--claude',
  gpt: '.settings-key__input--gpt',
  google: '.settings-key__input--google',
}

async function openSettings(app) {
  await app.driver.wait(until.elementLocated(By.css('.app__settings')), 15000)
  await app.driver.findElement(By.css('.app__settings')).click()
  await app.driver.wait(until.elementLocated(By.css('.settings-modal')), 5000)
}

/** The three key fields as the dialog shows them. */
const shownKeys = (app) =>
  app.driver.executeScript(`return arguments[0].map((s) => document.querySelector(s).value)`, Object.values(fields))

async function typeKey(app, field, value) {
  const input = await app.driver.findElement(By.css(fields[field]))
  await input.clear()
  await input.sendKeys(value)
}

/** Presses Save and waits for its outcome: {saved, unsaved} texts. */
async function save(app) {
  await app.driver.findElement(By.css('.settings-modal__save')).click()
  await app.driver.wait(
    async () =>
      (await app.driver.executeScript(
        `return !!document.querySelector('.settings-modal__saved, .settings-modal__unsaved')`,
      )) === true,
    30000,
  )
  return app.driver.executeScript(`return {
    saved: document.querySelector('.settings-modal__saved')?.textContent.trim() ?? null,
    unsaved: document.querySelector('.settings-modal__unsaved')?.textContent.trim() ?? null }`)
}

/** Starts the program on the test's keyring, with a person answering its prompts. */
async function start(...answers) {
  const person = answers.length > 0 ? personAtThePrompt(...answers) : null
  const app = await launchApp({ home, env: keyring.env }).catch(async (e) => {
    await person?.stop()
    throw e
  })
  const started = { app, person }
  running.add(started)
  await openSettings(app)
  // The keys are in once the page's start-up has gone past them (its sessions are listed).
  await app.driver.wait(until.elementLocated(By.css('.canvas__atom-wrapper')), 60000)
  started.token = await fetchIntakeToken(extensionOrigin)
  return started
}

async function finish(started) {
  running.delete(started)
  await started.app.stop()
  await started.person?.stop()
}

test('with the keyring locked at start, the stored keys and token survive a start, Save and another start', async () => {
  // First start, keyring open: two keys saved, the token made and stored.
  const first = await start()
  await typeKey(first.app, 'claude', 'sk-ant-e2e-stored')
  await typeKey(first.app, 'gpt', 'sk-e2e-openai-stored')
  assert.deepEqual(await save(first.app), { saved: 'Saved', unsaved: null })
  const token = first.token
  await finish(first)

  // Locked, the prompt answered: everything is read back, and Save keeps it.
  keyring.lock()
  const answered = await start(password)
  assert.deepEqual(await shownKeys(answered.app), ['sk-ant-e2e-stored', 'sk-e2e-openai-stored', ''])
  assert.equal(answered.token, token)
  assert.ok(answered.person.prompts >= 1, 'the keyring asked for its password')
  assert.deepEqual(await save(answered.app), { saved: 'Saved', unsaved: null })
  await finish(answered)

  // Locked, every prompt dismissed: nothing could be read, Save deletes nothing,
  // and a key typed in is reported as not kept.
  keyring.lock()
  const dismissed = await start(dismiss)
  assert.deepEqual(await shownKeys(dismissed.app), ['', '', ''])
  assert.notEqual(dismissed.token, token, 'this run uses a token of its own')
  assert.deepEqual(await save(dismissed.app), { saved: 'Saved', unsaved: null })
  await typeKey(dismissed.app, 'google', 'AIza-e2e-typed')
  const refused = await save(dismissed.app)
  assert.equal(refused.saved, null)
  assert.match(
    refused.unsaved,
    /^Google key not saved: the desktop's Secret Service did not keep it \(Couldn't access platform secure storage: .+\)\. It is used until Lumeq closes\.$/,
  )
  await saveScreenshot('keyring-not-kept')
  await finish(dismissed)

  // Locked again, the prompt answered: the keys and the token are those stored at first.
  keyring.lock()
  const last = await start(password)
  assert.deepEqual(await shownKeys(last.app), ['sk-ant-e2e-stored', 'sk-e2e-openai-stored', ''])
  assert.equal(last.token, token)
  await finish(last)
})

test('with no secret service on the bus, Save says the key was not kept', async () => {
  const bus = await ownSession({ noService: true })
  try {
    const app = await launchApp({ env: bus.env })
    try {
      await openSettings(app)
      await typeKey(app, 'claude', 'sk-ant-e2e-nowhere')
      const outcome = await save(app)
      assert.equal(outcome.saved, null)
      assert.match(
        outcome.unsaved,
        /^Claude key not saved: the desktop's Secret Service did not keep it \(Couldn't access platform secure storage: .+\)\. It is used until Lumeq closes\.$/,
      )
      assert.deepEqual(await shownKeys(app), ['sk-ant-e2e-nowhere', '', ''], 'the typed key stays for this run')
    } finally {
      await app.stop()
    }
  } finally {
    await bus.stop()
  }
})
