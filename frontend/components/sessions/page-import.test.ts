import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { loadAtoms, loadSessions, saveSession } from '../../data/db'
import type { ExtractPayload } from '../../data/types'
import { useAtomsStore } from '../../stores/atoms'
import { useHistoryStore } from '../../stores/history'
import { useSessionsStore } from '../../stores/sessions'
import { settingsStorageKey, useSettingsStore } from '../../stores/settings'
import { mountApp, resetPage } from '../../testing/app'
import { useTestDatabase } from '../../testing/database'
import { anthropicMessage, textBlock } from '../../testing/peers/ai-peer'
import { useProviderPeers } from '../../testing/peers/provider-peers'
import { makeAtom } from '../../testing/records'
import { chooseImportMode, importExtractedPage, type PageImportState } from './page-import'

const peers = useProviderPeers()
const database = useTestDatabase()
enableAutoUnmount(afterEach)
afterEach(() => {
  resetPage()
  vi.restoreAllMocks()
})

const html = [
  '<h2>North shore</h2>',
  '',
  '<p>Cold water and pines.</p>',
  '',
  'Follow us on Twitter for more lakes',
  '',
  '<h2>South shore</h2>',
  '',
  '<p>Beaches and reeds.</p>',
].join('\n')
const page = (fields: Partial<ExtractPayload> = {}): ExtractPayload => ({
  html,
  source_url: 'https://lakes.example/',
  source_title: 'Lakes',
  ...fields,
})

let state: PageImportState
beforeEach(() => {
  state = { pendingExtract: ref(null), extractIncludeNoise: ref(true), includeNoise: ref(true), isLoading: ref(false) }
  useSettingsStore().parserMode = 'syntactic'
})

const activeAtoms = () => {
  const id = useSessionsStore().activeSessionId
  return useAtomsStore().atoms.filter((a) => a.session_id === id)
}
const settled = () => vi.waitFor(() => expect(useHistoryStore()._stack.length).toBeGreaterThan(0))

