import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { loadAtoms, loadSkiaLinks, saveAtoms, saveSession } from '../../data/db'
import type { Atom, ParserMode } from '../../data/types'
import { useTestDatabase } from '../../testing/database'
import { makeAtom, makeSession } from '../../testing/records'
import { useAtomsStore } from '../../stores/atoms'
import { useClipboardStore } from '../../stores/clipboard'
import { useHistoryStore } from '../../stores/history'
import { useSessionsStore } from '../../stores/sessions'
import { useSettingsStore } from '../../stores/settings'
import { useSkiaStore } from '../../stores/skia'
import AtomCard from './AtomCard.vue'

const sqlite = useTestDatabase()
const mounted: VueWrapper[] = []

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  document.body.replaceChildren()
  vi.restoreAllMocks()
})

const at = (id: string, parent: string | null, more: Partial<Atom> = {}) =>
  makeAtom({ id, parent_id: parent, session_id: 's1', title: `Title ${id}`, x: 100, y: 100, ...more })

/** The session s1 stored and active, its atoms stored and in the store, one snapshot, as after opening it. */
async function start(atoms: Atom[], session: Partial<Parameters<typeof makeSession>[0]> = {}) {
  const s = makeSession({ id: 's1', ...session })
  await saveSession(s)
  await saveAtoms(atoms)
  const sessions = useSessionsStore()
  sessions.addExistingSession(s)
  const store = useAtomsStore()
  store.addAtoms(atoms.map((a) => ({ ...a })))
  store.pushSnapshot()
  return store
}

