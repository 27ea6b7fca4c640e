import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  loadAtoms,
  loadSessions,
  loadSkiaLinks,
  resetDbHandle,
  saveAtoms,
  saveSession,
  saveSkiaLink,
  seedDemoSession,
} from '../../data/db'
import { demoSessionId } from '../../data/demo'
import type { Atom, Session, SkiaLink } from '../../data/types'
import { useAtomsStore } from '../../stores/atoms'
import { useHistoryStore } from '../../stores/history'
import { useSessionsStore } from '../../stores/sessions'
import { useSkiaStore } from '../../stores/skia'
import { useTestDatabase } from '../../testing/database'
import { installFakeFiles, type FakeFiles } from '../../testing/files'
import { makeAtom, makeSession } from '../../testing/records'
import HistoryPanel from './HistoryPanel.vue'
import { formatSessionDate, sessionSubtitle } from './session-labels'

const database = useTestDatabase()
enableAutoUnmount(afterEach)
beforeEach(() => setActivePinia(createPinia()))
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

let files: FakeFiles
beforeEach(() => {
  files = installFakeFiles(database().host)
})

/** Stores the sessions with their atoms and links and puts the records into the store, in this order. */
async function stored(list: { session: Session; atoms?: Atom[]; links?: SkiaLink[] }[]) {
  for (const { session, atoms = [], links = [] } of list) {
    await saveSession(session)
    await saveAtoms(atoms)
    for (const link of links) await saveSkiaLink(link)
  }
  useSessionsStore().sessions = list.map((e) => ({ ...e.session }))
}

function mountPanel(open = true): VueWrapper {
  return mount(HistoryPanel, { props: { open }, attachTo: document.body })
}

const entries = (w: VueWrapper) => w.findAll('.history-panel__item')
const titles = (w: VueWrapper) => w.findAll('.history-panel__item-title').map((t) => t.text())
const entryOf = (w: VueWrapper, title: string) => entries(w).find((e) => e.text().includes(title))!
const action = (w: VueWrapper, title: string, label: string) =>
  entryOf(w, title).find(`.history-panel__action-btn[aria-label="${label}"]`)
const rowsOf = (table: string) => database().raw().prepare(`SELECT * FROM ${table} ORDER BY id`).all()
const silence = () => vi.spyOn(console, 'error').mockImplementation(() => undefined)