describe('importExtractedPage', () => {
  const eighty = 'T'.repeat(80)
  it.each([
    ['absent', undefined, 'Extracted page', 'Extracted page'],
    ['null', null, 'Extracted page', 'Extracted page'],
    ['empty', '', '', ''],
    ['80 characters long', eighty, eighty.slice(0, 50), eighty],
  ])('a source_title %s gives the session title and the root title', async (_, title, sessionTitle, rootTitle) => {
    await importExtractedPage(page({ source_title: title }), 'syntactic', false, state.isLoading)
    const session = useSessionsStore().activeSession!
    expect(session.title).toBe(sessionTitle)
    const [root, ...children] = activeAtoms()
    expect(root).toMatchObject({ title: rootTitle, parent_id: null })
    expect(children.map((a) => a.title)).toEqual(['North shore', 'South shore'])
    expect(session.subtitle).toBe(rootTitle)
  })

  it('cuts a title with a surrogate pair across the 50th unit before the pair, and stores session and atoms', async () => {
    const title = `${'x'.repeat(49)}😀 and the rest of the page title`
    await importExtractedPage(page({ source_title: title }), 'syntactic', false, state.isLoading)
    const session = useSessionsStore().activeSession!
    expect(session.title).toBe('x'.repeat(49))
    await settled()
    expect((await loadSessions()).map((s) => [s.id, s.title, s.subtitle])).toEqual([
      [session.id, 'x'.repeat(49), title],
    ])
    expect((await loadAtoms(session.id)).map((a) => a.title)).toEqual([title, 'North shore', 'South shore'])
  })

  it('reuses a fresh active session, keeping its creation time', async () => {
    const sessions = useSessionsStore()
    const fresh = sessions.createSession('New session', { origin: 'internal' })
    const created = fresh.created_at
    await saveSession(fresh)
    await importExtractedPage(page(), 'syntactic', false, state.isLoading)
    expect(sessions.sessions).toHaveLength(1)
    expect(sessions.activeSession).toMatchObject({
      id: fresh.id,
      title: 'Lakes',
      origin: 'extension',
      url: 'https://lakes.example/',
      parserMode: 'syntactic',
      created_at: created,
      subtitle: 'Lakes',
    })
    await settled()
    expect(await loadSessions()).toMatchObject([
      { id: fresh.id, title: 'Lakes', origin: 'extension', url: 'https://lakes.example/', subtitle: 'Lakes' },
    ])
    expect(await loadAtoms(fresh.id)).toHaveLength(3)
  })

  it('creates a new session first in the list when the active one has atoms', async () => {
    const sessions = useSessionsStore()
    const busy = sessions.createSession('Busy', { origin: 'internal' })
    useAtomsStore().addAtoms([makeAtom({ session_id: busy.id, x: 0, y: 0 })])
    useAtomsStore().setActive(useAtomsStore().atoms[0]!.id)
    await importExtractedPage(page({ source_url: null }), 'syntactic', false, state.isLoading)
    expect(sessions.sessions.map((s) => s.title)).toEqual(['Lakes', 'Busy'])
    expect(sessions.activeSession).toMatchObject({ origin: 'extension', parserMode: 'syntactic' })
    expect(sessions.activeSession!.url).toBeUndefined()
    expect(useAtomsStore().activeAtomId).toBeNull()
    expect(busy.title).toBe('Busy')
  })

  it('saves the session first, then the atoms, and only then records one history step', async () => {
    const history = useHistoryStore()
    await importExtractedPage(page(), 'syntactic', false, state.isLoading)
    const id = useSessionsStore().activeSessionId!
    await settled()
    expect(history._stack).toHaveLength(1)
    expect(history._stack[0]!.atoms.map((a) => a.id)).toEqual(activeAtoms().map((a) => a.id))
    const inserts = database().statements.map((s) => s.query.split('\n')[0]!.slice(0, 25))
    expect(inserts.indexOf('INSERT INTO sessions (id,')).toBeLessThan(inserts.indexOf('INSERT OR REPLACE INTO at'))
    const stored = await loadAtoms(id)
    expect(stored.map((a) => [a.x, a.y])).toEqual(activeAtoms().map((a) => [a.x, a.y]))
  })

  it('logs failed saves: the import goes on without the session row, and no step follows failed atoms', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    database().failStatements('INSERT INTO sessions', 'database is locked')
    database().failStatements('INSERT OR REPLACE INTO atoms', 'database is locked')
    await importExtractedPage(page(), 'syntactic', false, state.isLoading)
    await vi.waitFor(() => expect(error).toHaveBeenCalledTimes(2))
    expect(error.mock.calls).toEqual([
      ['[lumeq:db] saveSession', 'database is locked'],
      ['[lumeq:db] saveAtoms', 'database is locked'],
    ])
    expect(activeAtoms()).toHaveLength(3)
    expect(useHistoryStore()._stack).toHaveLength(0)
    expect(state.isLoading.value).toBe(false)
  })

  it('clears the loading flag when the ingest itself fails, adding and saving nothing', async () => {
    const seen: boolean[] = []
    const hostile = { html: null } as unknown as ExtractPayload
    const loading = ref(false)
    const recorded = {
      get value() {
        return loading.value
      },
      set value(v: boolean) {
        seen.push(v)
        loading.value = v
      },
    } as typeof loading
    await expect(importExtractedPage(hostile, 'syntactic', false, recorded)).rejects.toBeInstanceOf(TypeError)
    expect(seen).toEqual([true, false])
    expect(useSessionsStore().sessions.map((s) => s.title)).toEqual(['Extracted page'])
    expect(useAtomsStore().atoms).toEqual([])
    await flushPromises()
    expect(database().statements.filter((s) => s.query.startsWith('INSERT'))).toEqual([])
  })
})

