import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, type ComponentPublicInstance } from 'vue'
import { loadAtoms, loadSessions, saveSession, saveSkiaLink } from '../../data/db'
import type { Atom } from '../../data/types'
import { useClipboardStore } from '../../stores/clipboard'
import { useHistoryStore } from '../../stores/history'
import { useSessionsStore } from '../../stores/sessions'
import { useSkiaStore } from '../../stores/skia'
import { mountCanvas as mountStoredCanvas, storeAtoms, storeSession } from '../../testing/canvas'
import { useTestDatabase } from '../../testing/database'
import { makeAtom, makeSession } from '../../testing/records'
import { crumbText, popoverPlacement } from './geometry'
import { wheelRest } from './useWheelZoom'

useTestDatabase()

let cardClicks: string[] = []
const CardStub = defineComponent({
  props: { atom: { type: Object, required: true }, depth: Number, hasChildren: Boolean },
  setup: (props) => () =>
    h('div', { class: 'card-stub', onClick: () => cardClicks.push((props.atom as Atom).id) }, [
      (props.atom as Atom).title,
      h('button', { class: 'card-stub__btn' }, '+'),
    ]),
})

// Re-renders of each group of lines, by its element.
const lineUpdates = new Map<Element, number>()
const countLineUpdates = {
  updated(this: ComponentPublicInstance) {
    if ((this.$.type as { __name?: string }).__name !== 'BondLines') return
    const el = this.$el as Element
    lineUpdates.set(el, (lineUpdates.get(el) ?? 0) + 1)
  },
}

const S = 's1'
const at = (id: string, parent: string | null, x: number, y: number, more: Partial<Atom> = {}) =>
  makeAtom({ id, parent_id: parent, session_id: S, x, y, ...more })
const frames = () => new Promise((resolve) => setTimeout(resolve, 40))

async function mountCanvas(atoms: Atom[], withSession = true) {
  if (withSession) await storeSession(S)
  const store = await storeAtoms(atoms)
  const wrapper = mountStoredCanvas({ stubs: { AtomCard: CardStub }, mixins: [countLineUpdates] })
  await frames()
  const area = wrapper.find('.canvas').element as HTMLElement
  return { wrapper, store, area, history: useHistoryStore() }
}

/** A pointer event as a held primary button sends it: pressed on down and move, let go on up. */
function pointer(target: Element, type: string, x: number, y: number, more: PointerEventInit = {}) {
  const e = new PointerEvent(type, {
    bubbles: true,
    cancelable: true,
    clientX: x,
    clientY: y,
    pointerId: 1,
    pointerType: 'mouse',
    isPrimary: true,
    button: type === 'pointermove' ? -1 : 0,
    buttons: type === 'pointerdown' || type === 'pointermove' ? 1 : 0,
    ...more,
  })
  target.dispatchEvent(e)
  return e
}

const card = (wrapper: ReturnType<typeof mount>, id: string) =>
  wrapper.find(`[data-id="${id}"] .card-stub`).element as HTMLElement

/** A press on the card at (100, 100), moves through the points, then release and the click that follows. */
async function dragCard(
  wrapper: ReturnType<typeof mount>,
  id: string,
  moves: [number, number][],
  more: PointerEventInit = {},
) {
  const target = card(wrapper, id)
  pointer(target, 'pointerdown', 100, 100, more)
  for (const [x, y] of moves) pointer(target, 'pointermove', x, y, more)
  await nextTick()
  pointer(target, 'pointerup', ...(moves.at(-1) ?? [100, 100]), more)
  target.click()
  await nextTick()
}