describe('the list', () => {
  it('shows only the empty text without sessions, and nothing at all while closed', async () => {
    const w = mountPanel(false)
    expect(w.find('.history-panel').exists()).toBe(false)
    expect(w.find('.history-overlay').exists()).toBe(false)
    await w.setProps({ open: true })
    expect(w.find('.history-panel__title').text()).toBe('Sessions')
    expect(w.findAll('.history-panel__list > li').map((li) => [li.classes(), li.text()])).toEqual([
      [['history-panel__empty'], 'No sessions yet. Start writing.'],
    ])
    await w.find('.history-overlay').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
  })

  const long = 'x'.repeat(48)
  it.each([
    ['its subtitle', { subtitle: 'Sub', query: 'Q' }, 'Sub'],
    ['an internal session’s query without subtitle', { subtitle: null, query: 'Q' }, 'Q'],
    ['nothing for an extension session’s query', { subtitle: null, query: 'Q', origin: 'extension' }, null],
    ['nothing for an empty subtitle, which hides the query', { subtitle: '', query: 'Q' }, null],
    ['48 characters whole', { subtitle: long }, long],
    ['49 characters as 48 and "…"', { subtitle: `${long}y` }, `${long}…`],
    ['a query of 49 characters cut the same', { query: `${long}yz` }, `${long}…`],
    ['a pair across the 48th unit left out before "…"', { subtitle: `${'x'.repeat(47)}😀y` }, `${'x'.repeat(47)}…`],
  ] as const)('the subtitle line shows %s', async (_, fields, shown) => {
    useSessionsStore().sessions = [makeSession({ title: 'E', ...fields })]
    const w = mountPanel()
    const line = w.find('.history-panel__item-subtitle')
    expect(line.exists() ? line.text() : null).toBe(shown)
    expect(sessionSubtitle(makeSession(fields))).toBe(shown ?? '')
  })

  it('lists pinned first, then the latest, marks the active entry and shows the update time', async () => {
    const day = (d: number) => new Date(2024, 2, d, 9, 7).getTime()
    const sessions = useSessionsStore()
    sessions.sessions = [
      makeSession({ id: 'a', title: 'Old', updated_at: day(1) }),
      makeSession({ id: 'b', title: 'Pinned', updated_at: day(2), pinned: true }),
      makeSession({ id: 'c', title: 'New', updated_at: day(5), created_at: day(4) }),
    ]
    sessions.activeSessionId = 'c'
    const w = mountPanel()
    expect(titles(w)).toEqual(['Pinned', 'New', 'Old'])
    expect(entries(w).map((e) => e.classes('history-panel__item--active'))).toEqual([false, true, false])
    expect(entryOf(w, 'New').find('.history-panel__item-meta').text()).toBe('05 Mar, 09:07')
    expect(formatSessionDate(Number.NaN)).toBe('Invalid Date')
  })

  it('gives each entry the five buttons in order, the pin showing its state', async () => {
    useSessionsStore().sessions = [makeSession({ title: 'P', pinned: true }), makeSession({ title: 'U' })]
    const w = mountPanel()
    const buttons = (title: string) =>
      entryOf(w, title)
        .findAll('.history-panel__item-actions > button')
        .map((b) => [b.text(), b.attributes('aria-label'), b.attributes('title'), b.classes().join(' ')])
    const base = 'history-panel__action-btn'
    expect(buttons('P')).toEqual([
      ['↓', 'Export session', 'Export', base],
      ['ⓘ', 'Session info', 'Info', base],
      ['✎', 'Rename session', 'Rename', base],
      ['★', 'Unpin', 'Unpin', `${base} ${base}--active`],
      ['×', 'Delete session', 'Delete', `${base} ${base}--danger`],
    ])
    expect(buttons('U')[3]).toEqual(['☆', 'Pin', 'Pin', base])
    const importButton = w.find('.history-panel__header-actions .history-panel__import')
    expect([importButton.text(), importButton.attributes('aria-label'), importButton.attributes('title')]).toEqual([
      '↑',
      'Import session',
      'Import session',
    ])
  })

  it('moves a pinned entry to the top at once and stores the pin; unpinning is stored too', async () => {
    const a = makeSession({ id: 'a', title: 'A', updated_at: 2 })
    const b = makeSession({ id: 'b', title: 'B', updated_at: 1 })
    await stored([{ session: a }, { session: b }])
    const w = mountPanel()
    await action(w, 'B', 'Pin').trigger('click')
    expect(titles(w)).toEqual(['B', 'A'])
    expect(useSessionsStore().activeSessionId).toBeNull()
    expect(w.emitted('close')).toBeUndefined()
    // A restart: the list comes back from the database alone.
    const reloaded = async () => (await loadSessions()).map((s) => [s.id, s.pinned])
    await vi.waitFor(async () =>
      expect(await reloaded()).toEqual([
        ['b', true],
        ['a', false],
      ]),
    )

    await action(w, 'B', 'Unpin').trigger('click')
    await action(w, 'A', 'Pin').trigger('click')
    await vi.waitFor(async () =>
      expect(await reloaded()).toEqual([
        ['a', true],
        ['b', false],
      ]),
    )
    await action(w, 'A', 'Unpin').trigger('click')
    await vi.waitFor(async () =>
      expect(await reloaded()).toEqual([
        ['a', false],
        ['b', false],
      ]),
    )
    expect(titles(w)).toEqual(['A', 'B'])
  })

  it('logs a failed pin save, keeping the pin in memory', async () => {
    const error = silence()
    await stored([{ session: makeSession({ id: 'a', title: 'A' }) }])
    database().failStatements('INSERT INTO sessions', 'disk I/O error')
    const w = mountPanel()
    await action(w, 'A', 'Pin').trigger('click')
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('[lumeq:db] saveSession', 'disk I/O error'))
    expect(useSessionsStore().sessions[0]!.pinned).toBe(true)
  })
})

