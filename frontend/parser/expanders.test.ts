import { describe, expect, it, vi } from 'vitest'
import type { Atom } from '../data/types'
import { useSettingsStore } from '../stores/settings'
import { useUsageStore } from '../stores/usage'
import { anthropicMessage, textBlock, vendorError } from '../testing/peers/ai-peer'
import { useProviderPeers } from '../testing/peers/provider-peers'
import { buildRootAtom } from './atoms'
import {
  buildChainPrompt,
  buildChunkPrompt,
  decomposeChain,
  deepParseWithAi,
  expandHtml,
  expandMarkdown,
  retryFirstLevel,
  structureExtractorPrompt,
} from './expanders'
import { firstLevelPrompt, semanticFirstLevelPrompt } from './ingest'

const peers = useProviderPeers()
const answer = (text: string) => anthropicMessage([textBlock(text)])
const atomOf = (title: string, raw: string, depth = 1): Atom => ({
  ...buildRootAtom(title, raw, 's1', ''),
  depth,
  parent_id: 'up',
})
const titles = (atoms: Atom[]) => atoms.map((a) => a.title)
const systemOf = (i: number) => (peers.cloud.requests[i]!.body as { system: string }).system
const jsonAnswer =
  '[{"title":"Child","body":"child body","parent_id":null,"noise":false},{"title":"Grand","body":"g","parent_id":0,"noise":true}]'

describe('expandMarkdown', () => {
  it.each([
    [
      'the next heading level below its own',
      '## Setup\nintro text\n### Install\nrun it\n### Configure\nedit',
      ['Install', 'Configure'],
      ['### Install\nrun it', '### Configure\nedit'],
    ],
    [
      'a deeper level when the next is missing',
      '## Setup\n#### Step one\na\n#### Step two\nb',
      ['Step one', 'Step two'],
      ['#### Step one\na', '#### Step two\nb'],
    ],
    [
      'level 2 for an atom without own heading',
      'text\n## A\nx\n### not a split\n## B',
      ['A', 'B'],
      ['## A\nx\n### not a split', '## B'],
    ],
    [
      'bullet lines without headings',
      '## Setup\n- **Price**: 12 euros\n- **Price**\n  * plain item\n+ x',
      ['Price', 'Price', 'plain item', 'x'],
      ['12 euros', '**Price**', 'plain item', 'x'],
    ],
    ['six marks count as no own level', '###### deep\ntext', ['deep'], ['###### deep\ntext']],
    ['nothing without headings or bullets', 'plain\n-not a bullet', [], []],
  ])('%s', (_, raw, expectedTitles, raws) => {
    const atom = atomOf('Setup', raw, 2)
    const children = expandMarkdown(atom, 's1')
    expect(titles(children)).toEqual(expectedTitles)
    expect(children.map((c) => c.raw_content)).toEqual(raws)
    for (const child of children) expect(child).toMatchObject({ parent_id: atom.id, depth: 3, session_id: 's1' })
  })

  it('cuts long titles to 60 characters', () => {
    const [child] = expandMarkdown(atomOf('t', `- ${'w'.repeat(80)}`), 's1')
    expect(child!.title).toBe('w'.repeat(60))
    expect(child!.raw_content).toBe('w'.repeat(80))
  })
})

describe('expandHtml', () => {
  it('splits a page section into its heading and blocks', () => {
    const atom = atomOf('B', '<h2>B</h2><p>First paragraph</p><ul><li>Alpha</li><li>Beta item</li></ul>')
    const children = expandHtml(atom, 's1')
    expect(children.map((c) => [c.title, c.depth])).toEqual([
      ['B', 2],
      ['First paragraph', 3],
      ['Alpha', 3],
      ['Beta item', 3],
    ])
    expect(children.slice(1).every((c) => c.parent_id === children[0]!.id)).toBe(true)
    expect(children[0]!.raw_content).toBe(atom.raw_content)
  })

  it('splits markdown by its sections', () => {
    expect(titles(expandHtml(atomOf('t', 'x\n# One\n## Two'), 's1'))).toEqual(['Intro', 'One', 'Two'])
  })

  it.each([
    ['plain text', 'just words', 'just words'],
    ['tags only', '<br><img src="x">', '<br><img src="x">'],
    ['a chat transcript', 'User: a <b>b</b>', 'User: a b'],
  ])('gives one child for %s', (_, raw, body) => {
    const atom = atomOf('Title', raw)
    expect(expandHtml(atom, 's1')).toEqual([
      expect.objectContaining({
        title: 'Title',
        body,
        raw_content: raw,
        parent_id: atom.id,
        depth: 2,
        children_parsed: false,
      }),
    ])
  })
})

