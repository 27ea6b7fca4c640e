import { describe, expect, it } from 'vitest'
import { loadAtoms, saveAtoms, saveSession } from '../data/db'
import type { Atom } from '../data/types'
import { buildChainPrompt, buildChunkPrompt } from '../parser/expanders'
import { useTestDatabase } from '../testing/database'
import { anthropicMessage, textBlock, vendorError } from '../testing/peers/ai-peer'
import { useProviderPeers } from '../testing/peers/provider-peers'
import { makeAtom, makeSession } from '../testing/records'
import { retryFailedBody, useAtomsStore } from './atoms'
import { useHistoryStore } from './history'
import { useSettingsStore } from './settings'

const peers = useProviderPeers()
const sqlite = useTestDatabase()

const answer = (text: string) => anthropicMessage([textBlock(text)])
const jsonAnswer = JSON.stringify([
  { title: 'One', body: 'first idea', parent_id: null, noise: false },
  { title: 'Two', body: 'second idea', parent_id: 0, noise: false },
])
const systemOf = (i: number) => (peers.cloud.requests[i]!.body as { system: string }).system

const at = (id: string, parent: string | null, more: Partial<Atom> = {}) =>
  makeAtom({ id, parent_id: parent, session_id: 's1', x: 0, y: 0, ...more })

/** Root R > chapter C > section S (the atom to expand) at (400, 300), all stored. */
async function arrange(section: Partial<Atom> = {}) {
  await saveSession(makeSession({ id: 's1' }))
  const atoms = [
    at('R', null, { title: 'Root' }),
    at('C', 'R', { title: 'Chapter', body: 'Chapter body', depth: 1 }),
    at('S', 'C', { title: 'Section', raw_content: 'the section text', depth: 2, x: 400, y: 300, ...section }),
  ]
  await saveAtoms(atoms)
  const store = useAtomsStore()
  store.addAtoms(atoms)
  return store
}

const childrenOf = (id: string) => useAtomsStore().atoms.filter((a) => a.parent_id === id)
const storedRow = async (id: string) => (await loadAtoms('s1')).find((a) => a.id === id)
const snapshots = () => useHistoryStore()._stack.length

