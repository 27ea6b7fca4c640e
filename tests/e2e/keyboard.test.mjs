// The program's main work by keyboard alone, with real X keys from xdotool into
// the real window: a card reached by Tab and the arrow keys, opened, edited,
// coloured and deleted; a session opened from the session panel; a question
// asked in Analyze (the local model answering) and the dialog closed with
// Escape; Settings closed with Escape. After every step the focus is on a
// control of that step's view, never on the page's body, and it is drawn with
// the focus style. With LUMEQ_SCREENSHOT_DIR set, screenshots are written there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { findWindow, launchOnCanvas, saveScreenshot, sleep } from './harness.mjs'
import { completion, startOllamaPeer } from './ollama-peer.mjs'

let app
let ollama
before(async () => {
  ollama = await startOllamaPeer()
  app = await launchOnCanvas()
})
after(async () => {
  await app?.stop()
  await ollama?.close()
})

const page = (script, ...args) => app.driver.executeScript(script, ...args)

/** Real key presses into the program's window, each given time to take effect. */
async function keys(...names) {
  execFileSync('xdotool', ['windowfocus', '--sync', findWindow('Lumeq').id])
  for (const name of names) execFileSync('xdotool', ['key', '--clearmodifiers', name])
  await sleep(350)
}
async function type(text) {
  execFileSync('xdotool', ['windowfocus', '--sync', findWindow('Lumeq').id])
  execFileSync('xdotool', ['type', '--delay', '40', text])
  await sleep(300)
}

