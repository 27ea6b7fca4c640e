// The page's shell in the real window: theme from web storage, the header, the
// help on F1 and Escape, and the touch interface. Keys are real key presses.
// With LUMEQ_SCREENSHOT_DIR set, screenshots of both themes are written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { By, Key, until } from 'selenium-webdriver'
import { launchApp, sleep, saveScreenshot } from './harness.mjs'

let app
before(async () => {
  app = await launchApp()
  await started()
})
after(async () => {
  await app?.stop()
})

const root = (script) => app.driver.executeScript(`return (${script})(document.documentElement)`)

async function started() {
  await app.driver.wait(
    async () => await app.driver.executeScript('return document.documentElement.hasAttribute("data-theme")'),
    10000,
  )
  await app.driver.wait(until.elementLocated(By.css('.app__header')), 10000)
}

async function reloadWithTheme(stored) {
  await app.driver.executeScript(
    (value) => (value === null ? localStorage.removeItem('lumeq-theme') : localStorage.setItem('lumeq-theme', value)),
    stored,
  )
  await app.driver.navigate().refresh()
  await started()
}

// Changes a setting in the running page's own store, as the settings dialog does.
const setSetting = (key, value) =>
  app.driver.executeScript(
    (k, v) => {
      const settings = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('settings')
      settings[k] = v
    },
    key,
    value,
  )

const helpShown = () => app.driver.executeScript('return document.querySelector(".help-modal") !== null')

test('the theme comes from web storage: only "light" gives the light colours', async () => {
  for (const [stored, theme, background] of [
    [null, 'dark', 'rgb(14, 14, 15)'],
    ['Light', 'dark', 'rgb(14, 14, 15)'],
    ['light', 'light', 'rgb(245, 245, 247)'],
  ]) {
    await reloadWithTheme(stored)
    assert.deepEqual(
      await root(`(r) => [r.getAttribute('data-theme'), getComputedStyle(document.body).backgroundColor,
        getComputedStyle(r).colorScheme]`),
      [theme, background, theme],
      `stored ${stored}`,
    )
    if (stored === 'light') await saveScreenshot('shell-light')
    if (stored === null) await saveScreenshot('shell-dark')
  }
  await reloadWithTheme(null)
})

test('the header holds its controls, in order, with their labels', async () => {
  const header = await app.driver.findElement(By.css('.app__header'))
  const parts = await app.driver.executeScript(
    (h) =>
      [...h.children].map((e) => [
        e.className,
        e.getAttribute('aria-label') ?? e.getAttribute('title'),
        e.innerText.trim(),
      ]),
    header,
  )
  assert.deepEqual(parts, [
    ['app__history-toggle', 'Toggle history', '≡'],
    ['app__new-session', 'New session', '+'],
    ['app__brand', null, 'LUMEQ'],
    ['app__settings', 'Settings', '⚙'],
    ['app__media-toggle', 'Show media in atoms', 'media'],
  ])
  // The default parser mode "manual" has no mode label; another mode shows it at the right end.
  await setSetting('parserMode', 'semantic')
  const label = await app.driver.wait(until.elementLocated(By.css('.app__mode-label')), 2000)
  assert.equal(await label.getText(), 'mode: semantic · noise')
  const [headerRight, labelRight] = await app.driver.executeScript(
    (h, l) => [h.getBoundingClientRect().right, l.getBoundingClientRect().right],
    header,
    label,
  )
  assert.equal(labelRight, headerRight)
  await setSetting('parserMode', 'manual')
})

