import { describe, expect, it, vi } from 'vitest'
import type { Atom } from '../data/types'
import { useSettingsStore } from '../stores/settings'
import { useUsageStore } from '../stores/usage'
import { anthropicMessage, textBlock, vendorError } from '../testing/peers/ai-peer'
import { useProviderPeers } from '../testing/peers/provider-peers'
import {
  deriveTitle,
  extractFirstLevelFallback,
  firstLevelPrompt,
  ingestText,
  semanticFirstLevelPrompt,
} from './ingest'

const peers = useProviderPeers()
const answer = (text: string) => anthropicMessage([textBlock(text)])
const shape = (atoms: Atom[]) =>
  atoms.map((a) => [a.title, a.depth, a.parent_id === null ? null : atoms.findIndex((p) => p.id === a.parent_id)])
const silenceConsole = (method: 'error' | 'warn') => vi.spyOn(console, method).mockImplementation(() => undefined)

describe('deriveTitle', () => {
  it.each([
    ['intro line here\n## Second level\n# First', 'Second level'],
    ['#  Spaced  \n', 'Spaced'],
    ['### Three\n<h1 class="t">The <b>Page</b> &amp; more</h1>', 'The Page & more'],
    ['<h1><img src="x"></h1> Long enough line', ''],
    [
      'Here is the summary you asked for\nOkinawa travel notes\nshort\n**Key facts about the harbour**',
      'Key facts about the harbour',
    ],
    ['tiny\n12345678\n`<code>` sample text', 'code sample text'],
    ['Sure, below\nno', 'fallback'],
    ['', 'fallback'],
  ])('%j → %j', (text, title) => {
    expect(deriveTitle(text, 'fallback')).toBe(title)
  })
})

describe('extractFirstLevelFallback', () => {
  it('parses a fenced answer into top-level items with the prompt of the mode', async () => {
    useSettingsStore().parserModel = 'setting-model'
    peers.cloud.reply(
      answer('```json\n[{"title":"One","raw_content":"first"},{"title":2,"raw_content":"second"}]\n```'),
    )
    await expect(extractFirstLevelFallback('text', 'semantic')).resolves.toEqual([
      { title: 'One', raw_content: 'first' },
      { title: '2', raw_content: 'second' },
    ])
    peers.cloud.reply(answer('[{"title":"T","raw_content":"r"}]'))
    await extractFirstLevelFallback('text', 'ai', 'better-model')
    expect(
      peers.cloud.requests.map((r) => [(r.body as { system: string }).system, (r.body as { model: string }).model]),
    ).toEqual([
      [semanticFirstLevelPrompt, 'setting-model'],
      [firstLevelPrompt, 'better-model'],
    ])
  })

  it.each([
    [
      'a null element before valid items',
      '[null,{"title":"A","raw_content":"a"},7,{"title":"B","raw_content":"b"}]',
      [
        { title: 'A', raw_content: 'a' },
        { title: 'B', raw_content: 'b' },
      ],
    ],
    [
      'fields that are not text',
      '[{"title":{"x":1},"raw_content":7},{"title":null},{"raw_content":["p",false]}]',
      [
        { title: '{"x":1}', raw_content: '7' },
        { title: '', raw_content: '' },
        { title: '', raw_content: '["p",false]' },
      ],
    ],
    ['only elements that are not objects', '[null,"text",[1]]', null],
  ])('reads %s', async (_, text, expected) => {
    peers.cloud.reply(answer(text))
    await expect(extractFirstLevelFallback('text', 'semantic')).resolves.toEqual(expected)
  })

  it.each([
    ['an empty list', () => answer('[]'), false],
    ['an object', () => answer('{"title":"x"}'), false],
    ['prose', () => answer('Here are the sections'), true],
    ['a vendor error', () => vendorError(401, 'bad key'), true],
  ])('gives null for %s', async (_, reply, logged) => {
    const error = silenceConsole('error')
    peers.cloud.reply(reply())
    await expect(extractFirstLevelFallback('text', 'semantic')).resolves.toBeNull()
    expect(error.mock.calls.some((c) => c[0] === '[atom-parser] extractFirstLevelFallback failed —')).toBe(logged)
    error.mockRestore()
  })
})