describe('opening', () => {
  it('a click on an entry makes it active, loads its atoms and links, removes stale links and closes', async () => {
    const s = makeSession({ id: 's', title: 'Stored' })
    const atoms = [
      makeAtom({ id: 'r', session_id: 's', x: 1, y: 2 }),
      makeAtom({ id: 'c', session_id: 's', parent_id: 'r' }),
    ]
    await stored([
      {
        session: s,
        atoms,
        links: [
          { id: 'ok', from_id: 'r', to_id: 'c', session_id: 's' },
          { id: 'stale', from_id: 'r', to_id: 'gone', session_id: 's' },
        ],
      },
    ])
    const w = mountPanel()
    await entryOf(w, 'Stored').find('.history-panel__item-meta').trigger('click')
    await flushPromises()
    expect(useSessionsStore().activeSessionId).toBe('s')
    expect(useAtomsStore().atoms.map((a) => a.id)).toEqual(['r', 'c'])
    expect(useAtomsStore().positions.r).toEqual({ x: 1, y: 2 })
    expect(useSkiaStore().links.map((l) => l.id)).toEqual(['ok'])
    expect((await loadSkiaLinks('s')).map((l) => l.id)).toEqual(['ok'])
    expect(useHistoryStore()._stack).toHaveLength(0)
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('keeps the session active and the panel open when loading fails', async () => {
    await stored([{ session: makeSession({ id: 's', title: 'Broken' }) }])
    database().failStatements('SELECT *, rowid AS page_key FROM atoms', 'disk I/O error')
    const error = silence()
    const w = mountPanel()
    await entryOf(w, 'Broken').trigger('click')
    await flushPromises()
    expect(useSessionsStore().activeSessionId).toBe('s')
    expect(error.mock.calls).toEqual([['[lumeq:db] openSession', 'disk I/O error']])
    expect(w.emitted('close')).toBeUndefined()
  })

  it('a click on the title opens only once no second click followed; a double-click renames instead', async () => {
    vi.useFakeTimers()
    useSessionsStore().sessions = [makeSession({ id: 's', title: 'Title' })]
    const w = mountPanel()
    const title = () => w.find('.history-panel__item-title')
    await title().trigger('click', { detail: 1 })
    await title().trigger('click', { detail: 2 })
    await title().trigger('dblclick')
    await vi.advanceTimersByTimeAsync(1000)
    expect(useSessionsStore().activeSessionId).toBeNull()
    expect(w.find('.history-panel__item-title-input').exists()).toBe(true)
    await w.find('.history-panel__item-title-input').trigger('keydown', { key: 'Escape' })

    await title().trigger('click', { detail: 1 })
    await vi.advanceTimersByTimeAsync(300)
    expect(useSessionsStore().activeSessionId).toBeNull()
    await vi.advanceTimersByTimeAsync(200)
    vi.useRealTimers()
    await vi.waitFor(() => expect(w.emitted('close')).toHaveLength(1))
    expect(useSessionsStore().activeSessionId).toBe('s')
  })

  it.each(['Export session', 'Session info', 'Rename session', 'Pin', 'Delete session'])(
    'the button "%s" does not open the session',
    async (label) => {
      useSessionsStore().sessions = [makeSession({ id: 's', title: 'T' })]
      const w = mountPanel()
      await action(w, 'T', label).trigger('click')
      await flushPromises()
      expect(useSessionsStore().activeSessionId).toBeNull()
      expect(w.emitted('close')).toBeUndefined()
    },
  )
})

describe('renaming', () => {
  async function startRename(w: VueWrapper, title: string) {
    await entryOf(w, title).find('.history-panel__item-title').trigger('dblclick')
    await flushPromises()
    return w.find<HTMLInputElement>('.history-panel__item-title-input')
  }

  it('opens a focused field with the whole title selected, which commits the trimmed text on Enter', async () => {
    await stored([{ session: makeSession({ id: 's', title: 'Before' }) }])
    const w = mountPanel()
    const input = await startRename(w, 'Before')
    expect(document.activeElement).toBe(input.element)
    expect([input.element.selectionStart, input.element.selectionEnd]).toEqual([0, 6])
    expect(w.find('.history-panel__item-title').exists()).toBe(false)
    for (const event of ['click', 'mousedown', 'pointerdown']) await input.trigger(event)
    expect(useSessionsStore().activeSessionId).toBeNull()
    await input.setValue('  After  ')
    await input.trigger('keydown', { key: 'Enter' })
    expect(titles(w)).toEqual(['After'])
    await flushPromises()
    expect(rowsOf('sessions')).toMatchObject([{ id: 's', title: 'After' }])
    expect(w.emitted('close')).toBeUndefined()
  })

  it.each([
    ['spaces only, on Enter', '   ', 'Enter', 'Kept'],
    ['an edit left with Escape', 'Other', 'Escape', 'Kept'],
    ['an edit committed by leaving the field', 'Left', 'blur', 'Left'],
  ])('keeps or changes the title for %s', async (_, text, how, shown) => {
    await stored([{ session: makeSession({ id: 's', title: 'Kept' }) }])
    const w = mountPanel()
    const input = await (async () => {
      await action(w, 'Kept', 'Rename session').trigger('click')
      await flushPromises()
      return w.find<HTMLInputElement>('.history-panel__item-title-input')
    })()
    await input.setValue(text)
    if (how === 'blur') await input.trigger('blur')
    else await input.trigger('keydown', { key: how })
    await flushPromises()
    expect(w.find('.history-panel__item-title-input').exists()).toBe(false)
    expect(titles(w)).toEqual([shown])
    expect(rowsOf('sessions')).toMatchObject([{ title: shown }])
  })

  it('logs a failed save, keeping the new title in memory', async () => {
    const error = silence()
    useSessionsStore().sessions = [makeSession({ id: 's', title: 'Old' })]
    database().failStatements('INSERT INTO sessions', 'database is locked')
    const w = mountPanel()
    const input = await startRename(w, 'Old')
    await input.setValue('New')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(titles(w)).toEqual(['New'])
    expect(error).toHaveBeenCalledWith('[lumeq:db] saveSession', 'database is locked')
  })
})

describe('info', () => {
  it('shows origin, URL, query, parser and creation, and closes from its × or its own layer only', async () => {
    const created = new Date(2025, 0, 9, 23, 59).getTime()
    useSessionsStore().sessions = [
      makeSession({
        title: 'Page',
        origin: 'extension',
        url: 'https://e.example/a',
        query: 'why',
        parserMode: 'semantic',
        created_at: created,
      }),
      makeSession({ title: 'Plain' }),
    ]
    const w = mountPanel()
    const rows = () =>
      w
        .findAll('.history-panel__meta-row')
        .map((r) => [r.find('.history-panel__meta-label').text(), r.findAll('span')[1]!] as const)
    await action(w, 'Page', 'Session info').trigger('click')
    expect(w.find('.history-panel__meta-title').text()).toBe('Page')
    expect(rows().map(([label, value]) => [label, value.text(), value.classes().join(' ')])).toEqual([
      ['Origin', 'extension', 'history-panel__meta-badge history-panel__meta-badge--extension'],
      ['URL', 'https://e.example/a', 'history-panel__meta-value history-panel__meta-value--url'],
      ['Query', 'why', 'history-panel__meta-value'],
      ['Parser', 'semantic', 'history-panel__meta-badge history-panel__meta-badge--semantic'],
      ['Created', '09 Jan, 23:59', 'history-panel__meta-value'],
    ])
    await w.find('.history-panel__meta-popup').trigger('click')
    expect(w.find('.history-panel__meta-popup').exists()).toBe(true)
    await w.find('.history-panel__meta-overlay').trigger('click')
    expect(w.find('.history-panel__meta-overlay').exists()).toBe(false)

    await action(w, 'Plain', 'Session info').trigger('click')
    expect(rows().map(([label, value]) => [label, value.text()])).toEqual([
      ['Origin', 'internal'],
      ['Created', formatSessionDate(useSessionsStore().sessions[1]!.created_at)],
    ])
    await w.find('.history-panel__meta-close').trigger('click')
    expect(w.find('.history-panel__meta-popup').exists()).toBe(false)
    expect(useSessionsStore().activeSessionId).toBeNull()
    expect(w.emitted('close')).toBeUndefined()
  })
})

describe('deleting', () => {
  it('removes the active session from memory and database; the first remaining one becomes active unloaded', async () => {
    const a = makeSession({ id: 'a', title: 'A', updated_at: 1 })
    const b = makeSession({ id: 'b', title: 'B', updated_at: 2 })
    const c = makeSession({ id: 'c', title: 'C', updated_at: 3 })
    const atomsOfA = [makeAtom({ id: 'a1', session_id: 'a' }), makeAtom({ id: 'a2', session_id: 'a' })]
    await stored([
      { session: a, atoms: atomsOfA, links: [{ id: 'la', from_id: 'a1', to_id: 'a2', session_id: 'a' }] },
      { session: b, atoms: [makeAtom({ id: 'b1', session_id: 'b' })] },
      { session: c },
    ])
    const atoms = useAtomsStore()
    atoms.addAtoms(
      atomsOfA.map((x) => ({ ...x })),
      { stored: true },
    )
    await useSkiaStore().loadLinks('a')
    useSessionsStore().setActive('a')
    const w = mountPanel()
    await action(w, 'A', 'Delete session').trigger('click')
    expect(titles(w)).toEqual(['C', 'B'])
    expect(useSessionsStore().activeSessionId).toBe('b')
    expect(atoms.atoms).toEqual([])
    expect(atoms.positions).toEqual({})
    expect(useSkiaStore().links).toEqual([])
    await flushPromises()
    await vi.waitFor(() => expect(rowsOf('skia_links')).toEqual([]))
    expect(rowsOf('sessions').map((r) => (r as { id: string }).id)).toEqual(['b', 'c'])
    expect(rowsOf('atoms').map((r) => (r as { id: string }).id)).toEqual(['b1'])
    expect(w.emitted('close')).toBeUndefined()
  })

  it('logs failed row deletions, memory already changed', async () => {
    const error = silence()
    useSessionsStore().sessions = [makeSession({ id: 'x', title: 'X' })]
    database().failStatements('DELETE FROM sessions', 'database is locked')
    database().failStatements('DELETE FROM skia_links', 'database is locked')
    const w = mountPanel()
    await action(w, 'X', 'Delete session').trigger('click')
    await vi.waitFor(() => expect(error).toHaveBeenCalledTimes(2))
    expect(error.mock.calls.map((c) => c[0]).sort()).toEqual(['[lumeq:db] deleteSession', '[lumeq:db] deleteSkiaLinks'])
    expect(w.find('.history-panel__empty').exists()).toBe(true)
  })

  it('deletes the tutorial until the next start, which writes it again', async () => {
    await seedDemoSession()
    useSessionsStore().sessions = await loadSessions()
    const w = mountPanel()
    await action(w, 'Lumeq — how it works', 'Delete session').trigger('click')
    await vi.waitFor(async () => expect(await loadSessions()).toEqual([]))
    expect(await loadAtoms(demoSessionId)).toEqual([])
    resetDbHandle()
    await seedDemoSession()
    expect(await loadSessions()).toMatchObject([{ id: demoSessionId, pinned: true }])
    expect((await loadAtoms(demoSessionId)).length).toBeGreaterThan(0)
  })
})

describe('export and import', () => {
  const fullAtoms = (sessionId: string): Atom[] => [
    makeAtom({
      id: 'r',
      session_id: sessionId,
      title: 'Root',
      body: 'Body',
      timestamp: 10,
      noise: true,
      depth: 0,
      raw_content: 'raw',
      children_parsed: true,
      x: -40.5,
      y: 12,
      color: '#ff8800',
    }),
    makeAtom({ id: 'c', session_id: sessionId, parent_id: 'r', timestamp: 11, depth: 1, x: 3, y: 4 }),
  ]

  it('exports the record as in memory and atoms and links as stored; importing it back gives a twin', async () => {
    const s = makeSession({ id: 's', title: 'Café Notes 2024!', query: 'q', url: 'https://e.example/' })
    await stored([
      { session: s, atoms: fullAtoms('s'), links: [{ id: 'l', from_id: 'r', to_id: 'c', session_id: 's', note: 'n' }] },
    ])
    // Changed in memory since the last save: both go into the file.
    useSessionsStore().togglePin('s')
    useSessionsStore().sessions[0]!.parserMode = 'syntactic'
    files.savePaths.push('/out/file.json')
    const w = mountPanel()
    await action(w, 'Café Notes 2024!', 'Export session').trigger('click')
    await vi.waitFor(() => expect(files.files.has('/out/file.json')).toBe(true))
    expect(files.dialogs[0]!.options.defaultPath).toBe('caf__notes_2024_.lumeq.json')
    const file = JSON.parse(files.files.get('/out/file.json')!)
    expect(file.session).toMatchObject({ pinned: true, parserMode: 'syntactic' })
    expect(file.skiaLinks).toEqual([{ id: 'l', from_id: 'r', to_id: 'c', session_id: 's', note: 'n' }])
    expect(w.emitted('close')).toBeUndefined()

    files.openPaths.push('/out/file.json')
    await w.find('.history-panel__import').trigger('click')
    await vi.waitFor(() => expect(w.emitted('close')).toHaveLength(1))
    const sessions = useSessionsStore()
    const twin = sessions.sessions[0]!
    expect(sessions.activeSessionId).toBe(twin.id)
    expect(twin).toMatchObject({ title: 'Café Notes 2024!', pinned: false, query: 'q', parserMode: 'syntactic' })
    const [before, after] = [await loadAtoms('s'), await loadAtoms(twin.id)]
    const ids = new Map(before.map((a, i) => [a.id, after[i]!.id]))
    expect(after).toEqual(
      before.map((a) => ({
        ...a,
        id: ids.get(a.id),
        session_id: twin.id,
        parent_id: a.parent_id && ids.get(a.parent_id),
      })),
    )
    expect(after.some((a) => before.some((b) => b.id === a.id))).toBe(false)
    const links = await loadSkiaLinks(twin.id)
    expect(links).toEqual([{ id: links[0]!.id, from_id: ids.get('r'), to_id: ids.get('c'), session_id: twin.id }])
    expect(rowsOf('sessions')).toContainEqual(expect.objectContaining({ id: twin.id, title: 'Café Notes 2024!' }))
  })

  it('logs a failed export and keeps the panel open', async () => {
    const error = silence()
    useSessionsStore().sessions = [makeSession({ id: 's', title: 'S' })]
    files.savePaths.push('/ro/file.json')
    files.failing.set('/ro/file.json', 'cannot create file: Read-only file system')
    const w = mountPanel()
    await action(w, 'S', 'Export session').trigger('click')
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith('[lumeq:io] exportSession', 'cannot create file: Read-only file system'),
    )
    expect(w.emitted('close')).toBeUndefined()
  })

  it('tells a failed export in the panel, a failed read of the session too, until the next export', async () => {
    silence()
    useSessionsStore().sessions = [makeSession({ id: 's', title: 'S' })]
    await saveSession(useSessionsStore().sessions[0]!)
    files.savePaths.push('/ro/file.json', '/out/file.json')
    files.failing.set('/ro/file.json', 'cannot create file: Read-only file system')
    const w = mountPanel()
    const told = () => w.find('.history-panel__export-error')
    await action(w, 'S', 'Export session').trigger('click')
    await vi.waitFor(() => expect(told().exists()).toBe(true))
    expect(told().text()).toBe('"S" was not exported: cannot create file: Read-only file system')
    expect(told().attributes('role')).toBe('alert')
    await action(w, 'S', 'Export session').trigger('click')
    await vi.waitFor(() => expect(files.files.has('/out/file.json')).toBe(true))
    await flushPromises()
    expect(told().exists()).toBe(false)

    database().failStatements('SELECT * FROM atoms', 'disk I/O error')
    await action(w, 'S', 'Export session').trigger('click')
    await vi.waitFor(() => expect(told().text()).toBe('"S" was not exported: disk I/O error'))
    expect(files.dialogs).toHaveLength(2)
    expect(w.emitted('close')).toBeUndefined()
  })

  it('stores the imported links and deletes the one to a foreign atom again', async () => {
    const file = {
      version: 1,
      session: {
        id: 'S',
        title: 'Linked',
        created_at: 1,
        updated_at: 1,
        pinned: false,
        token_count: 0,
        origin: 'internal',
      },
      atoms: fullAtoms('S'),
      skiaLinks: [
        { id: 'L1', from_id: 'r', to_id: 'c', session_id: 'S', note: 'lost' },
        { id: 'L2', from_id: 'c', to_id: 'foreign', session_id: 'S' },
        { id: 'L3', from_id: 'c', to_id: 'r', session_id: 'S' },
      ],
    }
    files.files.set('/in/linked.json', JSON.stringify(file))
    files.openPaths.push('/in/linked.json')
    const w = mountPanel()
    await w.find('.history-panel__import').trigger('click')
    await vi.waitFor(() => expect(w.emitted('close')).toHaveLength(1))
    const id = useSessionsStore().activeSessionId!
    const atomIds = useAtomsStore().atoms.map((a) => a.id)
    const inserted = database()
      .statements.filter((s) => s.query.startsWith('INSERT OR REPLACE INTO skia_links'))
      .map((s) => s.values.slice(1, 3))
    expect(inserted).toEqual([
      [atomIds[0], atomIds[1]],
      [atomIds[1], 'foreign'],
      [atomIds[1], atomIds[0]],
    ])
    const kept = await loadSkiaLinks(id)
    expect(kept.map((l) => [l.from_id, l.to_id, l.note])).toEqual([
      [atomIds[0], atomIds[1], undefined],
      [atomIds[1], atomIds[0], undefined],
    ])
    expect(useSkiaStore().links).toEqual(kept)
  })

  it('shows "…" disabled while importing; a cancel changes nothing and keeps the panel open', async () => {
    let answer: (path: string | null) => void = () => {}
    database().host.on('dialog:open', () => new Promise((resolve) => (answer = resolve)))
    const w = mountPanel()
    const button = () => w.find('.history-panel__import')
    await button().trigger('click')
    expect([button().text(), button().attributes('disabled')]).toEqual(['…', ''])
    answer(null)
    await flushPromises()
    expect([button().text(), button().attributes('disabled')]).toEqual(['↑', undefined])
    expect(useSessionsStore().sessions).toEqual([])
    expect(w.emitted('close')).toBeUndefined()
  })

  it('keeps the imported atoms when an older snapshot is restored', async () => {
    // Moving an atom, importing a session file, then undo: the import is no step to undo.
    const home = makeSession({ id: 'home', title: 'Home' })
    await stored([{ session: home, atoms: [makeAtom({ id: 'h', session_id: 'home', x: 0, y: 0 })] }])
    const atoms = useAtomsStore()
    atoms.addAtoms(await loadAtoms('home'), { stored: true })
    atoms.pushSnapshot()
    atoms.setPosition('h', 50, 50)
    files.files.set(
      '/in/f.json',
      JSON.stringify({ version: 1, session: makeSession({ id: 'S' }), atoms: fullAtoms('S') }),
    )
    files.openPaths.push('/in/f.json')
    const w = mountPanel()
    await w.find('.history-panel__import').trigger('click')
    await vi.waitFor(() => expect(w.emitted('close')).toHaveLength(1))
    const imported = useSessionsStore().activeSessionId!
    expect(await loadAtoms(imported)).toHaveLength(2)

    await atoms.applySnapshot(useHistoryStore().travel(-1)!)
    expect(atoms.positions.h).toEqual({ x: 0, y: 0 })
    expect(await loadAtoms(imported)).toHaveLength(2)
    expect(atoms.atoms.filter((a) => a.session_id === imported)).toHaveLength(2)
  })

  it('logs a refused file with its message, and leaves the panel usable', async () => {
    const error = silence()
    files.files.set('/in/v.json', JSON.stringify({ version: '1', session: { id: 'S', title: 'T' }, atoms: [] }))
    files.openPaths.push('/in/v.json')
    const w = mountPanel()
    await w.find('.history-panel__import').trigger('click')
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith('[lumeq:io] importSession', new Error('Invalid Lumeq export file')),
    )
    expect(w.find('.history-panel__import').attributes('disabled')).toBeUndefined()
    expect(useSessionsStore().sessions).toEqual([])
    expect(w.emitted('close')).toBeUndefined()
  })
})