describe('chooseImportMode', () => {
  const items = '[{"title":"Shores","raw_content":"North shore"},{"title":"Beaches","raw_content":"South shore"}]'

  it.each([
    ['syntactic', true, false],
    ['semantic', false, false],
    ['semantic', true, true],
  ] as const)('%s with the box %s: noise flag %s, mode saved, popup closed', async (mode, box, noise) => {
    let loadingDuringParse: boolean | null = null
    peers.cloud.reply(() => {
      loadingDuringParse = state.isLoading.value
      return anthropicMessage([textBlock(items)])
    })
    state.pendingExtract.value = page()
    state.extractIncludeNoise.value = box
    await chooseImportMode(state, mode)
    expect(state.pendingExtract.value).toBeNull()
    expect(state.includeNoise.value).toBe(noise)
    expect(JSON.parse(localStorage.getItem(settingsStorageKey)!).parserMode).toBe(mode)
    const root = activeAtoms()[0]!
    expect(root.raw_content.includes('Follow us on Twitter')).toBe(noise)
    if (mode === 'semantic') {
      expect(loadingDuringParse).toBe(true)
      expect(
        activeAtoms()
          .map((a) => a.title)
          .slice(1),
      ).toEqual(['Shores', 'Beaches'])
      expect(root.raw_content).not.toContain('<h2>')
    } else {
      expect(peers.cloud.requests).toHaveLength(0)
    }
    expect(useSessionsStore().activeSession).toMatchObject({ origin: 'extension', parserMode: mode })
    expect(state.isLoading.value).toBe(false)
  })

  it('gives each of two pages chosen one after the other a session of its own, decided at the click', async () => {
    let release!: () => void
    const gate = new Promise<void>((resolve) => (release = resolve))
    // The first page's parse is held until the second page has been chosen and imported.
    peers.cloud.reply(() => gate.then(() => anthropicMessage([textBlock(items)])))
    const sessions = useSessionsStore()
    const fresh = sessions.createSession('New session', { origin: 'internal' })
    state.pendingExtract.value = page({ source_title: 'First' })
    const first = chooseImportMode(state, 'semantic')
    await vi.waitFor(() => expect(peers.cloud.requests).toHaveLength(1))
    state.pendingExtract.value = page({ source_title: 'Second', source_url: 'https://second.example/' })
    await chooseImportMode(state, 'syntactic')
    release()
    await first
    await vi.waitFor(() => expect(useHistoryStore()._stack).toHaveLength(2))

    const second = sessions.sessions[0]!
    expect(sessions.sessions.map((s) => [s.title, s.url, s.parserMode])).toEqual([
      ['Second', 'https://second.example/', 'syntactic'],
      ['First', 'https://lakes.example/', 'semantic'],
    ])
    expect(sessions.sessions[1]!.id).toBe(fresh.id)
    const titlesOf = (id: string) =>
      useAtomsStore()
        .atoms.filter((a) => a.session_id === id)
        .map((a) => a.title)
    expect(titlesOf(fresh.id).slice(1)).toEqual(['Shores', 'Beaches'])
    expect(titlesOf(second.id)).toEqual(['Second', 'North shore', 'South shore'])
    expect((await loadSessions()).map((s) => s.title).sort()).toEqual(['First', 'Second'])
    expect(await loadAtoms(fresh.id)).toHaveLength(3)
    expect(await loadAtoms(second.id)).toHaveLength(3)
  })

  it('does nothing without a waiting page', async () => {
    await chooseImportMode(state, 'syntactic')
    expect(useSessionsStore().sessions).toEqual([])
    expect(state.includeNoise.value).toBe(true)
    expect(localStorage.getItem(settingsStorageKey)).toBeNull()
  })
})