beforeEach(() => {
  setActivePinia(createPinia())
  cardClicks = []
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

/** Where a card wrapper is drawn: its place, shifted by a drag's translation. */
function drawnPlace(el: HTMLElement): [string, string] {
  const m = /translate\((-?[\d.]+)px, (-?[\d.]+)px\)/.exec(el.style.transform)
  const [dx, dy] = m ? [Number(m[1]), Number(m[2])] : [0, 0]
  return [`${parseFloat(el.style.left) + dx}px`, `${parseFloat(el.style.top) + dy}px`]
}

describe('dragging a card', () => {
  it('is a click under 5 px: nothing stored, no history step, the card gets the click', async () => {
    const { wrapper, store, history } = await mountCanvas([at('a', null, 60, 60)])
    const steps = history._stack.length
    await dragCard(wrapper, 'a', [[103, 103]])
    expect(store.positions.a).toEqual({ x: 60, y: 60 })
    expect(history._stack.length).toBe(steps)
    expect(cardClicks).toEqual(['a'])
  })

  it('starts at exactly 5 px, stores the drop once, records one step that undo reverts, and swallows the click', async () => {
    const { wrapper, store, history } = await mountCanvas([at('a', null, 60, 60)])
    const steps = history._stack.length
    await dragCard(wrapper, 'a', [[103, 104]])
    // Zoom 0.8 after the fit: 3 and 4 screen pixels are 3.75 and 5 canvas units.
    expect(store.positions.a!.x).toBeCloseTo(63.75)
    expect(store.positions.a!.y).toBeCloseTo(65)
    expect(history._stack.length).toBe(steps + 1)
    expect(cardClicks).toEqual([])
    await frames()
    expect((await loadAtoms(S))[0]!.x).toBeCloseTo(63.75)
    await store.applySnapshot(history.travel(-1)!)
    expect(store.positions.a).toEqual({ x: 60, y: 60 })
    // The next plain click reaches the card again.
    card(wrapper, 'a').click()
    expect(cardClicks).toEqual(['a'])
  })

  it('moves the element directly and the lines follow, with no wrapper re-render until the drop', async () => {
    const { wrapper, store } = await mountCanvas([at('p', null, 0, 0), at('c', 'p', 0, 200)])
    const target = card(wrapper, 'c')
    const el = wrapper.find('[data-id="c"]').element as HTMLElement
    pointer(target, 'pointerdown', 100, 100)
    pointer(target, 'pointermove', 180, 100)
    await nextTick()
    expect(drawnPlace(el)[0]).toBe('900px')
    expect(wrapper.find('line.canvas__bond').attributes('x2')).toBe('1030')
    expect(store.positions.c).toEqual({ x: 0, y: 200 })
    expect(el.classList.contains('canvas__atom-wrapper--dragging')).toBe(true)
    pointer(target, 'pointerup', 180, 100)
    await nextTick()
    expect(store.positions.c).toEqual({ x: 100, y: 200 })
    expect(el.classList.contains('canvas__atom-wrapper--dragging')).toBe(false)
    expect(wrapper.find('line.canvas__bond').attributes('x2')).toBe('1030')
  })

  it('redraws only the lines whose ends move, and the others not at all', async () => {
    const kids = Array.from({ length: 10 }, (_, i) => at(`c${i}`, 'p', i * 300, 200))
    const { wrapper } = await mountCanvas([at('p', null, 0, 0), ...kids, at('g', 'c3', 900, 400)])
    const target = card(wrapper, 'c3')
    pointer(target, 'pointerdown', 100, 100)
    pointer(target, 'pointermove', 110, 100)
    await nextTick()
    const [still, moving] = wrapper.findAll('g.canvas__lines--bond').map((g) => g.element)
    // The dragged card's two lines (from its parent, to its child) follow it; the other nine stay.
    expect(moving!.querySelectorAll('line')).toHaveLength(2)
    expect(still!.querySelectorAll('line')).toHaveLength(9)
    lineUpdates.clear()
    for (let i = 1; i <= 3; i++) {
      pointer(target, 'pointermove', 110 + i * 40, 100)
      await nextTick()
    }
    expect(lineUpdates.get(still!) ?? 0).toBe(0)
    expect(lineUpdates.get(moving!)).toBe(3)
    // 130 screen px at zoom 0.8 past the press: the card's top centre follows.
    expect(moving!.querySelector('line')!.getAttribute('x2')).toBe(String(900 + 800 + 130 + 130 / 0.8))
    pointer(target, 'pointerup', 230, 100)
    await nextTick()
    expect(wrapper.findAll('line.canvas__bond')).toHaveLength(11)
  })

  it('shifts the lines inside a dragged group as one, and recomputes only those that stretch', async () => {
    const { wrapper } = await mountCanvas([
      at('p', null, 0, 0),
      at('c', 'p', 0, 200),
      at('g1', 'c', 0, 400),
      at('g2', 'c', 300, 400),
      at('o', 'p', 600, 200),
    ])
    const target = card(wrapper, 'c')
    pointer(target, 'pointerdown', 100, 100, { shiftKey: true })
    pointer(target, 'pointermove', 110, 100, { shiftKey: true })
    await nextTick()
    const groups = wrapper.findAll('g.canvas__lines--bond').map((g) => g.element)
    const [still, stretching, rigid] = groups
    const lineIds = (g: Element | undefined) => [...g!.querySelectorAll('line')].map((l) => l.getAttribute('x2'))
    // p→o stays, p→c stretches, c→g1 and c→g2 keep their shape.
    expect([lineIds(still).length, lineIds(stretching).length, lineIds(rigid).length]).toEqual([1, 1, 2])
    const rigidBefore = lineIds(rigid)
    lineUpdates.clear()
    pointer(target, 'pointermove', 190, 140, { shiftKey: true })
    await nextTick()
    // 90 and 40 screen px at zoom 0.8 from the press: the group moved by (112.5, 50).
    expect(rigid!.parentElement!.getAttribute('transform')).toBe('translate(112.5 50)')
    expect(lineIds(rigid)).toEqual(rigidBefore)
    expect(lineUpdates.get(rigid!) ?? 0).toBe(0)
    expect(lineUpdates.get(stretching!)).toBe(1)
    expect(stretching!.querySelector('line')!.getAttribute('x2')).toBe(String(800 + 130 + 112.5))
    pointer(target, 'pointerup', 190, 140, { shiftKey: true })
    await nextTick()
    expect(rigid!.parentElement!.getAttribute('transform') ?? '').toBe('')
  })

  it('reads the settled view when pressed right after a wheel step: the card keeps to the pointer, a pan moves with it', async () => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1000)
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600)
    const { wrapper, store, area } = await mountCanvas([at('a', null, 60, 60)])
    const wheelAt = (x: number, y: number) => {
      const e = new WheelEvent('wheel', { deltaY: -100, cancelable: true })
      Object.defineProperties(e, { clientX: { value: x }, clientY: { value: y } })
      area.dispatchEvent(e)
    }
    // Each event is a task of its own: what a press leaves for later has happened by the next move.
    const target = card(wrapper, 'a')
    wheelAt(500, 300)
    pointer(target, 'pointerdown', 500, 300)
    await nextTick()
    pointer(target, 'pointermove', 588, 344)
    await nextTick()
    pointer(target, 'pointerup', 588, 344)
    // Zoom 0.88: 88 and 44 px are 100 and 50 canvas units.
    expect(store.positions.a!.x).toBeCloseTo(160)
    expect(store.positions.a!.y).toBeCloseTo(110)

    const [left, top] = [area.scrollLeft, area.scrollTop]
    wheelAt(500, 300)
    pointer(area, 'pointerdown', 500, 300)
    const settled = { left: (left + 500) * (0.96 / 0.88) - 500, top: (top + 300) * (0.96 / 0.88) - 300 }
    expect(area.scrollLeft).toBeCloseTo(settled.left)
    expect(area.scrollTop).toBeCloseTo(settled.top)
    await nextTick()
    pointer(area, 'pointermove', 460, 280)
    expect(area.scrollLeft).toBeCloseTo(settled.left + 40)
    expect(area.scrollTop).toBeCloseTo(settled.top + 20)
    pointer(area, 'pointerup', 460, 280)
  })

  it('never drags from a button inside the card', async () => {
    const { wrapper, store, history } = await mountCanvas([at('a', null, 60, 60)])
    const steps = history._stack.length
    const button = wrapper.find('[data-id="a"] .card-stub__btn').element
    pointer(button, 'pointerdown', 100, 100)
    pointer(button, 'pointermove', 160, 160)
    pointer(button, 'pointerup', 160, 160)
    await nextTick()
    expect(store.positions.a).toEqual({ x: 60, y: 60 })
    expect(history._stack.length).toBe(steps)
  })

  it('moves a subtree with Shift, keeping offsets, in one step that undo puts back whole', async () => {
    const { wrapper, store, history } = await mountCanvas([
      at('r', null, 0, 0),
      at('c1', 'r', -100, 130),
      at('c2', 'r', 200, 130),
      at('g', 'c1', -100, 260),
      at('other', null, 900, 0),
    ])
    const steps = history._stack.length
    await dragCard(wrapper, 'r', [[140, 120]], { shiftKey: true })
    expect(store.positions.r).toEqual({ x: 50, y: 25 })
    expect(store.positions.c1).toEqual({ x: -50, y: 155 })
    expect(store.positions.g).toEqual({ x: -50, y: 285 })
    expect(store.positions.c2).toEqual({ x: 250, y: 155 })
    expect(store.positions.other).toEqual({ x: 900, y: 0 })
    expect(history._stack.length).toBe(steps + 1)
    await store.applySnapshot(history.travel(-1)!)
    expect(store.positions.r).toEqual({ x: 0, y: 0 })
    expect(store.positions.c2).toEqual({ x: 200, y: 130 })
    expect(store.positions.g).toEqual({ x: -100, y: 260 })
  })

  it('turns a touch held 500 ms into a group drag with a 30 ms vibration; travel first keeps it plain', async () => {
    const vibrate = vi.fn()
    Object.defineProperty(navigator, 'vibrate', { value: vibrate, configurable: true })
    const { wrapper, store } = await mountCanvas([at('r', null, 0, 0), at('c', 'r', 0, 130)])
    vi.useFakeTimers()
    const touch = { pointerType: 'touch' }
    const target = card(wrapper, 'r')
    const down = pointer(target, 'pointerdown', 100, 100, touch)
    expect(down.defaultPrevented).toBe(true)
    pointer(target, 'pointermove', 103, 103, touch)
    vi.advanceTimersByTime(500)
    expect(vibrate).toHaveBeenCalledWith(30)
    pointer(target, 'pointermove', 180, 100, touch)
    pointer(target, 'pointerup', 180, 100, touch)
    expect(store.positions.r).toEqual({ x: 100, y: 0 })
    expect(store.positions.c).toEqual({ x: 100, y: 130 })

    vibrate.mockClear()
    pointer(target, 'pointerdown', 100, 100, touch)
    pointer(target, 'pointermove', 104, 104, touch)
    vi.advanceTimersByTime(600)
    expect(vibrate).not.toHaveBeenCalled()
    pointer(target, 'pointermove', 140, 100, touch)
    pointer(target, 'pointerup', 140, 100, touch)
    expect(store.positions.r).toEqual({ x: 150, y: 0 })
    expect(store.positions.c).toEqual({ x: 100, y: 130 })
  })
})

