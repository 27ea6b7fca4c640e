// The tutorial is written afresh at every start, so what a person brings into
// the window while it is open must land in a session of its own; edits of the
// tutorial's own atoms stay in the tutorial.
import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { demoAtomIds, demoAtoms, demoSessionId, demoSessionTitle } from './data/demo'
import { useAtomsStore } from './stores/atoms'
import { useHistoryStore } from './stores/history'
import { useSessionsStore } from './stores/sessions'
import { mountApp, resetPage, type MountedApp } from './testing/app'
import { useTestDatabase } from './testing/database'
import { openaiCompletion } from './testing/peers/ai-peer'
import { useProviderPeers } from './testing/peers/provider-peers'

const peers = useProviderPeers()
const database = useTestDatabase()
enableAutoUnmount(afterEach)
afterEach(() => {
  resetPage()
  vi.restoreAllMocks()
})

const body = () => document.body
const click = (selector: string) => body().querySelector<HTMLElement>(selector)!.click()

async function typeInto(selector: string, text: string): Promise<HTMLTextAreaElement> {
  const area = await vi.waitFor(() => {
    const found = body().querySelector<HTMLTextAreaElement>(selector)
    if (!found) throw new Error(`no ${selector} yet`)
    return found
  })
  area.value = text
  area.dispatchEvent(new Event('input'))
  await flushPromises()
  return area
}

const pressEnter = (area: HTMLElement) =>
  area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))

/** Empties the tutorial the way the person does: its root deleted with all it holds. */
function emptyTutorial(): void {
  useAtomsStore().deleteAtomWithDescendants(demoAtomIds.root)
}

const rows = (query: string, ...params: unknown[]) =>
  database()
    .raw()
    .prepare(query)
    .all(...params)

interface Road {
  /** Atoms the tutorial holds when the work comes in. */
  tutorialAtoms: number
  bring(app: MountedApp): Promise<void>
  /** The new session's title and its stored atoms' titles. */
  title: string
  atoms: string[]
}

const roads: [string, Road][] = [
  [
    'a chat turn',
    {
      tutorialAtoms: demoAtoms.length,
      async bring() {
        peers.ollama.reply(openaiCompletion('## Tides\nThe moon pulls the sea.'))
        click('.input-bar__trigger')
        pressEnter(await typeInto('.input-popup__textarea', 'Why are there tides?'))
      },
      title: 'Why are there tides?',
      atoms: ['Tides', 'Tides'],
    },
  ],
  [
    'a page import',
    {
      tutorialAtoms: 0,
      async bring(app) {
        app.sendPage({ html: '<h2>North shore</h2><p>Pines.</p>', source_url: null, source_title: 'Lakes' })
        await vi.waitFor(() => click('.extract-mode__btn'))
      },
      title: 'Lakes',
      atoms: ['Lakes', 'North shore'],
    },
  ],
  [
    "the empty state's blank atom",
    {
      tutorialAtoms: 0,
      async bring() {
        await vi.waitFor(() => click('.canvas__empty-btn'))
      },
      title: 'New session',
      atoms: ['New atom'],
    },
  ],
  [
    'an Analyze answer set as an independent atom',
    {
      tutorialAtoms: demoAtoms.length,
      async bring() {
        peers.ollama.reply(openaiCompletion('Seven cards explain the canvas.'))
        click('button[title="Analyze this session with AI"]')
        pressEnter(await typeInto('.analyze-modal__question', 'What is this?'))
        await vi.waitFor(() => click('.analyze-modal__keep'))
      },
      title: 'What is this?',
      atoms: ['What is this?'],
    },
  ],
]

describe('work brought in while the tutorial is open', () => {
  it.each(roads)('%s starts a session of its own, stored, and the tutorial keeps what it had', async (_, road) => {
    const app = await mountApp(database())
    await app.started()
    const sessions = useSessionsStore()
    const atoms = useAtomsStore()
    sessions.activeModel = 'ollama'
    expect(sessions.activeSessionId).toBe(demoSessionId)
    if (road.tutorialAtoms === 0) emptyTutorial()
    await flushPromises()

    await road.bring(app)

    await vi.waitFor(() => {
      const made = rows("SELECT title FROM sessions WHERE id <> 'demo'")
      expect(made).toEqual([{ title: road.title }])
    })
    const own = sessions.sessions.find((s) => s.id !== demoSessionId)!
    expect(sessions.activeSessionId).toBe(own.id)
    await vi.waitFor(() =>
      expect(rows('SELECT title FROM atoms WHERE session_id = ? ORDER BY title', own.id)).toEqual(
        road.atoms.map((title) => ({ title })),
      ),
    )
    expect(atoms.atoms.filter((a) => a.session_id === demoSessionId)).toHaveLength(road.tutorialAtoms)
    expect(rows("SELECT COUNT(*) AS n FROM atoms WHERE session_id = 'demo'")).toEqual([{ n: road.tutorialAtoms }])
    expect(rows("SELECT title, origin FROM sessions WHERE id = 'demo'")).toEqual([
      { title: demoSessionTitle, origin: 'internal' },
    ])
  })

  it("edits of the tutorial's own atoms stay in the tutorial", async () => {
    const app = await mountApp(database())
    await app.started()
    const atoms = useAtomsStore()
    await atoms.commitAtomEdit(demoAtomIds.expand, 'Expand it', 'edited')
    await atoms.insertAtomChild(demoAtomIds.expand)
    expect(useSessionsStore().sessions.map((s) => s.id)).toEqual([demoSessionId])
    expect(rows("SELECT title FROM atoms WHERE session_id = 'demo' AND title IN ('Expand it', 'New atom')")).toEqual([
      { title: 'Expand it' },
      { title: 'New atom' },
    ])
    expect(useHistoryStore()._stack.length).toBe(2)
  })
})
