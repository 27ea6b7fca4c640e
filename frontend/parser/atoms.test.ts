import { describe, expect, it } from 'vitest'
import { buildAtomsFromItems, buildAtomsFromJson, buildRootAtom, cutTitle } from './atoms'

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

describe('buildRootAtom', () => {
  it('builds a root of depth 0 with a fresh id and no position', () => {
    const before = Date.now()
    const root = buildRootAtom('T', 'raw', 's1', '')
    expect(root).toMatchObject({
      title: 'T',
      body: '',
      raw_content: 'raw',
      parent_id: null,
      session_id: 's1',
      depth: 0,
      noise: false,
      children_parsed: false,
    })
    expect(root.id).toMatch(uuid)
    expect(root.timestamp).toBeGreaterThanOrEqual(before)
    expect(root).not.toHaveProperty('x')
    expect(root).not.toHaveProperty('color')
  })
})

describe('buildAtomsFromItems', () => {
  it('nests items by parent index with depths from the base', () => {
    const atoms = buildAtomsFromItems(
      [
        { title: 'A', raw_content: 'a' },
        { title: 'B', raw_content: 'b', parent_index: 0 },
        { title: 'C', raw_content: 'c', parent_index: 1 },
        { title: 'D', raw_content: 'd', parent_index: null },
      ],
      's1',
      'parent',
    )
    expect(atoms.map((a) => [a.title, a.depth, a.children_parsed, a.body, a.raw_content])).toEqual([
      ['A', 1, true, '', 'a'],
      ['B', 2, true, '', 'b'],
      ['C', 3, false, '', 'c'],
      ['D', 1, false, '', 'd'],
    ])
    expect(atoms.map((a) => a.parent_id)).toEqual(['parent', atoms[0]!.id, atoms[1]!.id, 'parent'])
    expect(new Set(atoms.map((a) => a.id)).size).toBe(4)
  })

  it('starts at the given base depth', () => {
    expect(buildAtomsFromItems([{ title: 'A', raw_content: '' }], 's', 'p', 4)[0]!.depth).toBe(4)
  })
})

describe('buildAtomsFromJson', () => {
  const titlesParentsDepths = (items: unknown[], depth = 2) => {
    const atoms = buildAtomsFromJson(items, 's1', depth, 'P')
    const index = new Map(atoms.map((a, i) => [a.id, i]))
    return atoms.map((a) => [a.title, a.parent_id === 'P' ? 'P' : index.get(a.parent_id ?? ''), a.depth])
  }

  it.each([
    [
      'null, valid, out of range and self parents',
      [
        { title: 'A', body: 'a', parent_id: null, noise: false },
        { title: 'B', body: 'b', parent_id: 0, noise: false },
        { title: 'C', body: 'c', parent_id: 7, noise: false },
        { title: 'D', body: 'd', parent_id: 3, noise: false },
      ],
      [
        ['A', 'P', 2],
        ['B', 0, 3],
        ['C', 'P', 2],
        ['D', 'P', 2],
      ],
    ],
    [
      'indexes written as text, fractions and negatives',
      [
        { title: 'A' },
        { title: 'B', parent_id: '0' },
        { title: 'C', parent_id: 0.5 },
        { title: 'D', parent_id: -1 },
        { title: 'E', parent_id: '1' },
      ],
      [
        ['A', 'P', 2],
        ['B', 0, 3],
        ['C', 'P', 2],
        ['D', 'P', 2],
        ['E', 1, 4],
      ],
    ],
    [
      'a loop of two and an item hanging on it',
      [
        { title: 'A', parent_id: 1 },
        { title: 'B', parent_id: 0 },
        { title: 'C', parent_id: 1 },
      ],
      [
        ['A', 'P', 2],
        ['B', 'P', 2],
        ['C', 1, 3],
      ],
    ],
    [
      'a child listed before its parent',
      [
        { title: 'A', parent_id: 1 },
        { title: 'B', parent_id: 2 },
        { title: 'C', parent_id: null },
      ],
      [
        ['A', 1, 4],
        ['B', 2, 3],
        ['C', 'P', 2],
      ],
    ],
  ])('%s', (_, items, expected) => {
    expect(titlesParentsDepths(items)).toEqual(expected)
  })

  it('copies title, body and noise and leaves missing ones empty', () => {
    const atoms = buildAtomsFromJson([{ title: 'T', body: 'B', noise: true }, {}], 's1', 1, 'P')
    expect(atoms.map((a) => [a.title, a.body, a.raw_content, a.noise, a.children_parsed])).toEqual([
      ['T', 'B', 'B', true, false],
      ['', '', '', false, false],
    ])
  })

  // What a model may answer instead of text: every field arrives as text, and
  // what is not an object is no item.
  it.each([
    ['a number body', [{ title: 'T', body: 5 }], [['T', '5', '5', false, 'P']]],
    ['an object title', [{ title: { a: 1 }, body: 'b' }], [['{"a":1}', 'b', 'b', false, 'P']]],
    ['a list title and a true body', [{ title: ['x', 2], body: true }], [['["x",2]', 'true', 'true', false, 'P']]],
    ['null fields', [{ title: null, body: null, noise: null }], [['', '', '', false, 'P']]],
    ['noise given as a word', [{ title: 'T', body: 'b', noise: 'yes' }], [['T', 'b', 'b', false, 'P']]],
    [
      'items that are not objects, and a parent index that names one',
      [null, 3, 'text', ['a'], { title: 'A', body: 'a' }, { title: 'B', body: 'b', parent_id: 0 }],
      [
        ['A', 'a', 'a', false, 'P'],
        ['B', 'b', 'b', false, 'P'],
      ],
    ],
  ])('takes %s as text', (_, items, expected) => {
    const atoms = buildAtomsFromJson(items, 's1', 1, 'P')
    expect(atoms.map((a) => [a.title, a.body, a.raw_content, a.noise, a.parent_id])).toEqual(expected)
    expect(atoms.every((a) => a.depth === 1)).toBe(true)
  })

  it('handles a long chain and a long loop without deep recursion', () => {
    const n = 50000
    const chain = Array.from({ length: n }, (_, i) => ({ title: `${i}`, parent_id: i === 0 ? null : i - 1 }))
    const atoms = buildAtomsFromJson(chain, 's', 1, 'P')
    expect(atoms[n - 1]!.depth).toBe(n)
    const loop = Array.from({ length: n }, (_, i) => ({ title: `${i}`, parent_id: (i + 1) % n }))
    expect(buildAtomsFromJson(loop, 's', 1, 'P').every((a) => a.parent_id === 'P' && a.depth === 1)).toBe(true)
  }, 30000)
})

describe('cutTitle', () => {
  it.each([
    ['short', 'short'],
    ['x'.repeat(61), 'x'.repeat(60)],
    ['😀'.repeat(61), '😀'.repeat(30)],
    ['x'.repeat(59) + '😀', 'x'.repeat(59)],
  ])('%j', (text, cut) => {
    expect(cutTitle(text)).toBe(cut)
  })
})