describe('a gesture owns its pointer from press to release', () => {
  const wrapperOf = (wrapper: ReturnType<typeof mount>, id: string) =>
    wrapper.find(`[data-id="${id}"]`).element as HTMLElement
  const drawn = drawnPlace

  it.each([
    ['the secondary button', { button: 2, buttons: 2 }],
    ['the middle button', { button: 1, buttons: 4 }],
  ])('never drags a card or pans with %s', async (_name, buttons) => {
    const { wrapper, store, area, history } = await mountCanvas([at('a', null, 60, 60)])
    const steps = history._stack.length
    const el = wrapperOf(wrapper, 'a')
    const before = drawn(el)
    const target = card(wrapper, 'a')
    pointer(target, 'pointerdown', 100, 100, buttons)
    pointer(target, 'pointermove', 180, 160, { buttons: buttons.buttons })
    // The menu closed; the pointer goes on with no button held, then a left click.
    pointer(target, 'pointermove', 220, 200, { buttons: 0 })
    await dragCard(wrapper, 'a', [[102, 101]])
    expect(drawn(el)).toEqual(before)
    expect(store.positions.a).toEqual({ x: 60, y: 60 })
    expect(history._stack.length).toBe(steps)
    expect(area.hasPointerCapture(1)).toBe(false)

    area.scrollLeft = 500
    area.scrollTop = 400
    pointer(area, 'pointerdown', 300, 300, buttons)
    pointer(area, 'pointermove', 250, 280, { buttons: buttons.buttons })
    expect([area.scrollLeft, area.scrollTop]).toEqual([500, 400])
  })

  it('takes the pointer in a Shift drag and ends it on a release outside the scroll area', async () => {
    const { wrapper, store, area, history } = await mountCanvas([at('r', null, 0, 0), at('c', 'r', 0, 130)])
    const steps = history._stack.length
    const target = card(wrapper, 'r')
    const shift = { shiftKey: true }
    pointer(target, 'pointerdown', 100, 100, shift)
    pointer(target, 'pointermove', 180, 100, shift)
    expect(area.hasPointerCapture(1)).toBe(true)
    // Released over the input bar, outside the scroll area.
    pointer(document.body, 'pointerup', 180, 100, shift)
    await nextTick()
    expect(store.positions.r).toEqual({ x: 100, y: 0 })
    expect(store.positions.c).toEqual({ x: 100, y: 130 })
    expect(history._stack.length).toBe(steps + 1)
    const [r, c] = [wrapperOf(wrapper, 'r'), wrapperOf(wrapper, 'c')]
    const dropped = [drawn(r), drawn(c)]
    // Back over the canvas: the card no longer follows, with or without a button.
    pointer(area, 'pointermove', 300, 300, { buttons: 0 })
    pointer(area, 'pointermove', 320, 320)
    pointer(area, 'pointerup', 320, 320)
    await nextTick()
    expect([drawn(r), drawn(c)]).toEqual(dropped)
    expect(store.positions.r).toEqual({ x: 100, y: 0 })
    expect(history._stack.length).toBe(steps + 1)
    await frames()
    const stored = new Map((await loadAtoms(S)).map((a) => [a.id, a]))
    expect([stored.get('r')!.x, stored.get('c')!.x]).toEqual([100, 100])
  })

  const endings: [string, (area: HTMLElement) => void][] = [
    ['a move with no button held', (area) => pointer(area, 'pointermove', 260, 140, { buttons: 0 })],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }))],
    ['a lost capture', (area) => pointer(area, 'lostpointercapture', 260, 140, { buttons: 0 })],
    ['a cancel of the pointer', (area) => pointer(area, 'pointercancel', 260, 140, { buttons: 0 })],
  ]

  it.each(endings)('ends a drag on %s and puts the cards back where the store has them', async (_name, endIt) => {
    const { wrapper, store, area, history } = await mountCanvas([at('r', null, 0, 0), at('c', 'r', 0, 130)])
    const steps = history._stack.length
    const [r, c] = [wrapperOf(wrapper, 'r'), wrapperOf(wrapper, 'c')]
    const before = [drawn(r), drawn(c)]
    const target = card(wrapper, 'r')
    pointer(target, 'pointerdown', 100, 100, { shiftKey: true })
    pointer(target, 'pointermove', 200, 140, { shiftKey: true })
    await nextTick()
    expect(drawn(r)).not.toEqual(before[0])
    endIt(area)
    await nextTick()
    expect([drawn(r), drawn(c)]).toEqual(before)
    expect(wrapper.find('line.canvas__bond').attributes('x2')).toBe(String(Number.parseFloat(before[1]![0]!) + 130))
    expect(r.classList.contains('canvas__atom-wrapper--dragging')).toBe(false)
    // What comes after belongs to no drag: nothing moves and nothing is stored.
    pointer(area, 'pointermove', 300, 300)
    pointer(area, 'pointerup', 300, 300)
    await nextTick()
    expect([drawn(r), drawn(c)]).toEqual(before)
    expect(store.positions.r).toEqual({ x: 0, y: 0 })
    expect(store.positions.c).toEqual({ x: 0, y: 130 })
    expect(history._stack.length).toBe(steps)
    await frames()
    expect((await loadAtoms(S)).map((a) => [a.x, a.y])).toEqual([
      [0, 0],
      [0, 130],
    ])
  })

  it('keeps a touch drag through the release of a second finger, and ends it on its own release', async () => {
    const { wrapper, store, history } = await mountCanvas([at('a', null, 0, 0)])
    const steps = history._stack.length
    const target = card(wrapper, 'a')
    const touch = { pointerType: 'touch' }
    pointer(target, 'pointerdown', 100, 100, touch)
    pointer(target, 'pointermove', 140, 100, touch)
    pointer(document.body, 'pointerup', 300, 300, { ...touch, pointerId: 2, isPrimary: false })
    pointer(target, 'pointermove', 180, 100, touch)
    pointer(document.body, 'pointerup', 180, 100, touch)
    expect(store.positions.a).toEqual({ x: 100, y: 0 })
    expect(history._stack.length).toBe(steps + 1)
  })

  it('leaves nothing listening when the canvas goes mid-drag: a later release stores nothing', async () => {
    const { wrapper, store, history } = await mountCanvas([at('a', null, 0, 0)])
    const steps = history._stack.length
    const target = card(wrapper, 'a')
    pointer(target, 'pointerdown', 100, 100)
    pointer(target, 'pointermove', 180, 100)
    wrapper.unmount()
    pointer(document.body, 'pointerup', 180, 100)
    expect(store.positions.a).toEqual({ x: 0, y: 0 })
    expect(history._stack.length).toBe(steps)
  })

  it.each(endings)('ends a pan on %s', async (_name, endIt) => {
    const { area } = await mountCanvas([at('a', null, 60, 60)])
    area.scrollLeft = 500
    area.scrollTop = 400
    pointer(area, 'pointerdown', 300, 300)
    pointer(area, 'pointermove', 250, 280)
    expect(area.hasPointerCapture(1)).toBe(true)
    endIt(area)
    pointer(area, 'pointermove', 100, 100)
    expect([area.scrollLeft, area.scrollTop]).toEqual([550, 420])
  })

  it('ends a drag and a pan at a session switch, as Escape does: nothing is stored', async () => {
    const { wrapper, store, area, history } = await mountCanvas([at('a', null, 0, 0)])
    const sessions = useSessionsStore()
    await saveSession(makeSession({ id: 's2' }))
    sessions.addExistingSession(makeSession({ id: 's2' }))
    sessions.setActive(S)
    await frames()
    const steps = history._stack.length
    const before = drawn(wrapperOf(wrapper, 'a'))
    const target = card(wrapper, 'a')
    pointer(target, 'pointerdown', 100, 100)
    pointer(target, 'pointermove', 180, 100)
    expect(drawn(wrapperOf(wrapper, 'a'))).not.toEqual(before)
    sessions.setActive('s2')
    await nextTick()
    expect(area.hasPointerCapture(1)).toBe(false)
    pointer(area, 'pointermove', 260, 140)
    pointer(document.body, 'pointerup', 260, 140)
    await nextTick()
    expect(store.positions.a).toEqual({ x: 0, y: 0 })
    expect(history._stack.length).toBe(steps)

    sessions.setActive(S)
    await frames()
    expect(drawn(wrapperOf(wrapper, 'a'))).toEqual(before)
    area.scrollLeft = 500
    area.scrollTop = 400
    pointer(area, 'pointerdown', 300, 300)
    pointer(area, 'pointermove', 250, 280)
    sessions.setActive('s2')
    await frames()
    const view = [area.scrollLeft, area.scrollTop]
    pointer(area, 'pointermove', 100, 100)
    expect([area.scrollLeft, area.scrollTop]).toEqual(view)
    expect(area.hasPointerCapture(1)).toBe(false)
    expect(history._stack.length).toBe(steps)
    expect((await loadAtoms(S)).map((a) => [a.x, a.y])).toEqual([[0, 0]])
  })

  it('records a group drag of 55 atoms as one step, restored whole by undo and redo in memory and database', async () => {
    // A root with 54 descendants: more than the history holds steps.
    const atoms = [at('root', null, 0, 0)]
    for (let i = 1; i < 55; i++)
      atoms.push(at(`n${i}`, i < 10 ? 'root' : `n${i - 9}`, (i % 9) * 300, Math.ceil(i / 9) * 130))
    const { wrapper, store, history } = await mountCanvas(atoms)
    const before = Object.fromEntries(atoms.map((a) => [a.id, { x: a.x, y: a.y }]))
    const steps = history._stack.length
    await dragCard(wrapper, 'root', [[180, 140]], { shiftKey: true })
    const after = Object.fromEntries(atoms.map((a) => [a.id, { x: a.x! + 100, y: a.y! + 50 }]))
    expect({ ...store.positions }).toEqual(after)
    expect(history._stack.length).toBe(steps + 1)
    const storedPositions = async () => {
      await frames()
      return Object.fromEntries((await loadAtoms(S)).map((a) => [a.id, { x: a.x, y: a.y }]))
    }
    expect(await storedPositions()).toEqual(after)

    await store.applySnapshot(history.travel(-1)!)
    expect({ ...store.positions }).toEqual(before)
    expect(await storedPositions()).toEqual(before)
    expect(history.canUndo).toBe(false)

    await store.applySnapshot(history.travel(1)!)
    expect({ ...store.positions }).toEqual(after)
    expect(await storedPositions()).toEqual(after)
  })
})