// The fields of a session file's session and atoms, for files written by hand.
const header = { created_at: 1, updated_at: 1, pinned: false, token_count: 0, origin: 'internal' }
const atom = (id: string, parent: string | null, more: Record<string, unknown> = {}) => ({
  id,
  title: `t${id}`,
  body: '',
  parent_id: parent,
  session_id: 'S',
  timestamp: 1,
  ...more,
})

describe('hostile session files', () => {
  const file = (atoms: unknown[], more: Record<string, unknown> = {}) =>
    JSON.stringify({ version: 1, session: { id: 'S', title: 'Hostile', ...header }, atoms, ...more })
  const chain = (n: number) => Array.from({ length: n }, (_, i) => atom(`a${i}`, i === 0 ? null : `a${i - 1}`))
  const big = 'é'.repeat(125_000)

  it.each([
    ['50 MB of valid JSON', () => file(Array.from({ length: 200 }, (_, i) => atom(`b${i}`, null, { body: big }))), 200],
    ['100,000 atoms in one parent chain', () => file(chain(100_000)), 100_000],
    ['parent cycles', () => file([atom('x', 'y'), atom('y', 'x'), atom('z', 'z'), atom('r', null)]), 4],
    ['ids repeated', () => file([atom('d', null), atom('d', null), atom('c', 'd')]), 2],
    ['a link to itself', () => file([atom('s', null)], { skiaLinks: [{ from_id: 's', to_id: 's' }] }), 1],
    [
      'wrong types in the fields that have defaults',
      () =>
        file([atom('w', null, { noise: 'yes', depth: -3, x: 'left', y: [], color: 7 })], {
          session: { id: 'S', title: 'Hostile', ...header, token_count: 'many', url: 5, subtitle: { a: 1 } },
        }),
      1,
    ],
    ['wrong types in a checked field', () => file([atom('v', null, { body: 5 })]), 'refused'],
    ['a load order that is no time', () => file([atom('v', null, { timestamp: 'soon' })]), 'refused'],
  ] as const)(
    '%s: imported or refused without touching the stored sessions',
    async (_, make, count) => {
      // Arrangement only: the many batches need not each wait for the disk here.
      database().raw().pragma('synchronous = OFF')
      const error = silence()
      const keep = makeSession({ id: 'keep', title: 'Keep' })
      await stored([{ session: keep }])
      const before = ['sessions', 'atoms', 'skia_links'].map(rowsOf)
      files.files.set('/in/hostile.json', make())
      files.openPaths.push('/in/hostile.json')
      const w = mountPanel()
      await w.find('.history-panel__import').trigger('click')
      await vi.waitFor(() => expect(w.find('.history-panel__import').attributes('disabled')).toBeUndefined(), {
        timeout: 60_000,
      })
      const sessions = useSessionsStore()
      if (count === 'refused') {
        expect(error).toHaveBeenCalledWith(
          '[lumeq:io] importSession',
          new Error('Invalid Lumeq file: malformed atom data'),
        )
        expect(sessions.sessions.map((s) => s.id)).toEqual(['keep'])
      } else {
        expect(error).not.toHaveBeenCalled()
        expect(w.emitted('close')).toHaveLength(1)
        expect(await loadAtoms(sessions.activeSessionId!)).toHaveLength(count)
      }
      const after = ['sessions', 'atoms', 'skia_links'].map(rowsOf)
      const others = (rows: unknown[]) => rows.filter((r) => JSON.stringify(r).includes('"keep"'))
      expect(after.map(others)).toEqual(before.map(others))
      // Still usable: the stored session opens.
      await entryOf(w, 'Keep').find('.history-panel__item-meta').trigger('click')
      await flushPromises()
      expect(sessions.activeSessionId).toBe('keep')
    },
    120_000,
  )
})

