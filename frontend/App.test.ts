import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { demoAtoms, demoSessionId } from './data/demo'
import { loadAtoms, resetDbHandle, saveSession, saveSkiaLink, seedDemoSession } from './data/db'
import type { Session } from './data/types'
import { useAtomsStore } from './stores/atoms'
import { useClipboardStore } from './stores/clipboard'
import { useHistoryStore } from './stores/history'
import { useSessionsStore } from './stores/sessions'
import { settingsStorageKey, useSettingsStore } from './stores/settings'
import { useSkiaStore } from './stores/skia'
import { mountApp, resetPage } from './testing/app'
import { useTestDatabase } from './testing/database'

const database = useTestDatabase()
enableAutoUnmount(afterEach)
afterEach(() => {
  resetPage()
  vi.restoreAllMocks()
})

function storeSettings(values: Record<string, unknown>): void {
  localStorage.setItem(settingsStorageKey, JSON.stringify(values))
}

function session(fields: Partial<Session> & { id: string }): Session {
  return {
    title: fields.id,
    created_at: 1,
    updated_at: 1,
    pinned: false,
    token_count: 0,
    origin: 'internal',
    ...fields,
  }
}

function press(target: EventTarget, key: string, mods: Partial<KeyboardEventInit> = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods })
  target.dispatchEvent(event)
  return event
}

/** Holds the database's opening back until the answered function is called. */
function holdDatabase(): () => void {
  const open = database().host.handlers.get('sql:load')!
  let letOpen!: () => void
  const opening = new Promise<void>((resolve) => (letOpen = resolve))
  database().host.on('sql:load', async (args) => {
    await opening
    return open(args)
  })
  return letOpen
}