describe('the empty field', () => {
  it('pans with the pointer and fits on a double click', async () => {
    const { wrapper, area } = await mountCanvas([at('a', null, 60, 60)])
    area.scrollLeft = 500
    area.scrollTop = 400
    pointer(area, 'pointerdown', 300, 300)
    pointer(area, 'pointermove', 250, 280)
    pointer(area, 'pointerup', 250, 280)
    expect([area.scrollLeft, area.scrollTop]).toEqual([550, 420])
    const field = wrapper.find('.canvas__field')
    area.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, cancelable: true }))
    await nextTick()
    expect(field.attributes('style')).toContain('scale(0.88)')
    field.element.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    await frames()
    expect(field.attributes('style')).toContain('scale(0.8)')
  })

  it('keeps the selection without Skia mode; with Skia on and head mode off a click clears it and the link source', async () => {
    const { wrapper, area, store } = await mountCanvas([at('a', null, 60, 60), at('b', null, 400, 60)])
    const skia = useSkiaStore()
    const clipboard = useClipboardStore()
    clipboard.copy('a')
    clipboard.startDrop(0)
    store.setActive('a')
    store.setExpanded('a')
    area.click()
    expect(store.activeAtomId).toBe('a')
    expect(store.expandedAtomId).toBeNull()
    expect(clipboard.pendingDropIndex).toBeNull()

    await wrapper.find('.canvas__skia-btn').trigger('click')
    expect(wrapper.find('.canvas-wrap').classes()).toContain('canvas-wrap--skia')
    skia.setLinkSource('a')
    area.click()
    expect(store.activeAtomId).toBeNull()
    expect(skia.linkSourceId).toBeNull()

    store.setHead('b')
    store.setActive('b')
    area.click()
    expect(store.activeAtomId).toBe('b')

    // Leaving Skia mode drops a chosen source, so no rubber band is left behind.
    skia.setLinkSource('b')
    await wrapper.find('.canvas__skia-btn').trigger('click')
    expect(skia.linkSourceId).toBeNull()
    expect(store.skiaActive).toBe(false)
  })

  it('takes a pan that moved for no click: link source, selection and popups stay; a press without a move clicks', async () => {
    const { wrapper, area, store } = await mountCanvas([at('a', null, 0, 0), at('b', null, 400, 0)])
    const skia = useSkiaStore()
    const link = { id: 'l1', from_id: 'a', to_id: 'b', session_id: S, note: 'first' }
    await saveSkiaLink(link)
    skia.links.push(link)
    await wrapper.find('.canvas__skia-btn').trigger('click')
    await frames()
    wrapper.find('.canvas__skia-mid').element.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await nextTick()
    store.setActive('a')
    store.setExpanded('a')
    skia.setLinkSource('b')
    const state = () => [store.activeAtomId, store.expandedAtomId, skia.linkSourceId]
    const popoverShown = () => wrapper.find('.canvas__skia-popover').exists()
    expect(popoverShown()).toBe(true)
    /** Press on the empty field, move by (dx, dy), release, and the click the web view sends then. */
    const panBy = async (dx: number, dy: number) => {
      pointer(area, 'pointerdown', 300, 300)
      pointer(area, 'pointermove', 300 + dx, 300 + dy)
      pointer(area, 'pointerup', 300 + dx, 300 + dy)
      area.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 300 + dx, clientY: 300 + dy }))
      await nextTick()
    }
    for (const [dx, dy] of [
      [-40, -20],
      [5, 0],
    ]) {
      await panBy(dx, dy)
      expect(state()).toEqual(['a', 'a', 'b'])
      expect(popoverShown()).toBe(true)
    }
    await panBy(3, 3)
    expect(state()).toEqual([null, null, null])
    expect(popoverShown()).toBe(false)
  })
})