describe('ingestText', () => {
  it('mode "ai" without headings gives the root and one Intro child', async () => {
    useSettingsStore().parserMode = 'ai'
    const atoms = await ingestText('Plain answer text\nwith two lines', 's1', 'question', true)
    expect(shape(atoms)).toEqual([
      ['Plain answer text', 0, null],
      ['Intro', 1, 0],
    ])
    expect(atoms[0]).toMatchObject({
      raw_content: 'Plain answer text\nwith two lines',
      body: '',
      children_parsed: true,
      session_id: 's1',
    })
    expect(atoms[0]!.unstructured).toBeUndefined()
    expect(atoms[1]!.raw_content).toBe('Plain answer text\nwith two lines')
  })

  it('mode "ai" splits by level-one and level-two headings', async () => {
    useSettingsStore().parserMode = 'ai'
    const text = '# Guide\nA paragraph.\n## Setup\nsteps\n### Detail\nmore\n## Usage\nuse it'
    const atoms = await ingestText(text, 's1', 'q', true)
    expect(shape(atoms)).toEqual([
      ['Guide', 0, null],
      ['Guide', 1, 0],
      ['Setup', 1, 0],
      ['Usage', 1, 0],
    ])
    expect(atoms[2]!.raw_content).toBe('## Setup\nsteps\n### Detail\nmore')
  })

  it('mode "syntactic" keeps the page title and follows the heading levels, with blocks when deep', async () => {
    const settings = useSettingsStore()
    settings.parserMode = 'syntactic'
    settings.syntacticDeep = true
    const html = '<h1>Page</h1><p>Opening words</p><h2>Part</h2><ul><li>Tomatoes</li><li>Yes</li></ul>'
    const atoms = await ingestText(html, 's1', 'The page title', false)
    expect(shape(atoms)).toEqual([
      ['The page title', 0, null],
      ['Page', 1, 0],
      ['Opening words', 2, 1],
      ['Part', 2, 1],
      ['Tomatoes', 3, 3],
    ])
    expect(atoms.map((a) => a.children_parsed)).toEqual([true, true, false, true, false])
  })

  it.each([
    ['chat turns', 'User: hi\nAssistant: hello', ['User: hi', 'Assistant: hello']],
    ['markdown', 'lead\n## One\nx', ['Intro', 'One']],
  ])('mode "syntactic" splits %s', async (_, text, titles) => {
    useSettingsStore().parserMode = 'syntactic'
    const atoms = await ingestText(text, 's1', 'Extracted page', true)
    expect(atoms.slice(1).map((a) => a.title)).toEqual(titles)
  })

  it.each([
    ['syntactic', 'just a sentence with <b>bold</b> words', 'Extracted page'],
    ['manual', '## Heading\ntext', 'Heading'],
  ] as const)('mode "%s" without structure gives the root alone, unstructured', async (mode, text, title) => {
    useSettingsStore().parserMode = mode
    const atoms = await ingestText(text, 's1', 'Extracted page', true)
    expect(atoms).toHaveLength(1)
    expect(atoms[0]).toMatchObject({ title, unstructured: true, children_parsed: false, raw_content: text })
  })

  it('mode "semantic" strips the tags, titles from the line and asks for the first level', async () => {
    useSettingsStore().parserMode = 'semantic'
    peers.cloud.reply(
      answer('[{"title":"Ingredients","raw_content":"eggs"},{"title":"Procedure","raw_content":"mix"}]'),
    )
    const atoms = await ingestText('<h1>Carbonara</h1>\n<p>Eggs &amp; cheese</p>', 's1', 'Extracted page', true)
    expect(shape(atoms)).toEqual([
      ['Carbonara Eggs & cheese', 0, null],
      ['Ingredients', 1, 0],
      ['Procedure', 1, 0],
    ])
    expect(atoms[0]!.raw_content).toBe('Carbonara Eggs & cheese')
    expect(peers.cloud.requests[0]!.body).toMatchObject({
      system: semanticFirstLevelPrompt,
      messages: [{ role: 'user', content: 'Carbonara Eggs & cheese' }],
    })
  })

  it('mode "semantic" without a key leaves the root alone and logs the key message', async () => {
    const error = silenceConsole('error')
    const settings = useSettingsStore()
    settings.parserMode = 'semantic'
    settings.anthropicKey = ''
    const atoms = await ingestText('<p>short</p>', 's1', 'Extracted page', true)
    expect(atoms).toHaveLength(1)
    expect(atoms[0]).toMatchObject({ title: 'Extracted page', unstructured: true })
    expect(error).toHaveBeenCalledWith(
      '[atom-parser] extractFirstLevelFallback failed —',
      'No Anthropic API key configured. Add it in Settings.',
    )
    expect(peers.cloud.requests).toHaveLength(0)
    error.mockRestore()
  })

  it('without noise filters locally, and with accurate noise also by the model', async () => {
    const settings = useSettingsStore()
    settings.parserMode = 'ai'
    const text = 'Sure!\n\n\n\n## Plan\nDo it. Let me know if you have any questions.'
    const local = await ingestText(text, 's1', 'q', false)
    expect(local[0]!.raw_content).toBe('## Plan\nDo it.')
    expect(peers.cloud.requests).toHaveLength(0)

    settings.accurateNoise = true
    peers.cloud.reply(answer('## Plan\nDo.'))
    const accurate = await ingestText(text, 's1', 'q', false)
    expect(accurate[0]!.raw_content).toBe('## Plan\nDo.')
    expect(peers.cloud.requests[0]!.body).toMatchObject({ messages: [{ role: 'user', content: '## Plan\nDo it.' }] })
    expect(useUsageStore().sessionParserInput).toBeGreaterThan(0)

    const warn = silenceConsole('warn')
    peers.cloud.reply(vendorError(400, 'overloaded'))
    const failed = await ingestText(text, 's1', 'q', false)
    expect(failed[0]!.raw_content).toBe('## Plan\nDo it.')
    warn.mockRestore()
  })

  it('with noise included passes the text unchanged', async () => {
    useSettingsStore().parserMode = 'ai'
    const text = 'Sure!\n\n\n\nBody line here\n\nI hope this was helpful!'
    const atoms = await ingestText(text, 's1', 'q', true)
    expect(atoms[0]!.raw_content).toBe(text)
  })

  it('an all-noise answer gives an empty unstructured root', async () => {
    useSettingsStore().parserMode = 'ai'
    const atoms = await ingestText('Sure!\n\nI hope this was helpful!', 's1', 'the question', false)
    expect(atoms).toHaveLength(1)
    expect(atoms[0]).toMatchObject({ title: 'the question', raw_content: '', unstructured: true })
  })

  it('reads the mode once, at its start', async () => {
    const settings = useSettingsStore()
    settings.parserMode = 'semantic'
    settings.accurateNoise = true
    peers.cloud.reply((request) => {
      settings.parserMode = 'manual'
      return answer((request.body as { messages: { content: string }[] }).messages[0]!.content)
    }, answer('[{"title":"Only","raw_content":"x"}]'))
    const atoms = await ingestText('Some long enough text', 's1', 'q', false)
    expect(atoms.map((a) => a.title)).toEqual(['Some long enough text', 'Only'])
  })
})