describe('start-up', () => {
  it('opens the freshly written tutorial first, with one snapshot and its stale links removed', async () => {
    // A second start: a database with the tutorial, a newer unpinned session and two links.
    await seedDemoSession()
    await saveSession(session({ id: 'later', updated_at: Date.now() + 60_000 }))
    const ids = (await loadAtoms(demoSessionId)).map((atom) => atom.id)
    await saveSkiaLink({ id: 'kept', from_id: ids[0]!, to_id: ids[1]!, session_id: demoSessionId })
    await saveSkiaLink({ id: 'stale', from_id: ids[0]!, to_id: 'gone', session_id: demoSessionId })
    database().raw().prepare("UPDATE atoms SET title = 'edited by the person' WHERE session_id = 'demo'").run()
    resetDbHandle()
    storeSettings({ noiseDefault: false, defaultModel: 'gemini', tokenBudget: 5000 })

    const order: string[] = []
    const host = database().host
    const before = host.calls.length
    const app = await mountApp(database(), { credentials: { anthropicKey: 'sk-a' } })
    // The theme is set before the keys are read; the update check and the
    // installation report are started next, then the database is opened.
    order.push(`theme ${document.documentElement.getAttribute('data-theme')}`)
    await app.started()
    for (const call of host.calls.slice(before)) {
      const step = call.command.startsWith('sql:') ? 'sql' : call.command
      if (order[order.length - 1] !== step) order.push(step)
    }
    expect(order).toEqual(['theme dark', 'get_secret', 'updater:check', 'get_machine_id', 'get_platform', 'sql'])
    expect(database().statements[0]!.query).toMatch(/^CREATE TABLE IF NOT EXISTS sessions/)

    const sessions = useSessionsStore()
    const atoms = useAtomsStore()
    expect(sessions.sessions.map((s) => s.id)).toEqual([demoSessionId, 'later'])
    expect(sessions.activeSessionId).toBe(demoSessionId)
    expect(atoms.atoms).toHaveLength(demoAtoms.length)
    expect(atoms.atoms.map((atom) => atom.title)).not.toContain('edited by the person')
    expect(useHistoryStore()._stack).toHaveLength(1)
    expect(useSkiaStore().links.map((l) => l.id)).toEqual(['kept'])
    expect(database().raw().prepare('SELECT id FROM skia_links').all()).toEqual([{ id: 'kept' }])
    expect(useSettingsStore().anthropicKey).toBe('sk-a')
    expect([sessions.activeModel, sessions.tokenBudget]).toEqual(['gemini', 5000])
    // includeNoise follows noiseDefault: the semantic label drops "· noise".
    useSettingsStore().parserMode = 'semantic'
    await flushPromises()
    expect(app.wrapper.find('.app__mode-label').text()).toBe('mode: semantic')
  })

  // Which of the canvas's states are drawn, in order, while start-up opens the first session.
  function recordCanvasStates(): { added: string[]; stop: () => void } {
    const added: string[] = []
    const observer = new MutationObserver((records) => {
      for (const node of records.flatMap((r) => [...r.addedNodes]))
        if (node instanceof Element)
          for (const state of ['canvas__loading', 'canvas__empty', 'canvas__atom-wrapper'])
            if ((node.classList.contains(state) || node.querySelector(`.${state}`)) && added.at(-1) !== state)
              added.push(state)
    })
    observer.observe(document.body, { childList: true, subtree: true })
    return { added, stop: () => observer.disconnect() }
  }

  it.each([
    // The canvas comes with the cards: an empty canvas drawn first would cost a frame they wait behind.
    ['opens a few frames after the header', ['canvas__atom-wrapper'], false],
    // A while without the first session: the canvas shows that it is loading, never that it is empty.
    ['is slow to open', ['canvas__loading', 'canvas__atom-wrapper'], true],
  ])('draws the header alone first; when the database %s, the canvas draws %j', async (_, states, slow) => {
    const letOpen = holdDatabase()
    const canvas = recordCanvasStates()
    const app = await mountApp(database())
    expect(app.wrapper.find('.app__header').exists()).toBe(true)
    expect(app.wrapper.find('.canvas-wrap').exists()).toBe(false)
    if (slow) {
      await vi.waitFor(() => expect(app.wrapper.find('.canvas__loading').exists()).toBe(true))
      // The session panel and the dialogs wait for the first session's cards.
      expect(app.wrapper.findComponent({ name: 'HistoryPanel' }).exists()).toBe(false)
    } else {
      await new Promise((resolve) => setTimeout(resolve, 80))
    }
    letOpen()
    await app.started()
    await vi.waitFor(() => expect(app.wrapper.find('.canvas__atom-wrapper').exists()).toBe(true))
    canvas.stop()
    expect(canvas.added).toEqual(states)
    expect(app.wrapper.find('.canvas__loading').exists()).toBe(false)
    expect(app.wrapper.find('.input-bar').exists()).toBe(true)
  })

  it('opens the settings asked for while start-up still waits for the database', async () => {
    const letOpen = holdDatabase()
    const app = await mountApp(database())
    await vi.waitFor(() => expect(app.wrapper.find('.canvas__loading').exists()).toBe(true))
    await app.wrapper.find('.app__settings').trigger('click')
    await vi.waitFor(() => expect(document.querySelector('.settings-modal')).not.toBeNull())
    expect(app.wrapper.find('.canvas__loading').exists()).toBe(true)
    letOpen()
    await app.started()
  })

  it('asks the host for nothing and makes no store but the settings until the header has been drawn', async () => {
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback))
    const before = database().host.calls.length
    const asked = () =>
      database()
        .host.calls.slice(before)
        .map((call) => call.command)
    const app = await mountApp(database())
    await flushPromises()
    expect(app.wrapper.find('.app__header').exists()).toBe(true)
    expect(asked()).toEqual([])
    // The stores the header does not draw are made once its frame is out, with the first session.
    expect(Object.keys(app.pinia.state.value)).toEqual(['settings'])
    for (const callback of frames.splice(0)) callback(performance.now())
    await vi.waitFor(() => expect(asked()).toContain('get_secret'))
    await app.started()
  })

  it('draws the rest of the page in a window that paints no frame (hidden) as well', async () => {
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0)
    const app = await mountApp(database())
    expect(app.wrapper.find('.canvas-wrap').exists()).toBe(false)
    await app.started()
    expect(app.wrapper.find('.canvas-wrap').exists()).toBe(true)
    expect(app.wrapper.find('.input-bar').exists()).toBe(true)
  })

  it('logs a database that cannot be opened, opens no session and still subscribes to pages', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    database().host.on('sql:load', () => {
      throw 'unable to open database file'
    })
    const app = await mountApp(database())
    await app.started()
    expect(error.mock.calls).toEqual([['[lumeq:init]', 'unable to open database file']])
    const sessions = useSessionsStore()
    expect(sessions.sessions).toEqual([])
    expect(sessions.activeSessionId).toBeNull()
    expect(useHistoryStore()._stack).toHaveLength(0)
    // Start-up has given up loading: the canvas shows its empty state.
    await flushPromises()
    expect([app.wrapper.find('.canvas__loading').exists(), app.wrapper.find('.canvas__empty').exists()]).toEqual([
      false,
      true,
    ])
    // The page waits in the popup's place with the shell's noise flag.
    app.sendPage({ html: '<p>x</p>', source_url: 'https://e.example/', source_title: 'T' })
    const vm = app.wrapper.vm as unknown as { pendingExtract: unknown; extractIncludeNoise: boolean }
    expect(vm.pendingExtract).toEqual({ html: '<p>x</p>', source_url: 'https://e.example/', source_title: 'T' })
    expect(vm.extractIncludeNoise).toBe(true)
  })

  it.each([
    ['no stored theme', null, 'dark'],
    ['"dark"', 'dark', 'dark'],
    ['"light"', 'light', 'light'],
    ['"Light"', 'Light', 'dark'],
    ['an unknown word', 'sepia', 'dark'],
  ])('takes the theme from web storage: %s', async (_, stored, theme) => {
    if (stored !== null) localStorage.setItem('lumeq-theme', stored)
    const app = await mountApp(database())
    await app.started()
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme)
  })

  it('ends the page subscription and the key handler when unmounted', async () => {
    const app = await mountApp(database())
    await app.started()
    const history = useHistoryStore()
    useAtomsStore().pushSnapshot()
    app.wrapper.unmount()
    await flushPromises()
    expect(database().host.listeners.size).toBe(0)
    expect(press(document.body, 'z', { ctrlKey: true }).defaultPrevented).toBe(false)
    await flushPromises()
    expect(history._cursor).toBe(1)
  })
})