describe('a session file that cannot stand as it is', () => {
  const file = (atoms: unknown[], session: Record<string, unknown> = { id: 'S', title: 'Odd', ...header }) =>
    JSON.stringify({ version: 1, session, atoms, skiaLinks: [] })

  const inMemory = () => {
    const atoms = useAtomsStore()
    return {
      sessions: JSON.parse(JSON.stringify(useSessionsStore().sessions)),
      atoms: atoms.atoms.map((a) => [a.id, a.session_id, a.parent_id]),
      positions: { ...atoms.positions },
      links: [...useSkiaStore().links],
    }
  }
  const onDisk = () => ['sessions', 'atoms', 'skia_links'].map(rowsOf)
  const errorLine = (w: VueWrapper) => w.find('.history-panel__import-error')

  /** Imports the text with a stored session and its atom already in memory; what the import left. */
  async function importing(text: string, arrange: () => void = () => {}) {
    const error = silence()
    const keep = makeSession({ id: 'keep', title: 'Keep' })
    await stored([{ session: keep, atoms: [makeAtom({ id: 'k', session_id: 'keep', x: 5, y: 6 })] }])
    useAtomsStore().addAtoms(await loadAtoms('keep'), { stored: true })
    useSessionsStore().activeSessionId = 'keep'
    arrange()
    const before = { memory: inMemory(), disk: onDisk() }
    files.files.set('/in/odd.json', text)
    files.openPaths.push('/in/odd.json')
    const w = mountPanel()
    await w.find('.history-panel__import').trigger('click')
    await vi.waitFor(() => expect(w.find('.history-panel__import').attributes('disabled')).toBeUndefined())
    return { w, error, before }
  }

  /** The imported session as the stores hold it and as a restart would read it back are the same. */
  async function importedAlike() {
    const sessions = useSessionsStore()
    const id = sessions.activeSessionId!
    expect(id).not.toBe('keep')
    const { parserMode: _memoryOnly, ...record } = sessions.sessions.find((s) => s.id === id)!
    expect((await loadSessions()).find((s) => s.id === id)).toEqual({
      query: null,
      url: null,
      subtitle: null,
      ...record,
    })
    const atoms = useAtomsStore()
    const fields = (list: Atom[]) =>
      list
        .map((a) => ({ id: a.id, parent_id: a.parent_id, title: a.title, x: a.x, y: a.y }))
        .sort((a, b) => a.id.localeCompare(b.id))
    const memory = atoms.atoms.filter((a) => a.session_id === id)
    expect(fields(await loadAtoms(id))).toEqual(fields(memory))
    for (const a of memory) expect(atoms.positions[a.id]).toEqual({ x: a.x, y: a.y })
    return { id, record, byTitle: new Map(memory.map((a) => [a.title, a])) }
  }

  it.each([
    [
      'atoms in a parent cycle with no root become roots; an atom hanging from the cycle keeps its parent',
      file([atom('x', 'y'), atom('y', 'x'), atom('z', 'x'), atom('s', 's')]),
      { tx: null, ty: null, tz: 'tx', ts: null },
    ],
    [
      'a parent that is the file’s session, or no atom of the file, makes a root',
      file([atom('a', 'S'), atom('b', 'elsewhere'), atom('c', 'a')]),
      { ta: null, tb: null, tc: 'ta' },
    ],
  ])('%s, stored as shown', async (_, text, parents) => {
    const { w, error } = await importing(text)
    expect(error).not.toHaveBeenCalled()
    expect(w.emitted('close')).toHaveLength(1)
    const { byTitle } = await importedAlike()
    const parentTitle = (a: Atom) =>
      a.parent_id === null ? null : useAtomsStore().atoms.find((p) => p.id === a.parent_id)!.title
    expect(Object.fromEntries([...byTitle].map(([t, a]) => [t, parentTitle(a)]))).toEqual(parents)
  })

  it.each([
    ['an origin that is an object', { id: 'S', title: 'Odd', ...header, origin: { kind: 'extension' } }],
    ['a session with only id and title', { id: 'S', title: 'Odd' }],
    [
      'counters and texts of the wrong kind',
      { id: 'S', title: 'Odd', ...header, token_count: -4, query: 7, url: ['u'], subtitle: { a: 1 }, parserMode: 'x' },
    ],
  ])('%s takes the defaults of the stored columns', async (_, session) => {
    const { w, error } = await importing(file([atom('a', null)], session))
    expect(error).not.toHaveBeenCalled()
    expect(w.emitted('close')).toHaveLength(1)
    const { record } = await importedAlike()
    expect(record).toMatchObject({ title: 'Odd', token_count: 0, origin: 'internal', pinned: false })
    expect([record.query, record.url, record.subtitle]).toEqual([null, null, null])
    expect(useSessionsStore().sessions.find((s) => s.id === record.id)!.parserMode).toBeUndefined()
  })

  const malformed = 'Invalid Lumeq file: malformed atom data'
  it.each([
    ['an atom without timestamp', file([atom('a', null), atom('b', 'a', { timestamp: undefined })]), malformed, noop],
    ['a file that is no JSON', '{"version": 1', 'Invalid Lumeq file: not valid JSON', noop],
    ['a session without title', file([], { id: 'S' }), 'Invalid Lumeq file: malformed session', noop],
    [
      'a file too large to read',
      '{}',
      'cannot read file /in/odd.json: larger than 256 MiB',
      () => files.failing.set('/in/odd.json', 'cannot read file /in/odd.json: larger than 256 MiB'),
    ],
    [
      'a file that is not UTF-8',
      '{}',
      'cannot read file /in/odd.json: it is not UTF-8 text',
      () => files.failing.set('/in/odd.json', 'cannot read file /in/odd.json: it is not UTF-8 text'),
    ],
    [
      'a write that fails after the session and its atoms were written',
      JSON.stringify({
        version: 1,
        session: { id: 'S', title: 'Odd', ...header },
        atoms: Array.from({ length: 45 }, (_, i) => atom(`a${i}`, null)),
        skiaLinks: [{ id: 'L', from_id: 'a0', to_id: 'a1', session_id: 'S' }],
      }),
      'disk I/O error',
      () => database().failStatements('INSERT OR REPLACE INTO skia_links', 'disk I/O error'),
    ],
  ])('%s changes nothing in memory or on disk and is told in the panel', async (_, text, message, arrange) => {
    const { w, error, before } = await importing(text, arrange)
    expect(error.mock.calls.map((c) => [c[0], c[1] instanceof Error ? c[1].message : c[1]])).toEqual([
      ['[lumeq:io] importSession', message],
    ])
    expect(errorLine(w).text()).toBe(message)
    expect(errorLine(w).attributes('role')).toBe('alert')
    expect(w.emitted('close')).toBeUndefined()
    expect(inMemory()).toEqual(before.memory)
    expect(onDisk()).toEqual(before.disk)
    expect(useSessionsStore().activeSessionId).toBe('keep')

    // The next import starts without the old message.
    files.openPaths.push(null)
    await w.find('.history-panel__import').trigger('click')
    await flushPromises()
    expect(errorLine(w).exists()).toBe(false)
  })
})

function noop(): void {}