function card(id: string, props: { depth?: number; hasChildren?: boolean } = {}) {
  const atom = useAtomsStore().atoms.find((a) => a.id === id)!
  const wrapper = mount(AtomCard, {
    props: { atom, depth: props.depth ?? 0, hasChildren: props.hasChildren ?? false },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  return wrapper
}

const buttonByLabel = (w: VueWrapper, label: string) => {
  const found = w.findAll('button').find((b) => b.find('.btn-label').exists() && b.find('.btn-label').text() === label)
  if (!found) throw new Error(`no button labelled ${label}`)
  return found
}
const rows = async () => new Map((await loadAtoms('s1')).map((a) => [a.id, a]))

describe('the card header and preview', () => {
  it.each([
    ['a'.repeat(60), 'a'.repeat(60)],
    ['a'.repeat(61), `${'a'.repeat(60)}…`],
    ['', ''],
  ])('a title of %#: shown as the cut text with the whole title as tooltip', async (title, shown) => {
    await start([at('A', null, { title })])
    const title$ = card('A').find('.atom-card__title')
    expect(title$.text()).toBe(shown)
    expect(title$.attributes('title')).toBe(title)
  })

  it.each([
    ['a body that differs from the title', 'Title A', 'Some body', true, true],
    ['a body equal to the trimmed title', 'Same', '  Same \n', true, false],
    ['a blank body', 'T', '   ', true, false],
    ['the preview setting off', 'T', 'Some body', false, false],
  ])('%s: preview %s → %s', async (_name, title, body, setting, shown) => {
    await start([at('A', null, { title, body })])
    useSettingsStore().previewDescription = setting
    const w = card('A')
    expect(w.find('.atom-card__body-preview').exists()).toBe(shown)
    if (shown) {
      expect(w.find('.atom-card__body-preview').text()).toBe(body)
      // The preview is not shown while the popup is.
      await w.trigger('click')
      expect(w.find('.atom-card__body-preview').exists()).toBe(false)
    }
  })

  const words = 'Words of a long page body. '.repeat(200)
  const spaced = `${' '.repeat(1700)}${words}`
  // The test page lays nothing out, so only a preview known to overflow by its cut shows the hint.
  it.each([
    ['a long body: its beginning, which fills the two lines many times over', words, words.slice(0, 2000), true],
    ['a long body whose beginning is mostly blank: whole', spaced, spaced, false],
    ['a body of 2000 units: whole', words.slice(0, 2000), words.slice(0, 2000), false],
    [
      'a cut that would split a character pair: one unit fewer',
      `${'x'.repeat(1999)}😀${words}`,
      'x'.repeat(1999),
      true,
    ],
  ])('the preview of %s', async (_name, body, shown, hinted) => {
    await start([at('A', null, { title: 'T', body })])
    const w = card('A')
    // Compared raw: the text() of the wrapper trims.
    expect(w.find('.atom-card__body-preview').element.textContent).toBe(shown)
    expect(w.find('.atom-card__hint').exists()).toBe(hinted)
  })

  it.each<[string, Partial<Atom>, boolean, boolean]>([
    ['raw content, not parsed, no children', { raw_content: 'raw' }, false, true],
    ['children in the canvas set', { raw_content: 'raw' }, true, false],
    ['already expanded', { raw_content: 'raw', children_parsed: true }, false, false],
    ['unstructured', { raw_content: 'raw', unstructured: true }, false, false],
    ['no raw content', { raw_content: '' }, false, false],
  ])('"+" with %s: %s', async (_name, fields, hasChildren, shown) => {
    await start([at('A', null, fields)])
    const w = card('A', { hasChildren })
    expect(w.find('.atom-card__explore').exists()).toBe(shown)
    expect(w.find('.atom-card__layout-controls').exists()).toBe(hasChildren)
  })

  it.each<[ParserMode, 'expandAtomMarkdown' | 'expandAtomHtml' | 'deepParseAtom']>([
    ['ai', 'expandAtomMarkdown'],
    ['syntactic', 'expandAtomHtml'],
    ['manual', 'deepParseAtom'],
    ['semantic', 'deepParseAtom'],
  ])('"+" in mode %s runs %s, closes the popup and shows "…" while parsing', async (mode, action) => {
    const store = await start([at('A', null, { raw_content: 'raw' })])
    useSettingsStore().parserMode = mode
    let finish = () => {}
    const spy = vi.spyOn(store, action).mockImplementation(async (id: string) => {
      store.deepParsingIds = new Set([id])
      await new Promise<void>((resolve) => (finish = resolve))
      store.deepParsingIds = new Set()
    })
    const w = card('A')
    store.setExpanded('A')
    await w.find('.atom-card__explore').trigger('click')
    expect(spy).toHaveBeenCalledWith('A')
    expect(store.expandedAtomId).toBeNull()
    const button = w.find('.atom-card__explore')
    expect(button.text()).toBe('…')
    expect(button.attributes('aria-label')).toBe('Expanding…')
    expect(button.attributes('disabled')).toBeDefined()
    expect(w.classes()).toContain('atom-card--parsing')
    expect(w.find('.atom-card__parsing-bar').exists()).toBe(true)
    finish()
    await flushPromises()
    expect(w.find('.atom-card__explore').text()).toBe('+')
  })

  it('the collapse button and layout toggle flip the store marks and name what they do', async () => {
    const store = await start([at('P', null), at('C', 'P', { x: 100, y: 230 })])
    const w = card('P', { hasChildren: true })
    const collapse = () => w.find('.atom-card__collapse')
    const layout = () => w.find('.atom-card__layout-toggle')
    expect(collapse().attributes('aria-label')).toBe('Collapse')
    expect(layout().attributes('aria-label')).toBe('Cluster layout')
    expect(layout().text()).toBe('│')
    await collapse().trigger('click')
    expect(store.collapsedAtomIds.has('P')).toBe(true)
    expect(collapse().attributes('aria-label')).toBe('Expand')
    await layout().trigger('click')
    expect(store.clusterAtomIds.has('P')).toBe(true)
    expect(layout().attributes('aria-label')).toBe('Column layout')
    expect(layout().find('svg').exists()).toBe(true)
    // Header buttons do not select the card.
    expect(store.activeAtomId).toBeNull()
  })

  it('root classes follow the atom and the stores', async () => {
    const store = await start([at('A', null, { color: '#7a1a1a', relevant: true, unstructured: true })])
    const w = card('A', { depth: 5 })
    expect(w.classes()).toEqual(
      expect.arrayContaining([
        'atom-card--depth-2',
        'atom-card--relevant',
        'atom-card--unstructured',
        'atom-card--colored',
      ]),
    )
    expect(w.attributes('style')).toContain('--atom-color: #7a1a1a')
    expect(w.find('.atom-card__unstructured-badge').attributes('title')).toBe('Structure not detected')
    store.setHead('A')
    useClipboardStore().startDrop(0)
    useSkiaStore().setLinkSource('A')
    await flushPromises()
    expect(w.classes()).toEqual(
      expect.arrayContaining([
        'atom-card--head',
        'atom-card--active',
        'atom-card--droptarget',
        'atom-card--link-source',
      ]),
    )
    expect(w.find('.atom-card__head-badge').text()).toBe('◆')
  })
})

describe('clicks on the card', () => {
  it('selects and opens; a click on the open card leaves it open; another card closes it', async () => {
    const store = await start([at('A', null), at('B', null)])
    const a = card('A')
    const b = card('B')
    await a.trigger('click')
    expect(store.activeAtomId).toBe('A')
    expect(a.find('.atom-card__popup').exists()).toBe(true)
    await a.trigger('click')
    expect(a.find('.atom-card__popup').exists()).toBe(true)
    // Clicks inside the popup stay there.
    await a.find('.atom-card__popup').trigger('click')
    expect(store.expandedAtomId).toBe('A')
    await b.trigger('click')
    expect(a.find('.atom-card__popup').exists()).toBe(false)
    expect(store.expandedAtomId).toBe('B')
  })

  it('with a drop pending, pastes under the clicked card, saves, records history and ends the drop', async () => {
    const store = await start([
      at('S', null, { x: 0, y: 0 }),
      at('S1', 'S', { x: 50, y: 20 }),
      at('T', null, { x: 900 }),
    ])
    const clipboard = useClipboardStore()
    clipboard.copy('S')
    clipboard.startDrop(0)
    const steps = useHistoryStore()._stack.length
    const w = card('T')
    await w.trigger('click')
    await flushPromises()
    expect(clipboard.pendingDropIndex).toBeNull()
    expect(w.find('.atom-card__popup').exists()).toBe(false)
    const pasted = store.atoms.filter((a) => a.title === 'Title S' && a.parent_id === 'T')
    expect(pasted).toHaveLength(1)
    const stored = await rows()
    expect(stored.get(pasted[0]!.id)).toMatchObject({ parent_id: 'T', x: 900, y: 230, depth: 1 })
    expect([...stored.values()].filter((a) => a.title === 'Title S1')).toHaveLength(2)
    expect(useHistoryStore()._stack.length).toBe(steps + 1)
  })

  it('a paste whose save fails keeps the atoms, is logged, skips the history step and ends the drop', async () => {
    const store = await start([at('S', null), at('T', null)])
    const clipboard = useClipboardStore()
    clipboard.copy('S')
    clipboard.startDrop(0)
    const steps = useHistoryStore()._stack.length
    sqlite().failStatements('INSERT OR REPLACE INTO atoms', 'disk full')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await card('T').trigger('click')
    await flushPromises()
    expect(error).toHaveBeenCalledWith('[lumeq:db] saveAtoms paste', 'disk full')
    expect(store.atoms.filter((a) => a.parent_id === 'T')).toHaveLength(1)
    expect(useHistoryStore()._stack.length).toBe(steps)
    expect(clipboard.pendingDropIndex).toBeNull()
  })

  it('without an active session a pending drop stays pending and nothing is pasted', async () => {
    const store = await start([at('S', null), at('T', null)])
    useSessionsStore().activeSessionId = null
    const clipboard = useClipboardStore()
    clipboard.copy('S')
    clipboard.startDrop(0)
    await card('T').trigger('click')
    expect(clipboard.pendingDropIndex).toBe(0)
    expect(store.atoms).toHaveLength(2)
  })

  it('in Skia mode: first click sets the source, a click on another atom links them, a click on the source clears it; no popup', async () => {
    const store = await start([at('A', null), at('B', null)])
    store.skiaActive = true
    const skia = useSkiaStore()
    const a = card('A')
    const b = card('B')
    await a.trigger('click')
    expect(skia.linkSourceId).toBe('A')
    await a.trigger('click')
    expect(skia.linkSourceId).toBeNull()
    await a.trigger('click')
    await b.trigger('click')
    await flushPromises()
    expect(skia.linkSourceId).toBeNull()
    expect((await loadSkiaLinks('s1')).map((l) => [l.from_id, l.to_id])).toEqual([['A', 'B']])
    expect(store.expandedAtomId).toBeNull()
    expect(store.activeAtomId).toBeNull()
  })

  it('a failed link creation is logged and the source is cleared anyway', async () => {
    const store = await start([at('A', null), at('B', null)])
    store.skiaActive = true
    sqlite().failStatements('INSERT OR REPLACE INTO skia_links', 'locked')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    useSkiaStore().setLinkSource('A')
    await card('B').trigger('click')
    await flushPromises()
    expect(error).toHaveBeenCalledWith('[lumeq:skia] createLink', 'locked')
    expect(useSkiaStore().linkSourceId).toBeNull()
  })
})

async function openCard(id: string, props: { depth?: number; hasChildren?: boolean } = {}) {
  const w = card(id, props)
  await w.trigger('click')
  return w
}

describe('the popup actions', () => {
  it('shows the main view in order with its texts, the body and "-empty-" for no body', async () => {
    await start([at('A', null, { body: 'line one\nline two' }), at('B', null, { body: '' })])
    const w = await openCard('A')
    const labels = (sel: string) => w.findAll(`${sel} .btn-label`).map((l) => l.text())
    expect(labels('.atom-card__popup-actions:not(.atom-card__popup-actions--secondary)')).toEqual([
      'Set head',
      'Relevant',
      'DeepSearch',
      'Colors',
    ])
    expect(labels('.atom-card__popup-actions--secondary')).toEqual(['Edit', 'Insert', 'Copy', 'Delete'])
    expect(w.findAll('.btn-label').every((l) => /^ \S/.test(l.element.textContent!))).toBe(true)
    expect(w.find('.atom-card__body').element.textContent).toBe('line one\nline two')
    expect(w.find('.atom-card__popup-close').text()).toBe('×')
    const b = await openCard('B')
    expect(b.find('.atom-card__body').text()).toBe('-empty-')
  })

  it('hides the labels in icons-only mode', async () => {
    await start([at('A', null)])
    useSettingsStore().showButtonLabels = false
    const w = await openCard('A')
    expect(w.find('.atom-card__popup').classes()).toContain('atom-card__popup--icons-only')
  })

  it('head: "Set head" makes it the head and closes; "Head" clears it and stays open', async () => {
    const store = await start([at('A', null)])
    const w = await openCard('A')
    await buttonByLabel(w, 'Set head').trigger('click')
    expect(store.headAtomId).toBe('A')
    expect(store.expandedAtomId).toBeNull()
    await w.trigger('click')
    const head = buttonByLabel(w, 'Head')
    expect(head.classes()).toContain('atom-card__action-btn--head')
    expect(head.find('.btn-icon').text()).toBe('◆')
    await head.trigger('click')
    expect(store.headAtomId).toBeNull()
    expect(store.expandedAtomId).toBe('A')
  })

  it('relevant toggles the mark and closes; copy puts the subtree on the clipboard and closes', async () => {
    const store = await start([at('A', null), at('A1', 'A')])
    const w = await openCard('A', { hasChildren: true })
    await buttonByLabel(w, 'Relevant').trigger('click')
    expect(store.atoms.find((a) => a.id === 'A')!.relevant).toBe(true)
    expect(store.expandedAtomId).toBeNull()
    await w.trigger('click')
    expect(buttonByLabel(w, 'Relevant').find('.btn-icon').text()).toBe('●')
    await buttonByLabel(w, 'Copy').trigger('click')
    expect(useClipboardStore().entries.map((e) => e.atoms.map((a) => a.title))).toEqual([['Title A', 'Title A1']])
    expect(store.expandedAtomId).toBeNull()
  })

  it.each<[ParserMode, 'exploreSyntactic' | 'exploreSemantic']>([
    ['syntactic', 'exploreSyntactic'],
    ['ai', 'exploreSemantic'],
    ['manual', 'exploreSemantic'],
  ])('DeepSearch in mode %s runs %s and closes the popup', async (mode, action) => {
    const store = await start([at('A', null)])
    useSettingsStore().parserMode = mode
    const spy = vi.spyOn(store, action).mockResolvedValue()
    const w = await openCard('A')
    await buttonByLabel(w, 'DeepSearch').trigger('click')
    expect(spy).toHaveBeenCalledWith('A')
    expect(store.expandedAtomId).toBeNull()
  })

  it('DeepSearch reads "Searching…" and is disabled while the atom parses', async () => {
    const store = await start([at('A', null)])
    const w = await openCard('A')
    store.deepParsingIds = new Set(['A'])
    await flushPromises()
    expect(buttonByLabel(w, 'Searching…').attributes('disabled')).toBeDefined()
  })

  it('the palette: a swatch colours, saves, records history and closes; clear and active marks', async () => {
    const store = await start([at('A', null)])
    const w = await openCard('A')
    await buttonByLabel(w, 'Colors').trigger('click')
    const palette = w.find('.atom-card__color-palette')
    const swatches = palette.findAll('.atom-card__swatch')
    expect(swatches.map((s) => s.attributes('title'))).toEqual([
      'Clear',
      'Dark red',
      'Dark blue',
      'Terracotta',
      'Green',
      'Ochre',
      'Azure',
      'Clear color from all children',
    ])
    expect(swatches[0]!.classes()).toContain('atom-card__swatch--active')
    expect(buttonByLabel(w, 'Colors').classes()).toContain('atom-card__action-btn--colors-active')
    const steps = useHistoryStore()._stack.length
    await swatches[3]!.trigger('click')
    await flushPromises()
    expect(store.atoms[0]!.color).toBe('#b85c38')
    expect((await rows()).get('A')!.color).toBe('#b85c38')
    expect(useHistoryStore()._stack.length).toBe(steps + 1)
    expect(w.find('.atom-card__color-palette').exists()).toBe(false)
    await buttonByLabel(w, 'Colors').trigger('click')
    const again = w.findAll('.atom-card__swatch')
    expect(again.filter((s) => s.classes('atom-card__swatch--active')).map((s) => s.attributes('title'))).toEqual([
      'Terracotta',
    ])
    expect(again[7]!.attributes('title')).toBe('Propagate color to all children (fading)')
    await again[0]!.trigger('click')
    await flushPromises()
    expect(store.atoms[0]!.color).toBeUndefined()
    expect((await rows()).get('A')!.color ?? null).toBeNull()
  })

  it('propagation fades "#2b7fd4" down eight levels, noise and collapsed atoms included, and keeps the palette open', async () => {
    const chain = [at('L0', null, { color: '#2b7fd4' })]
    for (let i = 1; i <= 8; i += 1) chain.push(at(`L${i}`, `L${i - 1}`, { noise: i === 2 }))
    chain.push(at('X', null, { color: '#000000' }))
    const store = await start(chain)
    store.toggleCollapse('L3')
    const w = await openCard('L0', { hasChildren: true })
    await buttonByLabel(w, 'Colors').trigger('click')
    const steps = useHistoryStore()._stack.length
    await w.find('.atom-card__swatch--propagate').trigger('click')
    await flushPromises()
    const alphas = ['0.72', '0.52', '0.37', '0.27', '0.19', '0.14', '0.12', '0.12']
    const colorOf = (id: string) => store.atoms.find((a) => a.id === id)!.color
    expect(alphas.map((_, i) => colorOf(`L${i + 1}`))).toEqual(alphas.map((a) => `rgba(43,127,212,${a})`))
    expect(colorOf('X')).toBe('#000000')
    expect((await rows()).get('L7')!.color).toBe('rgba(43,127,212,0.12)')
    expect(useHistoryStore()._stack.length).toBe(steps + 1)
    expect(w.find('.atom-card__color-palette').exists()).toBe(true)
  })

  it('propagation from an uncoloured atom clears every descendant', async () => {
    const store = await start([
      at('P', null),
      at('C', 'P', { color: '#7a1a1a' }),
      at('G', 'C', { color: 'rgba(1,2,3,0.5)' }),
    ])
    const w = await openCard('P', { hasChildren: true })
    await buttonByLabel(w, 'Colors').trigger('click')
    await w.find('.atom-card__swatch--propagate').trigger('click')
    await flushPromises()
    expect(store.atoms.map((a) => a.color ?? null)).toEqual([null, null, null])
    expect([...(await rows()).values()].map((a) => a.color ?? null)).toEqual([null, null, null])
  })

  it('delete without shown children removes the atom and its hidden noise children at once', async () => {
    const store = await start([
      at('A', null),
      at('N1', 'A', { noise: true }),
      at('N2', 'N1', { noise: true }),
      at('B', null),
    ])
    const w = await openCard('A', { hasChildren: false })
    await buttonByLabel(w, 'Delete').trigger('click')
    await flushPromises()
    expect(store.atoms.map((a) => a.id)).toEqual(['B'])
    expect([...(await rows()).keys()]).toEqual(['B'])
  })

  it('delete with children asks first: the title in bold, Keep chain, Delete all, Cancel', async () => {
    const store = await start([at('A', null, { title: 'Whole title' }), at('C', 'A'), at('G', 'C')])
    const w = await openCard('A', { hasChildren: true })
    await buttonByLabel(w, 'Delete').trigger('click')
    const text = w.find('.atom-card__popup-text')
    expect(text.text()).toBe('Delete Whole title?')
    expect(text.find('strong').text()).toBe('Whole title')
    expect(buttonByLabel(w, 'Keep chain').attributes('title')).toBe('Delete this atom only — children are re-parented')
    expect(buttonByLabel(w, 'Delete all').attributes('title')).toBe('Delete this atom and all its descendants')
    await buttonByLabel(w, 'Cancel').trigger('click')
    expect(w.find('.atom-card__popup-text').exists()).toBe(false)
    await buttonByLabel(w, 'Delete').trigger('click')
    await buttonByLabel(w, 'Keep chain').trigger('click')
    await flushPromises()
    expect(store.atoms.map((a) => [a.id, a.parent_id])).toEqual([
      ['C', null],
      ['G', 'C'],
    ])
    expect((await rows()).get('C')!.parent_id).toBeNull()
  })

  it('"Delete all" removes the atom and every descendant from memory and database', async () => {
    const store = await start([at('A', null), at('C', 'A'), at('G', 'C'), at('B', null)])
    const w = await openCard('A', { hasChildren: true })
    await buttonByLabel(w, 'Delete').trigger('click')
    await buttonByLabel(w, 'Delete all').trigger('click')
    await flushPromises()
    expect(store.atoms.map((a) => a.id)).toEqual(['B'])
    expect([...(await rows()).keys()]).toEqual(['B'])
  })

  it('unstructured view: retry stays open and shows "Analyzing…"; keep as-is closes', async () => {
    const store = await start([at('A', null, { unstructured: true, body: 'raw' })])
    let finish = () => {}
    const retry = vi.spyOn(store, 'retryUnstructured').mockImplementation(async (id: string) => {
      store.retryingIds = new Set([id])
      await new Promise<void>((resolve) => (finish = resolve))
      store.retryingIds = new Set()
    })
    const w = await openCard('A')
    expect(w.find('.atom-card__unstructured-badge').exists()).toBe(false)
    expect(w.find('.atom-card__unstructured-text').text()).toBe(
      'No structure detected. Try again with a more capable model, or keep as-is and explore manually.',
    )
    await buttonByLabel(w, 'Try with better model').trigger('click')
    expect(retry).toHaveBeenCalledWith('A')
    expect(store.expandedAtomId).toBe('A')
    expect(buttonByLabel(w, 'Analyzing…').attributes('disabled')).toBeDefined()
    expect(buttonByLabel(w, 'Keep as-is').attributes('disabled')).toBeDefined()
    finish()
    await flushPromises()
    await buttonByLabel(w, 'Keep as-is').trigger('click')
    expect(store.atoms[0]!.unstructured).toBe(false)
    expect(store.expandedAtomId).toBeNull()
  })

  it.each([
    ['Above', false, 'Insert between this atom and its parent'],
    ['Child', false, 'Add a new child branch'],
    ['Intercalate', true, 'Insert between this atom and all its children'],
  ])("insert %s closes the popup, and the new atom's card opens its editor", async (label, hasChildren, tooltip) => {
    const store = await start([at('A', null), at('C', 'A', { y: 230 })])
    const w = await openCard('A', { hasChildren })
    await buttonByLabel(w, 'Insert').trigger('click')
    expect(w.find('.atom-card__popup-text').text()).toBe('Insert a new atom:')
    expect(w.findAll('.btn-label').some((l) => l.text() === 'Intercalate')).toBe(hasChildren)
    expect(buttonByLabel(w, label).attributes('title')).toBe(tooltip)
    await buttonByLabel(w, label).trigger('click')
    await flushPromises()
    const blank = store.atoms.find((a) => a.title === 'New atom')!
    expect(blank).toBeDefined()
    expect(store.expandedAtomId).toBe(blank.id)
    expect(store.insertingAtomId).toBe(blank.id)
    const fresh = card(blank.id)
    await flushPromises()
    expect(store.insertingAtomId).toBeNull()
    expect((fresh.find('.atom-card__edit-title').element as HTMLInputElement).value).toBe('New atom')
    expect(document.activeElement).toBe(fresh.find('.atom-card__edit-title').element)
    // The insert choice was cleared, so reopening the old card shows its main view.
    await w.trigger('click')
    expect(w.find('.atom-card__popup-actions--secondary').exists()).toBe(true)
  })
})

describe('the editors', () => {
  it('Save trims and stores the edit; Enter in the title saves too', async () => {
    const store = await start([at('A', null, { title: 'Old', body: 'old body' })])
    const w = await openCard('A')
    await buttonByLabel(w, 'Edit').trigger('click')
    expect(w.find('.atom-card__popup').classes()).toContain('atom-card__popup--editing')
    const title = w.find('.atom-card__edit-title')
    const body = w.find('.atom-card__edit-body')
    expect((title.element as HTMLInputElement).value).toBe('Old')
    expect(title.attributes('placeholder')).toBe('Title')
    expect(body.attributes('placeholder')).toBe('Body')
    await title.setValue('  New title ')
    await body.setValue('\n new body  ')
    await title.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(w.find('.atom-card__edit-title').exists()).toBe(false)
    expect(store.atoms[0]).toMatchObject({ title: 'New title', body: 'new body' })
    expect((await rows()).get('A')).toMatchObject({ title: 'New title', body: 'new body' })
  })

  it('a blank title keeps the old title and body and closes the editor; Escape cancels', async () => {
    const store = await start([at('A', null, { title: 'Old', body: 'old body' })])
    const w = await openCard('A')
    await buttonByLabel(w, 'Edit').trigger('click')
    await w.find('.atom-card__edit-title').setValue('   ')
    await w.find('.atom-card__edit-body').setValue('changed')
    await buttonByLabel(w, 'Save').trigger('click')
    await flushPromises()
    expect(w.find('.atom-card__edit-title').exists()).toBe(false)
    expect(store.atoms[0]).toMatchObject({ title: 'Old', body: 'old body' })
    expect((await rows()).get('A')).toMatchObject({ title: 'Old', body: 'old body' })

    await buttonByLabel(w, 'Edit').trigger('click')
    await w.find('.atom-card__edit-body').setValue('typed')
    await w.find('.atom-card__edit-body').trigger('keydown', { key: 'Escape' })
    expect(w.find('.atom-card__edit-title').exists()).toBe(false)
    expect(store.atoms[0]!.body).toBe('old body')
  })

  it('closing by a click on another card keeps the typed text; "×" of another view resets the views', async () => {
    await start([at('A', null, { title: 'Old' }), at('B', null)])
    const a = await openCard('A')
    const b = card('B')
    await buttonByLabel(a, 'Edit').trigger('click')
    await a.find('.atom-card__edit-title').setValue('Half typed')
    await b.trigger('click')
    expect(a.find('.atom-card__popup').exists()).toBe(false)
    await a.trigger('click')
    expect((a.find('.atom-card__edit-title').element as HTMLInputElement).value).toBe('Half typed')

    await buttonByLabel(a, 'Cancel').trigger('click')
    await buttonByLabel(a, 'Colors').trigger('click')
    await a.find('.atom-card__popup-close').trigger('click')
    await a.trigger('click')
    expect(a.find('.atom-card__color-palette').exists()).toBe(false)
  })

  it('full screen shares the typed text, the backdrop leaves it, Save there stores', async () => {
    const store = await start([at('A', null, { title: 'Old', body: 'b' })])
    const w = await openCard('A')
    await buttonByLabel(w, 'Edit').trigger('click')
    await w.find('.atom-card__edit-title').setValue('Typed inline')
    await w.find('.atom-card__edit-fs-btn').trigger('click')
    const modal = document.querySelector('.atom-edit-fs-modal') as HTMLElement
    expect(modal.parentElement!.classList.contains('atom-edit-fs-backdrop')).toBe(true)
    expect(modal.closest('.atom-card')).toBeNull()
    const fsTitle = modal.querySelector('.atom-edit-fs-title') as HTMLInputElement
    expect(fsTitle.value).toBe('Typed inline')
    expect(document.activeElement).toBe(fsTitle)
    fsTitle.value = 'Typed full screen'
    fsTitle.dispatchEvent(new Event('input'))
    ;(document.querySelector('.atom-edit-fs-backdrop') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('.atom-edit-fs-modal')).toBeNull()
    expect((w.find('.atom-card__edit-title').element as HTMLInputElement).value).toBe('Typed full screen')

    await w.find('.atom-card__edit-fs-btn').trigger('click')
    expect(document.querySelector('.atom-edit-fs-exit')!.getAttribute('title')).toBe('Exit fullscreen')
    const save = [...document.querySelectorAll('.atom-edit-fs-modal button')].find((b) =>
      b.textContent!.includes('Save'),
    )
    ;(save as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('.atom-edit-fs-modal')).toBeNull()
    expect(w.find('.atom-card__edit-title').exists()).toBe(false)
    expect((await rows()).get('A')!.title).toBe('Typed full screen')
    expect(store.atoms[0]!.title).toBe('Typed full screen')
  })
})

describe('placing the popup', () => {
  function rectOf(left: number, top: number, width: number, height: number): DOMRect {
    return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top } as DOMRect
  }
  const proto = HTMLElement.prototype
  const saved = ['offsetParent', 'offsetWidth', 'clientLeft'].map(
    (k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const,
  )
  afterEach(() => {
    for (const [k, d] of saved) if (d) Object.defineProperty(proto, k, d)
  })

  // The card stands at window x 880 and is 260 px wide in its own pixels, scaled by the zoom.
  it.each([
    ['fits', 1, rectOf(100, 100, 260, 200), {}],
    // 900 + 260 − 1024 + 8 = 144 too far right: 900 − 880 − 144 − the card's 1 px border = −125.
    ['passes the right edge', 1, rectOf(900, 100, 260, 200), { transform: 'none', left: '-125px' }],
    // 900 + 208 − 1024 + 8 = 92 window pixels, (900 − 880 − 92) / 0.8 = −90 field pixels, less the border.
    ['passes the right edge at zoom 0.8', 0.8, rectOf(900, 100, 208, 160), { transform: 'none', left: '-91px' }],
    ['passes the canvas bottom', 1, rectOf(100, 600, 260, 200), { top: 'auto', bottom: 'calc(100% + 6px)' }],
    // A coloured card's 3 px left border: left counts from inside it.
    [
      'passes the right edge of a coloured card',
      1,
      rectOf(900, 100, 260, 200),
      { transform: 'none', left: '-127px' },
      3,
    ],
  ])('a popup that %s', async (_name, zoom, popupRect, expected, border = 1) => {
    await start([at('A', null)])
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(1024)
    const canvas = document.createElement('div')
    canvas.className = 'canvas'
    document.body.append(canvas)
    vi.spyOn(proto, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains('canvas')) return rectOf(0, 0, 1024, 780)
      if (this.classList.contains('atom-card__popup')) return popupRect
      if (this.classList.contains('atom-card')) return rectOf(880, 60, 260 * zoom, 40 * zoom)
      return rectOf(0, 0, 0, 0)
    })
    Object.defineProperty(proto, 'offsetParent', {
      configurable: true,
      get() {
        return this.classList.contains('atom-card__popup') ? this.parentElement : null
      },
    })
    Object.defineProperty(proto, 'offsetWidth', {
      configurable: true,
      get() {
        return this.classList.contains('atom-card') ? 260 : 0
      },
    })
    Object.defineProperty(proto, 'clientLeft', {
      configurable: true,
      get() {
        return this.classList.contains('atom-card') ? border : 0
      },
    })
    const atom = useAtomsStore().atoms[0]!
    const w = mount(AtomCard, { props: { atom, depth: 0, hasChildren: false }, attachTo: canvas })
    mounted.push(w)
    await w.trigger('click')
    await flushPromises()
    const style = (w.find('.atom-card__popup').element as HTMLElement).style
    const read = { transform: style.transform, left: style.left, top: style.top, bottom: style.bottom }
    expect(read).toEqual({ transform: '', left: '', top: '', bottom: '', ...expected })
  })
})