describe('header', () => {
  it('shows its controls in order with their labels', async () => {
    const app = await mountApp(database())
    await app.started()
    const header = app.wrapper.find('.app__header')
    const parts = header.element.children
    expect([...parts].map((el) => el.className)).toEqual([
      'app__history-toggle',
      'app__new-session',
      'app__brand',
      'app__settings',
      'app__media-toggle',
    ])
    expect(header.findAll('button').map((b) => [b.text(), b.attributes('aria-label')])).toEqual([
      ['≡', 'Toggle history'],
      ['+', 'New session'],
      ['⚙', 'Settings'],
    ])
    expect(header.find('.app__brand').text()).toBe('Lumeq')
    expect(header.find('.app__media-toggle').attributes('title')).toBe('Show media in atoms')
    expect(header.find('.app__media-toggle-label').text()).toBe('media')
  })

  it.each([
    ['syntactic', true, 'mode: syntactic'],
    ['semantic', true, 'mode: semantic · noise'],
    ['semantic', false, 'mode: semantic'],
    ['ai', true, 'mode: AI'],
    ['something else', true, 'mode:'],
    ['manual', true, null],
  ])('labels parser mode %s with noise %s as %s', async (parserMode, noiseDefault, label) => {
    storeSettings({ parserMode, noiseDefault })
    const app = await mountApp(database())
    await app.started()
    const element = app.wrapper.find('.app__mode-label')
    if (label === null) expect(element.exists()).toBe(false)
    else expect(element.text()).toBe(label)
    if (parserMode === 'something else') expect(element.find('.app__mode-value').text()).toBe('')
  })

  it('writes the media switch to the settings at once', async () => {
    const app = await mountApp(database())
    await app.started()
    await app.wrapper.find('.app__media-toggle-input').setValue(true)
    expect(useSettingsStore().showMedia).toBe(true)
    expect(JSON.parse(localStorage.getItem(settingsStorageKey)!).showMedia).toBe(true)
  })

  it('starts a new session first and active, saved in the background, and the brand clears the selection', async () => {
    const app = await mountApp(database())
    await app.started()
    const atoms = useAtomsStore()
    atoms.setActive(atoms.atoms[0]!.id)
    await app.wrapper.find('.app__new-session').trigger('click')
    const sessions = useSessionsStore()
    const created = sessions.sessions[0]!
    expect([created.title, created.origin, sessions.activeSessionId]).toEqual(['New session', 'internal', created.id])
    expect(atoms.activeAtomId).toBeNull()
    await vi.waitFor(() => {
      expect(database().raw().prepare('SELECT title FROM sessions WHERE id = ?').get(created.id)).toEqual({
        title: 'New session',
      })
    })
    atoms.setActive(atoms.atoms[0]!.id)
    await app.wrapper.find('.app__brand').trigger('click')
    expect(atoms.activeAtomId).toBeNull()
  })

  it('logs a failed save of a new session and keeps it in memory', async () => {
    const app = await mountApp(database())
    await app.started()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    database().failStatements('INSERT INTO sessions', 'disk full')
    await app.wrapper.find('.app__new-session').trigger('click')
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('[lumeq:db] newSession', 'disk full'))
    expect(useSessionsStore().sessions[0]!.title).toBe('New session')
  })

  it('shows undo and redo on touch interfaces, live, disabled at the ends of the history', async () => {
    const app = await mountApp(database())
    await app.started()
    const root = document.documentElement
    expect(root.hasAttribute('data-touch')).toBe(false)
    expect(app.wrapper.find('.app__undo').exists()).toBe(false)
    const settings = useSettingsStore()
    settings.forceTouch = true
    await flushPromises()
    expect(root.getAttribute('data-touch')).toBe('')
    const undo = app.wrapper.find('.app__undo')
    const redo = app.wrapper.find('.app__redo')
    expect([undo.text(), undo.attributes('aria-label'), redo.text(), redo.attributes('aria-label')]).toEqual([
      '↩',
      'Undo',
      '↪',
      'Redo',
    ])
    expect([undo.attributes('disabled'), redo.attributes('disabled')]).toEqual(['', ''])
    useAtomsStore().pushSnapshot()
    await flushPromises()
    expect([undo.attributes('disabled'), redo.attributes('disabled')]).toEqual([undefined, ''])
    await undo.trigger('click')
    await flushPromises()
    expect([undo.attributes('disabled'), redo.attributes('disabled')]).toEqual(['', undefined])
    settings.forceTouch = false
    await flushPromises()
    expect(root.hasAttribute('data-touch')).toBe(false)
    expect(app.wrapper.find('.app__undo').exists()).toBe(false)
  })
})