describe('hostile text', () => {
  const mib = 2 * 1024 * 1024
  const texts: [string, string][] = [
    ['one 2 MiB line', 'word '.repeat(mib / 5)],
    ['unclosed tags', '<p>' + '<'.repeat(mib)],
    ['white space after a heading mark', '## ' + ' \n'.repeat(mib / 2) + 'x'],
    ['unclosed headings', '<h1>' + '<h2 a'.repeat(mib / 5)],
    ['bullet labels without a closing mark', '- *' + 'a'.repeat(mib)],
  ]
  it.each(
    texts.flatMap(([name, text]) =>
      (['ai', 'syntactic', 'manual'] as const).map((mode) => [name, mode, text] as const),
    ),
  )(
    '%s in mode "%s" ingests and expands in bounded time',
    async (_, mode, text) => {
      const settings = useSettingsStore()
      settings.parserMode = mode
      settings.syntacticDeep = true
      const started = performance.now()
      const atoms = await ingestText(text, 's1', 'fallback', false)
      expect(atoms.length).toBeGreaterThan(0)
      const { expandMarkdown, expandHtml } = await import('./expanders')
      expandMarkdown(atoms[0]!, 's1')
      expandHtml(atoms[0]!, 's1')
      // The test DOM's HTML parser is written in JavaScript and takes seconds for a
      // mebibyte; the bound catches run-away backtracking, which takes minutes.
      expect(performance.now() - started).toBeLessThan(30000)
    },
    60000,
  )
})