describe('Skia links', () => {
  it('draws the rubber band to the pointer while a source is chosen', async () => {
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(50)
    const { wrapper, area, store } = await mountCanvas([at('a', null, 0, 0)])
    store.skiaActive = true
    useSkiaStore().setLinkSource('a')
    pointer(area, 'pointermove', 400, 240)
    await nextTick()
    const band = wrapper.find('line.canvas__skia-rubber')
    expect([band.attributes('x1'), band.attributes('y1')]).toEqual(['930', '825'])
    expect(Number(band.attributes('x2'))).toBeCloseTo((400 + area.scrollLeft) / 0.8)
    useSkiaStore().setLinkSource(null)
    await nextTick()
    expect(wrapper.find('line.canvas__skia-rubber').exists()).toBe(false)
  })

  it('opens the popover from a mid-point, saves an empty note as none and drops the noted mark', async () => {
    const { wrapper, store } = await mountCanvas([at('a', null, 0, 0), at('b', null, 400, 0)])
    const link = { id: 'l1', from_id: 'a', to_id: 'b', session_id: S, note: 'first' }
    await saveSkiaLink(link)
    useSkiaStore().links.push(link)
    store.skiaActive = true
    // Vue drops an event dispatched in the very millisecond its handler was attached.
    await frames()
    const mid = wrapper.find('.canvas__skia-mid')
    expect(mid.classes()).toContain('canvas__skia-mid--noted')
    mid.element.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 500, clientY: 100 }))
    await nextTick()
    const popover = () => wrapper.find('.canvas__skia-popover')
    expect(popover().text()).toContain('Skia link')
    expect(popover().text()).toContain('first')
    expect(popover().attributes('style')).toContain('top: 116px')
    await popover()
      .findAll('button')
      .find((b) => b.text() === 'Edit note')!
      .trigger('click')
    await popover().find('textarea').setValue('')
    await popover()
      .findAll('button')
      .find((b) => b.text() === 'Save')!
      .trigger('click')
    await flushPromises()
    expect(popover().text()).toContain('No note')
    expect(useSkiaStore().links[0]!.note).toBeUndefined()
    expect(wrapper.find('.canvas__skia-mid').classes()).not.toContain('canvas__skia-mid--noted')

    ;(popover().element as HTMLElement).click()
    expect(popover().exists()).toBe(true)
    document.body.click()
    await nextTick()
    expect(popover().exists()).toBe(false)
  })

  it.each([
    ['100 px from the top opens below the pointer', 500, 100, 1280, { left: 380, top: 116 }],
    ['lower down opens above', 500, 400, 1280, { left: 380, top: 220 }],
    ['50 px from the right edge stays 8 px inside', 1230, 400, 1280, { left: 1032, top: 220 }],
    ['near the left edge stays 8 px inside', 20, 400, 1280, { left: 8, top: 220 }],
  ])('popover placement: %s', (_name, x, y, width, place) => {
    expect(popoverPlacement(x, y, width)).toEqual(place)
  })

  it('puts a mid-point lying on a card above it: the dot takes the click, the card gets none', async () => {
    const { wrapper, store } = await mountCanvas([at('a', null, 0, 0), at('m', null, 200, 0), at('b', null, 400, 0)])
    const link = { id: 'l1', from_id: 'a', to_id: 'b', session_id: S }
    await saveSkiaLink(link)
    useSkiaStore().links.push(link)
    store.skiaActive = true
    await frames()
    const field = wrapper.find('.canvas__field').element
    const dot = field.querySelector('.canvas__skia-mid') as HTMLElement
    // Its centre lies on card m (field x 1000 to 1260).
    expect(parseFloat(dot.style.left)).toBe(1130)
    // Positioned siblings paint, and take the pointer, in document order: the dot comes after every card.
    const order = [...field.children]
    const lastCard = Math.max(...order.filter((c) => c.matches('.canvas__atom-wrapper')).map((c) => order.indexOf(c)))
    expect(order.indexOf(dot)).toBeGreaterThan(lastCard)
    dot.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 500, clientY: 300 }))
    await nextTick()
    expect(wrapper.find('.canvas__skia-popover').exists()).toBe(true)
    expect(cardClicks).toEqual([])
  })
})