describe('deepParseWithAi', () => {
  it('builds the tree from the answer with the structure prompt', async () => {
    useSettingsStore().parserModel = 'pm'
    peers.cloud.reply(answer('```json\n' + jsonAnswer + '\n```'))
    const atom = atomOf('Topic', 'the raw text', 2)
    const children = await deepParseWithAi(atom, 's1')
    expect(children.map((c) => [c.title, c.depth, c.noise, c.raw_content])).toEqual([
      ['Child', 3, false, 'child body'],
      ['Grand', 4, true, 'g'],
    ])
    expect(children[0]!.parent_id).toBe(atom.id)
    expect(peers.cloud.requests[0]!.body).toMatchObject({
      model: 'pm',
      system: structureExtractorPrompt,
      messages: [{ content: 'the raw text' }],
    })
  })

  it('uses the chunk prompt with the context in mode "semantic"', async () => {
    useSettingsStore().parserMode = 'semantic'
    peers.cloud.reply(answer('[]'))
    const context = { parentTitle: 'Parent', parentBody: 'Parent body', ancestorTitles: ['Root', 'Chapter'] }
    await expect(deepParseWithAi(atomOf('Sec', 'x'), 's1', context)).resolves.toEqual([])
    expect(systemOf(0)).toBe(buildChunkPrompt('Sec', context))
  })

  it('asks once more after an unparsable answer and counts both requests', async () => {
    peers.cloud.reply(
      anthropicMessage([textBlock('Here is the structure you wanted.')], { input_tokens: 5, output_tokens: 1 }),
      anthropicMessage([textBlock(jsonAnswer)], { input_tokens: 5, output_tokens: 1 }),
    )
    const children = await deepParseWithAi(atomOf('T', 'raw'), 's1')
    expect(titles(children)).toEqual(['Child', 'Grand'])
    expect(peers.cloud.requests).toHaveLength(2)
    expect(useUsageStore().sessionParserInput).toBe(10)
  })

  it.each([
    ['a failed request, not repeated', () => [vendorError(401, 'bad key')], 1],
    ['two unparsable answers', () => [answer('no'), answer('still no')], 2],
    ['an unparsable answer and a failed request', () => [answer('no'), vendorError(401, 'bad key')], 2],
  ])('falls back to the raw content after %s', async (_, replies, requests) => {
    peers.cloud.reply(...replies())
    const atom = atomOf('T', 'the raw', 1)
    const children = await deepParseWithAi(atom, 's1')
    expect(children).toEqual([
      expect.objectContaining({
        title: 'Raw content',
        body: 'the raw',
        raw_content: 'the raw',
        parent_id: atom.id,
        depth: 2,
        children_parsed: false,
      }),
    ])
    expect(peers.cloud.requests).toHaveLength(requests)
  })

  it('falls back without any request when no key is set', async () => {
    useSettingsStore().anthropicKey = ''
    expect(titles(await deepParseWithAi(atomOf('T', 'r'), 's1'))).toEqual(['Raw content'])
    expect(peers.cloud.requests).toHaveLength(0)
  })

  it('fails on a parsed value that is not a list', async () => {
    peers.cloud.reply(answer('{"title":"x"}'))
    await expect(deepParseWithAi(atomOf('T', 'r'), 's1')).rejects.toThrow()
  })
})