describe('token banner and input bar', () => {
  // The banner stands in for the input bar's warning exactly while the input bar is hidden.
  it.each([
    ['an extension session with atoms', 'extension', true, true],
    ['an extension session without atoms', 'extension', false, false],
    ['a typed session with atoms', 'internal', true, false],
  ])('%s', async (_, origin, withAtoms, banner) => {
    const app = await mountApp(database())
    await app.started()
    const sessions = useSessionsStore()
    const created = sessions.createSession('page', { origin: origin as Session['origin'] })
    sessions.updateTokenCount(created.id, 90_000)
    await saveSession(created)
    if (withAtoms) await useAtomsStore().createIndependentAtom(created.id, 'a', 'b')
    await flushPromises()
    const element = app.wrapper.find('.app__token-warn-banner')
    expect(element.exists()).toBe(banner)
    if (banner) expect(element.text()).toBe('Token budget at 80%+')
  })
})

describe('keys', () => {
  async function started() {
    const app = await mountApp(database())
    await app.started()
    const atoms = useAtomsStore()
    const first = atoms.atoms[0]!
    const original = first.title
    // One undoable change after the start-up snapshot.
    atoms.updateAtom(first.id, 'changed', first.body)
    atoms.pushSnapshot()
    const title = () => atoms.atoms.find((a) => a.id === first.id)!.title
    const stored = () =>
      (database().raw().prepare('SELECT title FROM atoms WHERE id = ?').get(first.id) as { title: string }).title
    return { app, title, stored, original }
  }

  it('undoes with Ctrl+z and redoes with Ctrl+Shift+Z and Ctrl+y, through applySnapshot into the database', async () => {
    const { title, stored, original } = await started()
    const undo = press(document.body, 'z', { ctrlKey: true })
    expect(undo.defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(stored()).toBe(original))
    expect(title()).toBe(original)
    press(document.body, 'Z', { ctrlKey: true, shiftKey: true })
    await vi.waitFor(() => expect(stored()).toBe('changed'))
    expect(title()).toBe('changed')
    press(document.body, 'z', { ctrlKey: true })
    await vi.waitFor(() => expect(title()).toBe(original))
    const redo = press(document.body, 'y', { ctrlKey: true })
    expect(redo.defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(stored()).toBe('changed'))
  })

  it.each([
    ['Ctrl+Shift+Y', 'Y', { ctrlKey: true, shiftKey: true }, 'body'],
    ['Ctrl+Shift+z', 'z', { ctrlKey: true, shiftKey: true }, 'body'],
    ['Meta+z', 'z', { metaKey: true }, 'body'],
    ['z alone', 'z', {}, 'body'],
    ['Ctrl+z in a text area', 'z', { ctrlKey: true }, 'textarea'],
    ['Ctrl+z in a field', 'z', { ctrlKey: true }, 'input'],
    ['Ctrl+y in a text area', 'y', { ctrlKey: true }, 'textarea'],
  ])('%s does nothing', async (_, key, mods, where) => {
    const { title } = await started()
    const history = useHistoryStore()
    const target = where === 'body' ? document.body : document.body.appendChild(document.createElement(where))
    const event = press(target, key, mods)
    await flushPromises()
    expect(event.defaultPrevented).toBe(false)
    expect(history._cursor).toBe(1)
    expect(title()).toBe('changed')
  })

  it('logs an undo that fails inside applySnapshot; the cursor has moved', async () => {
    await started()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    database().failStatements('INSERT OR REPLACE INTO atoms', 'database is locked')
    press(document.body, 'z', { ctrlKey: true })
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('[undo] applySnapshot failed:', 'database is locked'))
    expect(useHistoryStore()._cursor).toBe(0)
    press(document.body, 'y', { ctrlKey: true })
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('[redo] applySnapshot failed:', 'database is locked'))
  })

  it('toggles the help with F1, also while typing', async () => {
    await started()
    const area = document.body.appendChild(document.createElement('textarea'))
    const event = press(area, 'F1')
    expect(event.defaultPrevented).toBe(true)
    await flushPromises()
    expect(document.body.querySelector('.help-modal')).not.toBeNull()
    press(document.body, 'F1')
    await flushPromises()
    expect(document.body.querySelector('.help-modal')).toBeNull()
  })

  it('cancels a pending clipboard drop with Escape, also while typing; without one the shell does nothing', async () => {
    await started()
    const clipboard = useClipboardStore()
    const atoms = useAtomsStore()
    clipboard.copy(atoms.atoms[0]!.id)
    clipboard.startDrop(0)
    const area = document.body.appendChild(document.createElement('textarea'))
    press(area, 'Escape')
    expect(clipboard.pendingDropIndex).toBeNull()
    press(document.body, 'F1')
    await flushPromises()
    // Escape without a drop leaves the clipboard alone; the help closes itself.
    press(document.body, 'Escape')
    await flushPromises()
    expect(clipboard.entries).toHaveLength(1)
    expect(document.body.querySelector('.help-modal')).toBeNull()
  })
})