describe('head bar and chain flash', () => {
  it('lists the ancestors, cut to 22 characters, and leaves head mode with ↩', async () => {
    const long = 'A root title of thirty chars!!'
    expect(long).toHaveLength(30)
    expect(crumbText(long)).toBe('A root title of thirty…')
    expect(crumbText(`${'x'.repeat(21)}😀 more`)).toBe(`${'x'.repeat(21)}…`)
    const { wrapper, store } = await mountCanvas([
      at('r', null, 0, 0, { title: long }),
      at('m', 'r', 0, 130, { title: 'Middle' }),
      at('h', 'm', 0, 260, { title: 'Head' }),
    ])
    store.setHead('h')
    await nextTick()
    const bar = wrapper.find('.canvas__head-bar')
    expect(bar.findAll('.canvas__head-crumb').map((c) => c.text())).toEqual(['A root title of thirty…', 'Middle'])
    expect(bar.findAll('.canvas__head-sep').map((c) => c.text())).toEqual(['›'])
    expect(bar.attributes('style')).toContain('top: 1032px')
    await bar.find('button[title="Exit head mode"]').trigger('click')
    expect(store.headAtomId).toBeNull()
    expect(wrapper.find('.canvas__head-bar').exists()).toBe(false)
  })

  it('flashes a depth-3 chain root first at 0, 65, 130 and 195 ms', async () => {
    const { wrapper, store } = await mountCanvas([
      at('a0', null, 0, 0),
      at('a1', 'a0', 0, 130),
      at('a2', 'a1', 0, 260),
      at('a3', 'a2', 0, 390),
    ])
    vi.useFakeTimers()
    const lit = () =>
      ['a0', 'a1', 'a2', 'a3'].filter((id) =>
        wrapper.find(`[data-id="${id}"]`).classes().includes('canvas__atom-wrapper--lightning'),
      )
    store.lightningTarget = { atomId: 'a3', tick: 1 }
    await nextTick()
    vi.advanceTimersByTime(0)
    expect(lit()).toEqual(['a0'])
    vi.advanceTimersByTime(64)
    expect(lit()).toEqual(['a0'])
    vi.advanceTimersByTime(1)
    expect(lit()).toEqual(['a0', 'a1'])
    vi.advanceTimersByTime(65)
    expect(lit()).toEqual(['a0', 'a1', 'a2'])
    vi.advanceTimersByTime(65)
    expect(lit()).toEqual(['a0', 'a1', 'a2', 'a3'])
  })
})