describe('deepParseAtom', () => {
  it('adds the parsed children in the column under the atom, stores them and the mark, one step', async () => {
    const store = await arrange()
    peers.cloud.reply(answer(jsonAnswer))
    const running = store.deepParseAtom('S')
    expect([...store.deepParsingIds]).toEqual(['S'])
    await running
    const [one] = childrenOf('S')
    const [two] = childrenOf(one!.id)
    expect([one, two].map((a) => [a!.title, a!.depth, store.positions[a!.id]])).toEqual([
      ['One', 3, { x: 400, y: 430 }],
      ['Two', 4, { x: 400, y: 480 }],
    ])
    expect(await storedRow(two!.id)).toMatchObject({ parent_id: one!.id, x: 400, y: 480 })
    expect((await storedRow('S'))!.children_parsed).toBe(true)
    expect(store.atoms.find((a) => a.id === 'S')!.children_parsed).toBe(true)
    expect(store.lastDeepParseParentId).toBe('S')
    expect(store.deepParsingIds.size).toBe(0)
    expect(snapshots()).toBe(1)
  })

  it('gives the semantic prompt the parent and the titles above it', async () => {
    const store = await arrange()
    useSettingsStore().parserMode = 'semantic'
    peers.cloud.reply(answer('[]'))
    await store.exploreSemantic('S')
    const context = { parentTitle: 'Chapter', parentBody: 'Chapter body', ancestorTitles: ['Root'] }
    expect(store.buildParentContext(store.atoms[2]!)).toEqual(context)
    expect(systemOf(0)).toBe(buildChunkPrompt('Section', context))
    expect(store.buildParentContext(store.atoms[0]!)).toBeNull()
  })

  it('takes at most two titles above the parent, and stops at a parent missing from memory', () => {
    const store = useAtomsStore()
    store.addAtoms([
      at('A', null, { title: 'A' }),
      at('B', 'A', { title: 'B' }),
      at('C', 'B', { title: 'C' }),
      at('D', 'C', { title: 'D', body: 'dd' }),
      at('E', 'D'),
      at('Y', 'gone', { title: 'Y' }),
      at('Z', 'Y'),
    ])
    expect(store.buildParentContext(store.atoms[4]!)).toEqual({
      parentTitle: 'D',
      parentBody: 'dd',
      ancestorTitles: ['B', 'C'],
    })
    expect(store.buildParentContext(store.atoms[6]!)).toEqual({ parentTitle: 'Y', parentBody: '', ancestorTitles: [] })
    expect(store.buildParentContext(store.atoms[5]!)).toBeNull()
  })

  it.each([
    ['already expanded', { children_parsed: true }],
    ['without raw content', { raw_content: '' }],
  ])('does nothing for an atom %s', async (_, section) => {
    const store = await arrange(section)
    await store.deepParseAtom('S')
    await store.expandAtomMarkdown('S')
    await store.expandAtomHtml('S')
    await store.deepParseAtom('nope')
    expect(peers.cloud.requests).toHaveLength(0)
    expect(store.atoms).toHaveLength(3)
    expect(snapshots()).toBe(0)
  })

  it.each([
    ['one item whose body is a number', '[{"title":"T","body":5}]', [['T', '5']]],
    [
      'an object title beside a valid item',
      '[{"title":{"a":1},"body":"b"},{"title":"Two","body":"x"}]',
      [
        ['{"a":1}', 'b'],
        ['Two', 'x'],
      ],
    ],
    ['a null item beside a valid one', '[null,{"title":"One","body":"first"}]', [['One', 'first']]],
  ])('stores the children of an answer with %s as text', async (_, text, expected) => {
    const store = await arrange()
    peers.cloud.reply(answer(text))
    await store.deepParseAtom('S')
    const children = childrenOf('S')
    expect(children.map((a) => [a.title, a.body])).toEqual(expected)
    for (const child of children)
      expect(await storedRow(child.id)).toMatchObject({ title: child.title, body: child.body })
    expect(snapshots()).toBe(1)
  })

  it('ignores a second request while the first runs', async () => {
    const store = await arrange()
    peers.cloud.reply(answer(jsonAnswer), answer(jsonAnswer))
    await Promise.all([store.deepParseAtom('S'), store.deepParseAtom('S'), store.exploreSyntactic('S')])
    expect(peers.cloud.requests).toHaveLength(1)
    expect(childrenOf('S')).toHaveLength(1)
  })

  it('after a failed request adds nothing but marks the atom expanded, stored, with one step', async () => {
    const store = await arrange()
    peers.cloud.reply(vendorError(401, 'bad key'))
    await store.deepParseAtom('S')
    expect(store.atoms).toHaveLength(3)
    expect(store.atoms[2]!.children_parsed).toBe(true)
    expect((await storedRow('S'))!.children_parsed).toBe(true)
    expect(store.lastDeepParseParentId).toBeNull()
    expect(snapshots()).toBe(1)
  })

  it('ends with the error of a failed save: children in memory, no step, guard cleared', async () => {
    const store = await arrange()
    peers.cloud.reply(answer(jsonAnswer))
    sqlite().failStatements('INSERT OR REPLACE INTO atoms', 'disk full')
    await expect(store.deepParseAtom('S')).rejects.toBe('disk full')
    expect(childrenOf('S')).toHaveLength(1)
    expect(store.atoms[2]!.children_parsed).toBe(true)
    expect((await storedRow('S'))!.children_parsed).toBe(false)
    expect([store.lastDeepParseParentId, snapshots(), store.deepParsingIds.size]).toEqual([null, 0, 0])
  })

  it('ends with the error of a failed parsed mark: children stored and re-laid out, no step', async () => {
    const store = await arrange()
    peers.cloud.reply(answer(jsonAnswer))
    sqlite().failStatements('UPDATE atoms SET children_parsed', 'disk full')
    await expect(store.deepParseAtom('S')).rejects.toBe('disk full')
    const [one] = childrenOf('S')
    expect(await storedRow(one!.id)).toMatchObject({ parent_id: 'S', x: 400, y: 430 })
    expect((await storedRow('S'))!.children_parsed).toBe(false)
    expect([store.lastDeepParseParentId, snapshots(), store.deepParsingIds.size]).toEqual(['S', 0, 0])
  })

  it('still adds the children to an atom deleted while the model answered', async () => {
    const store = await arrange()
    peers.cloud.reply(answer(jsonAnswer))
    const running = store.deepParseAtom('S')
    store.deleteAtomWithDescendants('S')
    await running
    expect(childrenOf('S').map((a) => a.title)).toEqual(['One'])
    expect(snapshots()).toBe(2)
  })
})

