// What memory holds against what the database holds, over the real stores and
// the real SQLite adapter: after every step of a sequence of actions the
// atoms, positions and links in memory equal the stored ones, and a fresh
// store loaded from the same file equals both. A write that fails part-way
// leaves nothing of its action stored.

import { createPinia, getActivePinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { removeSession } from './session-road'
import { importExtractedPage } from '../components/sessions/page-import'
import * as db from '../data/db'
import type { Atom, PositionMap } from '../data/types'
import { useTestDatabase } from '../testing/database'
import { anthropicMessage, textBlock, vendorError } from '../testing/peers/ai-peer'
import { useProviderPeers } from '../testing/peers/provider-peers'
import { makeAtom } from '../testing/records'
import { useAtomsStore } from './atoms'
import { useClipboardStore } from './clipboard'
import { useHistoryStore } from './history'
import { useSessionsStore } from './sessions'
import { useSettingsStore } from './settings'
import { useSkiaStore } from './skia'

const peers = useProviderPeers()
const sqlite = useTestDatabase()
let errors: ReturnType<typeof vi.spyOn>
beforeEach(() => {
  setActivePinia(createPinia())
  errors = vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => errors.mockRestore())

/** As the start-up does: the tutorial written, loaded and recorded as the first history step. */
async function start(): Promise<void> {
  await db.seedDemoSession()
  const sessions = useSessionsStore()
  sessions.sessions = await db.loadSessions()
  sessions.setActive('demo')
  useAtomsStore().addAtoms(await db.loadAtoms('demo'), { stored: true })
  useAtomsStore().pushSnapshot()
}

/** A session made and stored as a chat turn makes it. */
async function newSession(title: string) {
  const session = useSessionsStore().createSession(title, { origin: 'internal' })
  await db.saveSession(session)
  return session
}

/** An answer as the ingest builds it: a root with its sections, the first a single paragraph. */
function answerTree(sessionId: string, sections = ['Intro', 'Alpha', 'Beta', 'Gamma']): Atom[] {
  const root = makeAtom({ session_id: sessionId, title: 'Alpha', raw_content: 'the whole answer' })
  return [
    root,
    ...sections.map((title, i) =>
      makeAtom({
        session_id: sessionId,
        parent_id: root.id,
        depth: 1,
        title,
        raw_content: i === 0 ? 'One paragraph, with no list and no headings.' : `- ${title} one\n- ${title} two`,
      }),
    ),
  ]
}

type Row = ReturnType<typeof rowOf>
const rowOf = (a: Atom, positions: PositionMap) => ({
  id: a.id,
  title: a.title,
  body: a.body,
  parent_id: a.parent_id,
  session_id: a.session_id,
  depth: a.depth,
  raw_content: a.raw_content,
  children_parsed: a.children_parsed,
  color: a.color,
  x: positions[a.id]?.x,
  y: positions[a.id]?.y,
})
const byId = (rows: Row[]) => [...rows].sort((a, b) => a.id.localeCompare(b.id))
const memoryRows = () => {
  const store = useAtomsStore()
  return byId(store.atoms.map((a) => rowOf(a, store.positions)))
}
async function storedRows(): Promise<Row[]> {
  const rows: Row[] = []
  for (const session of await db.loadSessions()) {
    for (const atom of await db.loadAtoms(session.id)) rows.push(rowOf(atom, { [atom.id]: { x: atom.x!, y: atom.y! } }))
  }
  return byId(rows.map((r) => ({ ...r, x: r.x ?? undefined, y: r.y ?? undefined })))
}
const storedLinks = () =>
  (sqlite().raw().prepare('SELECT id FROM skia_links ORDER BY id').all() as { id: string }[]).map((l) => l.id)

/** A new page's stores over the same file, each stored session loaded as opening it does. */
async function freshRows(): Promise<Row[]> {
  const current = getActivePinia() as Pinia
  setActivePinia(createPinia())
  try {
    const fresh = useAtomsStore()
    for (const session of await db.loadSessions()) fresh.addAtoms(await db.loadAtoms(session.id), { stored: true })
    return memoryRows()
  } finally {
    setActivePinia(current)
  }
}

async function expectMemoryStored(): Promise<void> {
  await vi.waitFor(async () => {
    const memory = memoryRows()
    expect(await storedRows()).toEqual(memory)
    expect(await freshRows()).toEqual(memory)
    const links = useSkiaStore().links
    expect(storedLinks()).toEqual(links.map((l) => l.id).sort())
    const ids = new Set(memory.map((r) => r.id))
    expect(links.filter((l) => !ids.has(l.from_id) || !ids.has(l.to_id))).toEqual([])
  })
}

const newest = (title?: string) =>
  [...useAtomsStore().atoms].reverse().find((a) => (title === undefined ? true : a.title === title))
let chatSession: string | null = null
const chatAlive = () => chatSession !== null && useSessionsStore().sessions.some((s) => s.id === chatSession)

const operations: Record<string, () => Promise<unknown>> = {
  async chat() {
    if (!chatAlive()) chatSession = (await newSession('Question')).id
    return useAtomsStore().addNewAtoms(answerTree(chatSession!), db.failureLabels.saveAtoms)
  },
  async deleteSubtree() {
    const beta = newest('Beta')
    if (beta) useAtomsStore().deleteAtomWithDescendants(beta.id)
  },
  async deleteSession() {
    if (chatAlive()) removeSession(chatSession!)
  },
  async deleteTutorial() {
    removeSession('demo')
  },
  insertChild: () => useAtomsStore().insertAtomChild(newest()!.id),
  // The first committed edit of an inserted atom records its step.
  edit: () => useAtomsStore().commitAtomEdit(newest()!.id, 'Edited', 'its body'),
  async link() {
    const to = newest()!
    const from = useAtomsStore().atoms.find((a) => a.session_id === to.session_id && a.id !== to.id)!
    await useSkiaStore().createLink(from.id, to.id, to.session_id)
  },
  expand: () => useAtomsStore().expandAtomMarkdown(newest('Intro')!.id),
  async undo() {
    const snapshot = useHistoryStore().travel(-1)
    if (snapshot) await useAtomsStore().applySnapshot(snapshot)
  },
  async redo() {
    const snapshot = useHistoryStore().travel(1)
    if (snapshot) await useAtomsStore().applySnapshot(snapshot)
  },
}

describe('memory and the database after each step', () => {
  beforeEach(() => {
    chatSession = null
  })

  it.each([
    [['deleteTutorial', 'chat', 'undo']],
    [['chat', 'deleteSubtree', 'deleteTutorial', 'undo']],
    [['chat', 'deleteSubtree', 'deleteSession', 'undo', 'redo', 'undo', 'chat']],
    [['insertChild', 'edit', 'link', 'undo', 'redo']],
    [['chat', 'link', 'deleteSession', 'undo', 'undo', 'redo', 'redo']],
    [['chat', 'expand', 'undo', 'redo']],
    [
      [
        'chat',
        'insertChild',
        'edit',
        'link',
        'deleteTutorial',
        'undo',
        'undo',
        'redo',
        'redo',
        'deleteSubtree',
        'undo',
      ],
    ],
  ])('%j', async (sequence) => {
    await start()
    await expectMemoryStored()
    for (const step of sequence) {
      await operations[step]!()
      await expectMemoryStored()
    }
    expect(errors).not.toHaveBeenCalled()
  })

  it('leaves a deleted session out of undo and redo, and restores and stores the rest', async () => {
    await start()
    await operations.chat!()
    const demoCount = useAtomsStore().atoms.filter((a) => a.session_id === 'demo').length
    removeSession('demo')
    await operations.undo!()
    const sessionsInMemory = new Set(useAtomsStore().atoms.map((a) => a.session_id))
    // The tutorial's atoms stay gone; the step before the answer restores the answer's absence.
    expect([...sessionsInMemory]).toEqual([])
    await operations.redo!()
    expect(useAtomsStore().atoms.map((a) => a.title)).toEqual(['Alpha', 'Intro', 'Alpha', 'Beta', 'Gamma'])
    expect(demoCount).toBe(7)
    await expectMemoryStored()
  })
})

const answer = (text: string) => anthropicMessage([textBlock(text)])
const paragraph = 'One paragraph, with no list and no headings.'

describe('an expansion that finds nothing to add', () => {
  it.each([
    ['Markdown', paragraph, () => useAtomsStore().expandAtomMarkdown('P'), paragraph],
    ['HTML', paragraph, () => useAtomsStore().expandAtomHtml('P'), paragraph],
    ['HTML, of tags only', '<br><hr>', () => useAtomsStore().expandAtomHtml('P'), '<br><hr>'],
    [
      'AI, whose one result is the text itself',
      paragraph,
      () => {
        peers.cloud.reply(answer(JSON.stringify([{ title: 'P', body: paragraph, parent_id: null, noise: false }])))
        return useAtomsStore().deepParseAtom('P')
      },
      paragraph,
    ],
    [
      'AI, whose request fails',
      paragraph,
      () => {
        peers.cloud.reply(vendorError(401, 'bad key'))
        return useAtomsStore().deepParseAtom('P')
      },
      paragraph,
    ],
  ])('%s: shows the text in the card, stored, and ends expanded', async (_, raw, expand, shown) => {
    const session = await newSession('Paragraph')
    const atom = makeAtom({ id: 'P', session_id: session.id, title: 'Section', raw_content: raw, x: 0, y: 0 })
    await db.saveAtoms([atom])
    useAtomsStore().addAtoms([atom])
    await expand()
    const [stored] = await db.loadAtoms(session.id)
    expect(stored).toMatchObject({ body: shown, children_parsed: true })
    expect(useAtomsStore().atoms).toEqual([expect.objectContaining({ body: shown, children_parsed: true })])
    expect(useHistoryStore()._stack).toHaveLength(1)
    await expectMemoryStored()
  })

  it('keeps a body the atom already has', async () => {
    const session = await newSession('Paragraph')
    const atom = makeAtom({ id: 'P', session_id: session.id, body: 'my own words', raw_content: paragraph, x: 0, y: 0 })
    await db.saveAtoms([atom])
    useAtomsStore().addAtoms([atom])
    await useAtomsStore().expandAtomMarkdown('P')
    expect((await db.loadAtoms(session.id))[0]!.body).toBe('my own words')
    await expectMemoryStored()
  })
})

describe('a write that fails part-way', () => {
  const many = 100
  // The atom that the children expand is stored by the action's set-up.
  const storedCount = () =>
    (sqlite().raw().prepare("SELECT count(*) AS n FROM atoms WHERE id <> 'L'").get() as { n: number }).n

  // Each action stores its atoms in 3 statements of rows between BEGIN and COMMIT.
  const actions: Record<string, (sessionId: string) => Promise<unknown>> = {
    answer: (sessionId) => useAtomsStore().addNewAtoms(answerTree(sessionId, manyTitles()), db.failureLabels.saveAtoms),
    async import() {
      const html = manyTitles()
        .map((t) => `<h2>${t}</h2>\n\n<p>About ${t}, at some length.</p>`)
        .join('\n\n')
      useSettingsStore().parserMode = 'syntactic'
      await importExtractedPage({ html, source_title: 'Page' }, 'syntactic', false, ref(false))
      await vi.waitFor(() => expect(errors).toHaveBeenCalled())
    },
    async children(sessionId) {
      const list = manyTitles()
        .map((t) => `- ${t}`)
        .join('\n')
      const parent = makeAtom({ id: 'L', session_id: sessionId, raw_content: list, x: 0, y: 0 })
      await db.saveAtoms([parent])
      useAtomsStore().addAtoms([parent])
      await useAtomsStore()
        .expandAtomMarkdown('L')
        .catch(() => undefined)
    },
    async paste(sessionId) {
      // Copied from another session's atoms, which are not stored here.
      const source = answerTree('elsewhere', manyTitles())
      useAtomsStore().addAtoms(source, { memoryOnly: true })
      useClipboardStore().copy(source[0]!.id)
      const pasted = useClipboardStore().buildPasteAtoms(0, sessionId, 500, 500)
      await useAtomsStore().addNewAtoms(pasted, db.failureLabels.saveAtomsPaste)
    },
  }
  const manyTitles = () => Array.from({ length: many }, (_, i) => `Part ${i}`)
  const expectedLabel: Record<string, string> = {
    answer: db.failureLabels.saveAtoms,
    import: db.failureLabels.saveAtoms,
    paste: db.failureLabels.saveAtomsPaste,
  }

  const ks = [1, 2, 3, 4, 'COMMIT'] as const
  const cases = Object.keys(actions).flatMap((name) => ks.map((k) => [name, k] as const))

  it.each(cases)('%s, failing at statement %s: nothing stored, memory keeps it, no history step', async (name, k) => {
    const session = await newSession('Many')
    const before = storedCount()
    if (k === 'COMMIT') sqlite().failStatements('COMMIT', 'disk I/O error')
    else sqlite().failNthStatement(k, 'disk I/O error', 'BEGIN')
    await actions[name]!(session.id)
    expect(storedCount()).toBe(before)
    expect(useAtomsStore().atoms.filter((a) => a.session_id === session.id).length).toBeGreaterThan(many)
    expect(useHistoryStore()._stack).toHaveLength(0)
    if (expectedLabel[name]) expect(errors).toHaveBeenCalledWith(expectedLabel[name], 'disk I/O error')
    if (name === 'children') {
      const parent = useAtomsStore().atoms.find((a) => a.id === 'L')!
      expect(parent.children_parsed).toBe(true)
      expect((await db.loadAtoms(session.id))[0]!.children_parsed).toBe(false)
      expect(useAtomsStore().deepParsingIds.size).toBe(0)
    }
    // Nothing is left open: once the database takes writes again, the next write is stored.
    sqlite().clearFailures()
    await db.saveSession({ ...session, title: 'After' })
    expect((await db.loadSessions()).find((s) => s.id === session.id)!.title).toBe('After')
  })

  it.each(ks)('a group drop failing at statement %s moves nothing stored; memory keeps the move', async (k) => {
    const session = await newSession('Drop')
    const group = Array.from({ length: 400 }, (_, i) => makeAtom({ session_id: session.id, x: i, y: 0 }))
    await db.saveAtoms(group)
    useAtomsStore().addAtoms(group)
    if (k === 'COMMIT') sqlite().failStatements('COMMIT', 'disk I/O error')
    else sqlite().failNthStatement(k, 'disk I/O error', 'BEGIN')
    useAtomsStore().setPositionsBatch(group.map((a, i) => ({ id: a.id, x: i, y: 1000 })))
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith(db.failureLabels.saveAtomPosition, 'disk I/O error'))
    // Read from the file itself: a read through the layer would first write the move that waits.
    const moved = sqlite().raw().prepare('SELECT id FROM atoms WHERE session_id = ? AND y <> 0').all(session.id)
    expect(moved).toEqual([])
    expect(Object.values(useAtomsStore().positions).every((p) => p.y === 1000)).toBe(true)
    expect(useHistoryStore()._stack).toHaveLength(1)
  })

  it('a group drop is stored in one transaction of few statements; a single move is one statement', async () => {
    const session = await newSession('Drop')
    const group = Array.from({ length: 400 }, (_, i) => makeAtom({ session_id: session.id, x: i, y: 0 }))
    await db.saveAtoms(group)
    useAtomsStore().addAtoms(group)
    const before = sqlite().statements.length
    useAtomsStore().setPositionsBatch(group.map((a, i) => ({ id: a.id, x: -1 - i, y: 7 })))
    await vi.waitFor(async () =>
      expect((await db.loadAtoms(session.id)).map((a) => [a.x, a.y])).toEqual(group.map((_, i) => [-1 - i, 7])),
    )
    const words = sqlite()
      .statements.slice(before)
      .map((s) => s.query.split(/\s/)[0])
      .filter((w) => w !== 'SELECT')
    expect(words).toEqual(['BEGIN', 'UPDATE', 'UPDATE', 'UPDATE', 'COMMIT'])
    const single = sqlite().statements.length
    useAtomsStore().setPosition(group[0]!.id, 5, 5)
    await vi.waitFor(async () => expect((await db.loadAtoms(session.id))[0]).toMatchObject({ x: 5, y: 5 }))
    expect(
      sqlite()
        .statements.slice(single)
        .map((s) => s.query)
        .filter((q) => !q.startsWith('SELECT')),
    ).toEqual(['UPDATE atoms SET x = $1, y = $2 WHERE id = $3'])
  })
})