describe('clipboard tray, empty state and media', () => {
  it('pastes twice as two independent copies whose root corner stands at the view centre, at any zoom', async () => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1000)
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600)
    const { wrapper, area, store, history } = await mountCanvas([at('a', null, 60, 60), at('b', 'a', 60, 190)])
    useClipboardStore().copy('a')
    await nextTick()
    area.dispatchEvent(new WheelEvent('wheel', { deltaY: -1, cancelable: true }))
    // The zoom and its scroll are settled once the wheel rests.
    await new Promise((resolve) => setTimeout(resolve, wheelRest + 20))
    area.scrollLeft = 400
    area.scrollTop = 600
    const steps = history._stack.length
    const chip = wrapper.find('.canvas__clip-chip')
    await chip.find('button[title="Paste at canvas center"]').trigger('click')
    await chip.find('button[title="Paste at canvas center"]').trigger('click')
    await frames()
    const copies = store.atoms.filter((x) => !['a', 'b'].includes(x.id))
    expect(copies).toHaveLength(4)
    expect(new Set(copies.map((x) => x.id)).size).toBe(4)
    const roots = copies.filter((x) => x.parent_id === null)
    expect(roots).toHaveLength(2)
    for (const root of roots) {
      expect(store.positions[root.id]!.x).toBeCloseTo((400 + 500) / 0.88 - 800)
      expect(store.positions[root.id]!.y).toBeCloseTo((600 + 300) / 0.88 - 800)
    }
    expect(history._stack.length).toBe(steps + 2)
    expect((await loadAtoms(S)).length).toBe(6)
    expect(useClipboardStore().entries).toHaveLength(1)
  })

  it('toggles a pending drop with ↳ and removes an entry with ×', async () => {
    const { wrapper } = await mountCanvas([at('a', null, 60, 60)])
    const clipboard = useClipboardStore()
    clipboard.copy('a')
    await nextTick()
    const drop = wrapper.find('button[title="Paste as child of a specific atom"]')
    await drop.trigger('click')
    expect(clipboard.pendingDropIndex).toBe(0)
    expect(wrapper.find('.canvas-wrap').classes()).toContain('canvas-wrap--drop-active')
    expect(wrapper.find('.canvas__clip-chip').classes()).toContain('canvas__clip-chip--pending')
    await drop.trigger('click')
    expect(clipboard.pendingDropIndex).toBeNull()
    await wrapper.find('button[title="Remove from clipboard"]').trigger('click')
    expect(wrapper.find('.canvas__clipboard-tray').exists()).toBe(false)
  })

  it('shows the empty state without a session, and its button makes "New session" with a blank atom in edit', async () => {
    const { wrapper, store } = await mountCanvas([], false)
    expect(wrapper.find('button[title="Analyze this session with AI"]').exists()).toBe(false)
    expect(wrapper.find('button[title="Export this session as a document"]').exists()).toBe(false)
    expect(wrapper.find('.canvas__empty').text()).toContain('Type in the input below to create your first atom.')
    expect(wrapper.find('.canvas__empty').text()).toContain('Or use the Lumeq Chrome extension to import any web page.')
    await wrapper.find('.canvas__empty-btn').trigger('click')
    await flushPromises()
    await frames()
    const session = useSessionsStore().activeSession!
    expect(session.title).toBe('New session')
    expect(store.atoms.map((a) => [a.title, a.session_id])).toEqual([['New atom', session.id]])
    expect(store.expandedAtomId).toBe(store.atoms[0]!.id)
    expect((await loadSessions()).map((s) => s.title)).toContain('New session')
    expect((await loadAtoms(session.id)).map((a) => a.title)).toEqual(['New atom'])
    expect(wrapper.find('.canvas__empty').exists()).toBe(false)
  })

  it('shows the controls with their titles and the media panel for a semantic page', async () => {
    const { wrapper } = await mountCanvas([
      at('r', null, 0, 0, { raw_content: '<img src="/a.png" alt="A"><a href="/doc.pdf">Paper</a>' }),
    ])
    expect(wrapper.findAll('.canvas__controls button').map((b) => b.attributes('title'))).toEqual([
      'Fit all atoms in view',
      'Fullscreen',
      'Analyze this session with AI',
      'Export this session as a document',
      'Toggle Skia connection layer',
    ])
    expect(wrapper.findAll('.canvas__controls button').map((b) => b.text())).toEqual(['⊡', '⤢', '⌕', '⤓', 'SKIA'])
    expect(wrapper.find('.canvas__smedia').exists()).toBe(false)
    const { useSettingsStore } = await import('../../stores/settings')
    const settings = useSettingsStore()
    settings.parserMode = 'semantic'
    settings.showMedia = true
    useSessionsStore().activeSession!.url = 'https://example.org/page'
    await nextTick()
    const items = wrapper.findAll('.canvas__smedia-item')
    expect(items.map((i) => [i.classes().at(-1), i.text(), i.attributes('title')])).toEqual([
      ['canvas__smedia-item--image', '⬜', 'A'],
      ['canvas__smedia-item--doc', '⎗', 'Paper'],
    ])
  })
})