describe('the popup in the shell', () => {
  const popup = () => document.querySelector('.extract-mode__popup')
  const text = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent!.trim())

  it('asks how to import the page, with two columns and Cancel; only its buttons close it', async () => {
    const app = await mountApp(database())
    await app.started()
    expect(document.querySelector('.extract-mode__overlay')).toBeNull()
    app.sendPage(page({ source_title: 'A page about lakes' }))
    await flushPromises()
    const overlay = document.querySelector('.extract-mode__overlay')!
    // In the body, outside the shell's own element.
    expect(document.body.contains(overlay)).toBe(true)
    expect(app.wrapper.element.contains(overlay)).toBe(false)
    expect(text('.extract-mode__title')).toEqual(['How to import this page?'])
    expect(text('.extract-mode__page-title')).toEqual(['A page about lakes'])
    expect(
      text('.extract-mode__btns > .extract-mode__mode-wrap > .extract-mode__btn .extract-mode__btn-label'),
    ).toEqual(['Syntactic', 'Semantic'])
    expect(text('.extract-mode__btn-desc')).toEqual(['Structure from HTML hierarchy', 'Concepts via AI analysis'])
    expect(text('.extract-mode__explain')).toEqual([
      'No AI. Reads the page structure directly from its HTML. Fast, preserves the original layout.',
      'Uses AI to identify core concepts and reorganize them into meaningful atoms.',
    ])
    const wraps = document.querySelectorAll('.extract-mode__mode-wrap')
    expect(wraps[0]!.querySelector('.extract-mode__noise')).toBeNull()
    const noise = wraps[1]!.querySelector('.extract-mode__noise')!
    expect(noise.textContent!.trim()).toBe('include noise')
    expect((noise.querySelector('input[type=checkbox]') as HTMLInputElement).checked).toBe(true)
    expect(text('.extract-mode__cancel')).toEqual(['Cancel'])

    ;(overlay as HTMLElement).click()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(popup()).not.toBeNull()
    ;(document.querySelector('.extract-mode__cancel') as HTMLElement).click()
    await flushPromises()
    expect(popup()).toBeNull()
    expect(useSessionsStore().sessions.filter((s) => s.origin === 'extension')).toEqual([])
  })

  it('takes the keyboard while shown: focus moves in and stays, and no key reaches the page behind', async () => {
    const app = await mountApp(database())
    await app.started()
    const history = useHistoryStore()
    // A step to undo, so that an undo behind the popup would show.
    useAtomsStore().pushSnapshot()
    const cursor = history._cursor
    const sessions = useSessionsStore().sessions.length
    const plus = document.querySelector('.app__new-session') as HTMLElement
    plus.focus()
    app.sendPage(page())
    await flushPromises()
    const overlay = document.querySelector('.extract-mode__overlay') as HTMLElement
    expect(overlay.contains(document.activeElement)).toBe(true)
    const key = (target: Element, init: KeyboardEventInit) => {
      const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
      target.dispatchEvent(e)
      return e
    }
    key(document.activeElement!, { key: 'z', ctrlKey: true })
    expect(history._cursor).toBe(cursor)
    // Focus cannot go behind; a key sent there acts on nothing and brings focus back.
    plus.focus()
    expect(overlay.contains(document.activeElement)).toBe(true)
    expect(key(plus, { key: 'Enter' }).defaultPrevented).toBe(true)
    key(plus, { key: 'z', ctrlKey: true })
    expect(history._cursor).toBe(cursor)
    expect(overlay.contains(document.activeElement)).toBe(true)
    // Tab and Shift+Tab go round the popup's own controls.
    const controls = [...overlay.querySelectorAll<HTMLElement>('button, input')]
    expect(controls.map((c) => c.textContent!.trim() || c.tagName)).toEqual([
      'SyntacticStructure from HTML hierarchy',
      'SemanticConcepts via AI analysis',
      'INPUT',
      'Cancel',
    ])
    controls.at(-1)!.focus()
    expect(key(controls.at(-1)!, { key: 'Tab' }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(controls[0])
    expect(key(controls[0]!, { key: 'Tab', shiftKey: true }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(controls.at(-1))
    // Closed, it hands the focus back.
    controls.at(-1)!.click()
    await flushPromises()
    expect(document.activeElement).toBe(plus)
    expect(useSessionsStore().sessions.length).toBe(sessions)
  })

  it('shows no page title for an empty one, and imports only the later of two pages', async () => {
    const app = await mountApp(database())
    await app.started()
    app.sendPage(page({ source_title: 'First', html: '<h2>Only in the first</h2><p>one</p>' }))
    app.sendPage(page({ source_title: '' }))
    await flushPromises()
    expect(document.querySelector('.extract-mode__page-title')).toBeNull()
    ;(document.querySelector('.extract-mode__btn') as HTMLElement).click()
    await vi.waitFor(() => expect(useHistoryStore()._stack.length).toBe(2))
    expect(popup()).toBeNull()
    const imported = useSessionsStore().sessions.filter((s) => s.origin === 'extension')
    expect(imported.map((s) => s.title)).toEqual([''])
    const titles = useAtomsStore()
      .atoms.filter((a) => a.session_id === imported[0]!.id)
      .map((a) => a.title)
    expect(titles).toEqual(['', 'North shore', 'South shore'])
  })

  it('takes the box from the shell’s noise flag when a page arrives; an unticked semantic import filters', async () => {
    localStorage.setItem(settingsStorageKey, JSON.stringify({ noiseDefault: false }))
    const app = await mountApp(database())
    await app.started()
    Object.assign(useSettingsStore(), { anthropicKey: 'sk-ant-test' })
    peers.cloud.reply(anthropicMessage([textBlock('[{"title":"Shores","raw_content":"North shore"}]')]))
    app.sendPage(page())
    await flushPromises()
    const box = document.querySelector('.extract-mode__noise input') as HTMLInputElement
    expect(box.checked).toBe(false)
    ;(document.querySelectorAll('.extract-mode__btn')[1] as HTMLElement).click()
    await vi.waitFor(() => expect(useHistoryStore()._stack.length).toBe(2))
    const root = activeAtoms()[0]!
    expect(root.raw_content).not.toContain('Follow us')
    expect(document.querySelector('.app__mode-value')?.textContent).toBe('semantic')
  })
})