describe('decomposeChain', () => {
  const ancestors = [
    { title: 'Root', text: 'Root' },
    { title: 'Chapter', text: 'Chapter text\nsecond line' },
  ]

  it('numbers the chain and asks to decompose the last node', async () => {
    peers.cloud.reply(answer(jsonAnswer))
    const atom = atomOf('Leaf', '<p>Leaf   body</p>', 2)
    const children = await decomposeChain(atom, ancestors, 's1')
    expect(titles(children)).toEqual(['Child', 'Grand'])
    expect(children.map((c) => c.depth)).toEqual([3, 4])
    const prompt = systemOf(0)
    expect(prompt).toBe(buildChainPrompt(ancestors, { title: 'Leaf', text: 'Leaf body' }))
    expect(prompt).toContain(
      'CHAIN (from root to current node):\n[0] Root\n[1] Chapter: Chapter text\nsecond line\n[2] Leaf: Leaf body\n\nDecompose node [2] into child atoms.',
    )
    expect(peers.cloud.requests[0]!.body).toMatchObject({ messages: [{ content: '<p>Leaf   body</p>' }] })
  })

  it.each([
    ['a failed request', () => [vendorError(401, 'bad key'), answer(jsonAnswer)], ['Child', 'Grand']],
    ['two failures', () => [vendorError(401, 'bad key'), answer('prose')], ['<b></b>']],
  ])('tries once more after %s', async (_, replies, expected) => {
    peers.cloud.reply(...replies())
    const atom = atomOf('<b></b>', '<b></b>')
    const children = await decomposeChain(atom, [], 's1')
    expect(titles(children)).toEqual(expected)
    expect(peers.cloud.requests).toHaveLength(2)
    if (expected.length === 1)
      expect(children[0]).toMatchObject({ body: '<b></b>', raw_content: '<b></b>', parent_id: atom.id })
  })
})

describe('retryFirstLevel', () => {
  it('makes no request in mode "manual"', async () => {
    useSettingsStore().parserMode = 'manual'
    await expect(retryFirstLevel(atomOf('R', 'text', 0), 's1')).resolves.toBeNull()
    expect(peers.cloud.requests).toHaveLength(0)
  })

  it.each([
    ['ai', 'claude', 'claude-sonnet-5', firstLevelPrompt],
    ['semantic', 'claude', 'claude-sonnet-5', semanticFirstLevelPrompt],
    ['syntactic', 'ollama', 'local-model', firstLevelPrompt],
  ] as const)('mode "%s" with %s asks %s', async (mode, provider, model, prompt) => {
    const settings = useSettingsStore()
    Object.assign(settings, { parserMode: mode, parserProvider: provider, parserModel: 'local-model' })
    const peer = provider === 'ollama' ? peers.ollama : peers.cloud
    const body = JSON.stringify([
      { title: 'S1', raw_content: 'one' },
      { title: 'S2', raw_content: 'two' },
    ])
    peer.reply(
      provider === 'ollama'
        ? { body: { choices: [{ index: 0, message: { role: 'assistant', content: body } }] } }
        : answer(body),
    )
    const root = atomOf('R', 'the text', 0)
    const children = await retryFirstLevel(root, 's1')
    expect(children?.map((c) => [c.title, c.depth, c.parent_id])).toEqual([
      ['S1', 1, root.id],
      ['S2', 1, root.id],
    ])
    const request = peer.requests[0]!.body as { model: string; system?: string; messages: { content: string }[] }
    expect(request.model).toBe(model)
    expect(request.system ?? request.messages[0]!.content).toBe(prompt)
  })

  it('gives null when the extraction fails', async () => {
    useSettingsStore().parserMode = 'ai'
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    peers.cloud.reply(answer('[]'))
    await expect(retryFirstLevel(atomOf('R', 'x', 0), 's1')).resolves.toBeNull()
    error.mockRestore()
  })
})

describe('prompts', () => {
  it('the chunk prompt adds the context lines only when they apply', () => {
    const bare = buildChunkPrompt('S')
    expect(bare.split('\n').slice(0, 3)).toEqual([
      'You receive a text chunk belonging to the section titled "S". Decompose it into atomic conceptual units — each atom is one clear, self-contained idea or fact.',
      '',
      'RULES:',
    ])
    const same = buildChunkPrompt('S', { parentTitle: 'P', parentBody: 'P', ancestorTitles: [] })
    expect(same.split('\n').slice(2, 5)).toEqual([
      'CONTEXT (use only to resolve references — do not include in output):',
      'Parent atom title: "P"',
      '',
    ])
    const full = buildChunkPrompt('S', { parentTitle: 'P', parentBody: 'Body', ancestorTitles: ['A', 'B'] })
    expect(full.split('\n').slice(3, 7)).toEqual([
      'Ancestor chain (root → parent): A → B',
      'Parent atom title: "P"',
      'Parent atom body: "Body"',
      '',
    ])
    expect(full.endsWith('Schema: [{"title":"...","body":"...","parent_id":null,"noise":false}]')).toBe(true)
  })

  it('the structure prompt has its nineteen lines', () => {
    const lines = structureExtractorPrompt.split('\n')
    expect(lines).toHaveLength(19)
    expect(lines[3]).toBe('1. "##" heading → parent_id: null')
  })
})