describe('placing the editor', () => {
  it('places the popup again when the wider editor opens in it', async () => {
    await start([at('A', null)])
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(1024)
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const r = (left: number, width: number) => ({
        left,
        right: left + width,
        top: 100,
        bottom: 300,
        width,
        height: 200,
      })
      if (this.classList.contains('atom-card__popup--editing')) return r(710, 360) as DOMRect
      if (this.classList.contains('atom-card__popup')) return r(760, 260) as DOMRect
      return r(0, 0) as DOMRect
    })
    const w = await openCard('A')
    await flushPromises()
    const style = (w.find('.atom-card__popup').element as HTMLElement).style
    expect(style.left).toBe('')
    await buttonByLabel(w, 'Edit').trigger('click')
    await flushPromises()
    // 710 + 360 − 1024 + 8 = 54 to the left, from an offset parent at 0.
    expect([style.transform, style.left]).toEqual(['none', '656px'])
  })
})

describe('media in the popup', () => {
  const page =
    '<meta property="og:image" content="/hero.jpg"><img src="pic.png" alt="A picture"><a href="guide.pdf">Guide</a><a href="#x"></a>'

  it('shows nothing while the media switch is off', async () => {
    await start([at('A', null, { raw_content: page, body: '![](p.png)' })], { url: 'https://example.com/dir/page' })
    useSettingsStore().parserMode = 'syntactic'
    const w = await openCard('A')
    expect(w.find('.atom-card__smedia').exists()).toBe(false)
    expect(w.find('.atom-card__media').exists()).toBe(false)
  })

  it('the page strip in syntactic mode, resolved against the session URL, with icons and tooltips', async () => {
    await start([at('A', null, { raw_content: page })], { url: 'https://example.com/dir/page' })
    const settings = useSettingsStore()
    settings.showMedia = true
    settings.parserMode = 'syntactic'
    const w = await openCard('A')
    const items = w.findAll('.atom-card__smedia-item')
    expect(items.map((i) => [i.classes().at(-1), i.text(), i.attributes('title'), i.attributes('href')])).toEqual([
      ['atom-card__smedia-item--image', '⬜', 'https://example.com/hero.jpg', 'https://example.com/hero.jpg'],
      ['atom-card__smedia-item--image', '⬜', 'A picture', 'https://example.com/dir/pic.png'],
      ['atom-card__smedia-item--doc', '⎗', 'Guide', 'https://example.com/dir/guide.pdf'],
      ['atom-card__smedia-item--link', '↗', 'https://example.com/dir/page#x', 'https://example.com/dir/page#x'],
    ])
    settings.parserMode = 'semantic'
    await flushPromises()
    expect(w.find('.atom-card__smedia').exists()).toBe(false)
  })

  it('the body list: images then links, shown by alt/text or URL; a click opens through the host', async () => {
    await start([at('A', null, { body: 'See ![](p.png) and [site](https://q.example/q.html) ![Logo](l.png)' })])
    useSettingsStore().showMedia = true
    const opened: unknown[] = []
    sqlite().host.on('opener:open_url', ({ url }) => void opened.push(url))
    const w = await openCard('A')
    const items = w.findAll('.atom-card__media-item')
    expect(items.map((i) => [i.classes().at(-1), i.text()])).toEqual([
      ['atom-card__media-item--image', '⬜ p.png'],
      ['atom-card__media-item--image', '⬜ Logo'],
      ['atom-card__media-item--link', '↗ site'],
    ])
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    items[2]!.element.dispatchEvent(click)
    await flushPromises()
    expect(click.defaultPrevented).toBe(true)
    expect(opened).toEqual(['https://q.example/q.html'])
    // The click stayed in the popup.
    expect(useAtomsStore().expandedAtomId).toBe('A')
  })

  it('when the host opener refuses, the URL opens in a new window', async () => {
    await start([at('A', null, { body: '[doc](mailto:someone@example.com)' })])
    useSettingsStore().showMedia = true
    sqlite().host.on('opener:open_url', () => {
      throw 'not allowed'
    })
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const w = await openCard('A')
    await w.find('.atom-card__media-item--link').trigger('click')
    await flushPromises()
    expect(open).toHaveBeenCalledWith('mailto:someone@example.com', '_blank')
  })
})