function store(id, fn) {
  return page(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(arguments[0])
     return (${fn.toString()})(s)`,
    id,
  )
}

/**
 * The focused element and how it is drawn: whether it is the body, which of the
 * given views holds it, and whether it shows the focus style (an outline or a
 * ring of shadow, or for a text field the accent border; a hidden checkbox shows
 * it on its switch's track).
 */
const focus = (inside = 'body') =>
  page(
    `const a = document.activeElement
     const probe = document.body.appendChild(document.createElement('i'))
     probe.style.color = 'var(--color-accent)'
     const accent = getComputedStyle(probe).color
     probe.remove()
     const drawn = a?.matches('.app__media-toggle-input') ? a.nextElementSibling : a
     const s = drawn ? getComputedStyle(drawn) : null
     const outline = !!s && s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0
     const shadow = !!s && s.boxShadow !== 'none'
     const field = !!a && a.matches('input:not([type=checkbox]), textarea') && s.borderTopColor === accent
     return {
       body: !a || a === document.body,
       inside: !!a?.closest(arguments[0]),
       cls: a?.className ?? null,
       label: a?.getAttribute('aria-label') ?? null,
       title: a?.getAttribute('title') ?? null,
       ring: outline || shadow || field,
     }`,
    inside,
  )

/** The focus is on a control of this view and drawn with the focus style (given a moment to get there). */
async function assertFocus(inside, step) {
  let f
  for (let i = 0; i < 20; i++) {
    f = await focus(inside)
    if (!f.body && f.inside && f.ring) break
    await sleep(250)
  }
  assert.equal(f.body, false, `${step}: the focus is not on the body`)
  assert.equal(f.inside, true, `${step}: the focus is in ${inside} (${f.cls})`)
  assert.equal(f.ring, true, `${step}: the focused ${f.cls} shows the focus style`)
  return f
}

/** Waits until nothing matches the selector: a closing view may still be leaving by its transition. */
const gone = (selector, step) =>
  app.driver.wait(
    async () => !(await page(`return !!document.querySelector(arguments[0])`, selector)),
    5000,
    `${step}: ${selector} is still there`,
  )

/** Presses the key until the focused element matches, at most `max` times, each press given time to move the focus. */
async function until(key, matches, max, step) {
  for (let i = 0; i < max; i++) {
    await page(`window.__focusBefore = document.activeElement`)
    await keys(key)
    await app.driver
      .wait(async () => await page(`return document.activeElement !== window.__focusBefore`), 3000)
      .catch(() => undefined)
    if (await page(`return !!document.activeElement?.matches(arguments[0])`, matches)) return
  }
  assert.fail(`${step}: ${key} never reached ${matches}; at ${(await focus()).cls}`)
}

test('a card by keyboard alone: reached, opened, edited, coloured and deleted, the focus always held', async () => {
  // From the page's start, Tab reaches the cards as one stop.
  await until('Tab', '.atom-card', 25, 'Tab to the cards')
  let f = await assertFocus('.canvas', 'a card has the Tab')
  assert.equal(await page(`return document.querySelectorAll('.atom-card[tabindex="0"]').length`), 1)
  assert.ok(f.label, 'the card is named by its title')

  // The arrow keys go from card to card; a card with no children is the one to delete.
  for (let i = 0; i < 12 && (await page(`return !!document.activeElement.querySelector('.atom-card__collapse')`)); i++)
    await keys('Down')
  f = await assertFocus('.canvas', 'Down to a card without children')
  const leaf = await page(`return document.activeElement.parentElement.dataset.id`)
  const leafTitle = f.label
  const parentTitle = await page(
    `const s = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('atoms')
     const atom = s.atoms.find((a) => a.id === arguments[0])
     return s.atoms.find((a) => a.id === atom.parent_id)?.title ?? null`,
    leaf,
  )
  assert.ok(parentTitle, `the card ${leafTitle} has a parent`)
  await saveScreenshot('keyboard-focused-card')

  // Enter opens the popup, which takes the focus.
  await keys('Return')
  assert.equal(await store('atoms', (s) => s.expandedAtomId), leaf)
  await assertFocus('.atom-card__popup', 'the popup opened by Enter')

  // Edit: the title field, typed into, saved with Enter; the focus returns to "Edit".
  await until('Tab', '[title="Edit atom"]', 12, 'Tab to Edit')
  await keys('Return')
  await assertFocus('.atom-card__popup', 'the editor')
  assert.equal((await focus()).cls.includes('atom-card__edit-title'), true)
  await keys('ctrl+a')
  await type('Typed by keys')
  await keys('Return')
  assert.equal(
    await store('atoms', (s) => s.atoms.find((a) => a.title === 'Typed by keys')?.title ?? null),
    'Typed by keys',
  )
  f = await assertFocus('.atom-card__popup', 'after the edit')
  assert.equal(f.title, 'Edit atom')

  // Colour: the palette, a swatch by Tab, Enter; the focus returns to "Colors".
  await until('shift+Tab', '[title="Color"]', 12, 'back to Colors')
  await keys('Return')
  await until('Tab', '.atom-card__swatch[title="Green"]', 8, 'Tab to Green')
  await assertFocus('.atom-card__color-palette', 'a swatch')
  await keys('Return')
  assert.equal(await store('atoms', (s) => s.atoms.find((a) => a.title === 'Typed by keys').color), '#25d366')
  f = await assertFocus('.atom-card__popup', 'after the colour')
  assert.equal(f.title, 'Color')

  // Escape closes the popup and gives the focus back to the card.
  await keys('Escape')
  assert.equal(await store('atoms', (s) => s.expandedAtomId), null)
  f = await assertFocus('.canvas', 'Escape from the popup')
  assert.equal(f.label, 'Typed by keys')

  // Space opens it again; Delete removes the card and the parent card takes the focus.
  await keys('space')
  await until('Tab', '[title="Delete atom"]', 14, 'Tab to Delete')
  await keys('Return')
  assert.equal(await store('atoms', (s) => s.atoms.some((a) => a.title === 'Typed by keys')), false)
  f = await assertFocus('.canvas', 'after the deletion')
  assert.equal(f.label, parentTitle, 'the parent card has the focus')
  await saveScreenshot('keyboard-after-delete')
})

test('a session opened from the session panel by keyboard; Escape closes its info popup, then the panel', async () => {
  // A second session, made with the header's "+", so that there is one to go back to.
  await page(`document.querySelector('.app__new-session').focus()`)
  await keys('Return')
  await sleep(300)
  const fresh = await store('sessions', (s) => s.activeSessionId)
  assert.notEqual(fresh, 'demo')

  await until('shift+Tab', '.app__history-toggle', 4, 'back to ≡')
  await keys('Return')
  await sleep(300)
  let f = await assertFocus('.history-panel', 'the panel opened')
  assert.match(f.cls, /history-panel__item--active/, 'the active entry has the focus')
  await saveScreenshot('keyboard-session-panel')

  // Its info popup: opened from "ⓘ", closed with Escape back onto "ⓘ"; the panel stays.
  await until('Tab', '[aria-label="Session info"]', 6, 'Tab to ⓘ')
  await keys('Return')
  await assertFocus('.history-panel__meta-popup', 'the info popup')
  await keys('Escape')
  await gone('.history-panel__meta-popup', 'Escape in the info popup')
  f = await assertFocus('.history-panel', 'the info popup closed')
  assert.equal(f.label, 'Session info')

  // Escape closes the panel, and "≡" has the focus again.
  await keys('Escape')
  await gone('.history-panel', 'Escape in the panel')
  f = await assertFocus('.app__header', 'the panel closed by Escape')
  assert.equal(f.label, 'Toggle history')

  // Open it again and open the tutorial session with Enter.
  await keys('Return')
  await sleep(300)
  const demoTitle = await store('sessions', (s) => s.sessions.find((x) => x.id === 'demo').title)
  await until('Tab', `.history-panel__item[aria-label="${demoTitle}"]`, 20, 'Tab to the tutorial entry')
  await assertFocus('.history-panel', 'the tutorial entry')
  await keys('Return')
  assert.equal(await store('sessions', (s) => s.activeSessionId), 'demo')
  // The panel closes once the session's atoms are read, after its slide out.
  await gone('.history-panel', 'the session opened')
  await assertFocus('.app__header', 'the session opened')

  // The media switch is in the Tab order, named, and switched with Space.
  await until('Tab', '.app__media-toggle-input', 6, 'Tab to the media switch')
  await assertFocus('.app__header', 'the media switch')
  const name = await page(`return document.activeElement.labels[0].textContent.trim()`)
  assert.equal(name, 'media')
  const shown = await store('settings', (s) => s.showMedia)
  await keys('space')
  assert.equal(await store('settings', (s) => s.showMedia), !shown)
})

test('Analyze by keyboard: asked, answered, closed with Escape; Settings closed with Escape', async () => {
  // The tutorial session, whose atoms are in memory, is the one asked about.
  await store('sessions', (s) => {
    s.activeModel = 'ollama'
    s.setActive('demo')
  })
  await sleep(500)
  ollama.reply(completion('Three cards explain the canvas.'))
  await page(`document.querySelector('.app__settings').focus()`)
  await until('Tab', '[aria-label="Analyze this session with AI"]', 15, 'Tab to Analyze')
  await keys('Return')
  let f = await assertFocus('.analyze-overlay', 'Analyze opened')
  assert.match(f.cls, /analyze-modal__question/)
  await type('What is here?')
  await keys('Return')
  await app.driver.wait(
    async () =>
      (await page(`return document.querySelector('.analyze-modal__answer')?.textContent ?? ''`)).includes(
        'Three cards',
      ),
    20000,
  )
  await sleep(300)
  f = await assertFocus('.analyze-overlay', 'the answer arrived')
  assert.match(f.cls, /analyze-modal__question/, 'the question field has the focus back')
  await saveScreenshot('keyboard-analyze-answered')
  await keys('Escape')
  await gone('.analyze-overlay', 'Escape in Analyze')
  f = await assertFocus('.canvas-wrap', 'Analyze closed')
  assert.equal(f.label, 'Analyze this session with AI')

  // Settings: the first Tab into it shows the ring; Escape closes it onto "⚙".
  await page(`document.querySelector('.app__settings').focus()`)
  await keys('Return')
  await sleep(400)
  await keys('Tab')
  await assertFocus('.settings-overlay', 'the first Tab into Settings')
  await keys('Escape')
  await gone('.settings-modal', 'Escape in Settings')
  f = await assertFocus('.app__header', 'Settings closed')
  assert.equal(f.label, 'Settings')
})