describe('exploreSyntactic', () => {
  it('flashes the chain and decomposes with it, adding a further set each time', async () => {
    const store = await arrange({ children_parsed: true, raw_content: '' })
    peers.cloud.reply(answer(jsonAnswer), answer(jsonAnswer))
    await store.exploreSyntactic('S')
    const first = store.lightningTarget
    expect(first).toMatchObject({ atomId: 'S' })
    const chain = [
      { title: 'Root', text: 'Root' },
      { title: 'Chapter', text: 'Chapter body' },
    ]
    expect(systemOf(0)).toBe(buildChainPrompt(chain, { title: 'Section', text: 'Section' }))
    await store.exploreSyntactic('S')
    expect(store.lightningTarget).not.toBe(first)
    expect(childrenOf('S').map((a) => a.title)).toEqual(['One', 'One'])
    expect(snapshots()).toBe(2)
  })
})

describe('structural expansions', () => {
  it('expandAtomHtml drops the section equal to the atom and hangs its blocks under the atom', async () => {
    const raw = '<h2>Section</h2><p>First paragraph</p><p>Second paragraph</p>'
    const store = await arrange({ raw_content: raw })
    await store.expandAtomHtml('S')
    const children = childrenOf('S')
    expect(children.map((a) => a.title)).toEqual(['First paragraph', 'Second paragraph'])
    expect(store.atoms.some((a) => a.raw_content === raw && a.id !== 'S')).toBe(false)
    expect((await loadAtoms('s1')).filter((a) => a.parent_id === 'S')).toHaveLength(2)
    expect(snapshots()).toBe(1)
  })

  it('expandAtomHtml on text without structure ends expanded and childless', async () => {
    const store = await arrange({ raw_content: 'just some words' })
    await store.expandAtomHtml('S')
    expect(store.atoms).toHaveLength(3)
    expect((await storedRow('S'))!.children_parsed).toBe(true)
  })

  it.each([
    ['headings', '## Section\n### Install\nrun\n### Configure\nedit', ['Install', 'Configure']],
    ['nothing to split', 'plain words', []],
  ])('expandAtomMarkdown with %s', async (_, raw, titles) => {
    const store = await arrange({ raw_content: raw })
    await store.expandAtomMarkdown('S')
    expect(childrenOf('S').map((a) => a.title)).toEqual(titles)
    expect(store.lastDeepParseParentId).toBe(titles.length > 0 ? 'S' : null)
    expect((await storedRow('S'))!.children_parsed).toBe(true)
    expect(snapshots()).toBe(1)
  })
})

describe('unstructured atoms', () => {
  it('a retry that finds no structure leaves the atom unstructured with the message', async () => {
    const store = await arrange({ unstructured: true, body: 'the text' })
    await store.retryUnstructured('S')
    expect(store.atoms[2]).toMatchObject({ unstructured: true, body: retryFailedBody })
    expect(retryFailedBody).toBe('Sonnet could not detect structure either. Use Explore to parse manually.')
    expect(store.retryingIds.size).toBe(0)
    expect(snapshots()).toBe(0)
  })

  it('a retry that finds structure adds the children under the atom and records one step', async () => {
    const store = await arrange({ unstructured: true, body: 'the text' })
    useSettingsStore().parserMode = 'ai'
    peers.cloud.reply(
      answer(
        JSON.stringify([
          { title: 'P1', raw_content: 'a' },
          { title: 'P2', raw_content: 'b' },
        ]),
      ),
    )
    await store.retryUnstructured('S')
    expect(store.atoms[2]).toMatchObject({ unstructured: false, body: '', children_parsed: true })
    expect(childrenOf('S').map((a) => [a.title, store.positions[a.id]])).toEqual([
      ['P1', { x: 400, y: 430 }],
      ['P2', { x: 400, y: 480 }],
    ])
    expect((await storedRow('S'))!.children_parsed).toBe(true)
    expect(store.lastDeepParseParentId).toBeNull()
    expect(snapshots()).toBe(1)
  })

  it('retries only unstructured atoms, and "keep as-is" clears the mark in memory', async () => {
    const store = await arrange({ body: 'text' })
    useSettingsStore().parserMode = 'ai'
    await store.retryUnstructured('S')
    expect(peers.cloud.requests).toHaveLength(0)
    store.atoms[2]!.unstructured = true
    store.dismissUnstructured('S')
    expect(store.atoms[2]).toMatchObject({ unstructured: false, body: '' })
    expect((await storedRow('S'))!.body).toBe('text')
  })
})