test('a click on the media switch turns the setting on and moves its thumb', async () => {
  // Read in a frame: the page's animation clock moves only when a frame is made, and
  // after the slide's last frame it may not make one, leaving the thumb a hair short.
  const thumbLeft = () =>
    app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1]
      requestAnimationFrame(() => done(document.querySelector(".app__media-toggle-thumb").getBoundingClientRect().left))`,
    )
  const before = await thumbLeft()
  await app.driver.findElement(By.css('.app__media-toggle-track')).click()
  // The thumb slides over 0.2 s; a loaded machine can take longer to finish it.
  await app.driver.wait(async () => (await thumbLeft()) - before === 12, 3000).catch(() => {})
  assert.equal((await thumbLeft()) - before, 12)
  const stored = await app.driver.executeScript('return JSON.parse(localStorage.getItem("lumeq_settings")).showMedia')
  assert.equal(stored, true)
  await app.driver.findElement(By.css('.app__media-toggle-track')).click()
})

test('F1 opens and closes the help, Escape closes it', async () => {
  assert.equal(await helpShown(), false)
  await app.driver.actions().sendKeys(Key.F1).perform()
  await app.driver.wait(helpShown, 2000)
  const title = await app.driver.findElement(By.css('.help-modal__title')).getText()
  assert.equal(title, 'Lumeq — Help')
  await saveScreenshot('help-dark')
  await app.driver.actions().sendKeys(Key.F1).perform()
  await app.driver.wait(async () => !(await helpShown()), 2000)

  await app.driver.actions().sendKeys(Key.F1).perform()
  await app.driver.wait(helpShown, 2000)
  await app.driver.actions().sendKeys(Key.ESCAPE).perform()
  await app.driver.wait(async () => !(await helpShown()), 2000)

  // The close button and the backdrop close it too.
  await app.driver.actions().sendKeys(Key.F1).perform()
  await app.driver.wait(helpShown, 2000)
  await app.driver.findElement(By.css('.help-modal__close')).click()
  await app.driver.wait(async () => !(await helpShown()), 2000)
  await app.driver.actions().sendKeys(Key.F1).perform()
  await app.driver.wait(helpShown, 2000)
  await app.driver.actions().move({ x: 5, y: 5 }).click().perform()
  await app.driver.wait(async () => !(await helpShown()), 2000)
})

test('the touch setting adds data-touch, the undo buttons and the enlarged targets at once', async () => {
  // A scrolling box and an atom card button to measure the overrides on.
  await app.driver.executeScript(`
    const box = document.createElement('div')
    box.id = 'probe-scroll'
    box.style.cssText = 'position:fixed;left:0;top:0;width:100px;height:50px;overflow:scroll'
    box.innerHTML = '<div style="width:300px;height:300px"></div>'
    const button = document.createElement('button')
    button.id = 'probe-button'
    button.className = 'atom-card__explore'
    button.textContent = '+'
    document.body.append(box, button)`)
  const measure = () =>
    app.driver.executeScript(`
      const box = document.getElementById('probe-scroll')
      const button = document.getElementById('probe-button').getBoundingClientRect()
      const toggle = getComputedStyle(document.querySelector('.app__history-toggle'))
      return {
        touch: document.documentElement.getAttribute('data-touch'),
        scrollbar: box.offsetWidth - box.clientWidth,
        button: [button.width >= 36, button.height >= 36],
        togglePadding: toggle.paddingTop,
        undo: [...document.querySelectorAll('.app__undo, .app__redo')].map((b) => [b.innerText, b.disabled]),
      }`)
  assert.deepEqual(await measure(), {
    touch: null,
    scrollbar: 4,
    button: [false, false],
    togglePadding: '3px',
    undo: [],
  })
  await setSetting('forceTouch', true)
  await sleep(100)
  assert.deepEqual(await measure(), {
    touch: '',
    scrollbar: 8,
    button: [true, true],
    togglePadding: '8px',
    // Right after start-up there is one history entry: nothing to undo or redo.
    undo: [
      ['↩', true],
      ['↪', true],
    ],
  })
  await saveScreenshot('shell-dark-touch')
  await setSetting('forceTouch', false)
  await sleep(100)
  assert.equal((await measure()).togglePadding, '3px')
  await app.driver.executeScript(
    'document.getElementById("probe-scroll").remove(); document.getElementById("probe-button").remove()',
  )
})

test('Ctrl+Z undoes and Ctrl+Shift+Z and Ctrl+Y redo with real keys, but not while typing in a field', async () => {
  // One change after the start-up snapshot, made through the page's own atoms store.
  const state = () =>
    app.driver.executeScript(() => {
      const stores = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s
      const atoms = stores.get('atoms')
      return { title: atoms.atoms[0].title, cursor: stores.get('history')._cursor }
    })
  const original = (await state()).title
  await app.driver.executeScript(() => {
    const atoms = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('atoms')
    atoms.updateAtom(atoms.atoms[0].id, 'changed', atoms.atoms[0].body)
    atoms.pushSnapshot()
  })
  const chord = (...keys) => {
    let actions = app.driver.actions()
    for (const k of keys) actions = actions.keyDown(k)
    for (const k of [...keys].reverse()) actions = actions.keyUp(k)
    return actions.perform()
  }
  const settle = async (title) => {
    await app.driver.wait(async () => (await state()).title === title, 3000)
    return state()
  }
  await app.driver.executeScript('document.activeElement?.blur()')
  await chord(Key.CONTROL, 'z')
  assert.deepEqual(await settle(original), { title: original, cursor: 0 })
  await chord(Key.CONTROL, Key.SHIFT, 'z')
  assert.deepEqual(await settle('changed'), { title: 'changed', cursor: 1 })
  await chord(Key.CONTROL, 'z')
  await settle(original)
  await chord(Key.CONTROL, 'y')
  assert.deepEqual(await settle('changed'), { title: 'changed', cursor: 1 })
  // Ctrl+Shift+Y arrives as "Y" and does nothing.
  await chord(Key.CONTROL, 'z')
  await settle(original)
  await chord(Key.CONTROL, Key.SHIFT, 'y')
  await sleep(300)
  assert.deepEqual(await state(), { title: original, cursor: 0 })
  await chord(Key.CONTROL, 'y')
  await settle('changed')

  // Inside a text area the field keeps its own undo.
  await app.driver.executeScript(`
    const area = document.createElement('textarea')
    area.id = 'probe-area'
    document.body.append(area)`)
  const area = await app.driver.findElement(By.id('probe-area'))
  await area.click()
  await area.sendKeys('abc')
  await chord(Key.CONTROL, 'z')
  await sleep(300)
  assert.deepEqual(await state(), { title: 'changed', cursor: 1 })
  // F1 still toggles the help from there.
  await app.driver.actions().sendKeys(Key.F1).perform()
  await app.driver.wait(helpShown, 2000)
  await app.driver.actions().sendKeys(Key.ESCAPE).perform()
  await app.driver.wait(async () => !(await helpShown()), 2000)
  await app.driver.executeScript('document.getElementById("probe-area").remove()')
})
