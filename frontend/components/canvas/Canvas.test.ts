import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, type ComponentPublicInstance } from 'vue'
import { includeNoiseKey, isLoadingKey } from '../../context'
import { loadAtoms, saveAtoms, saveSession } from '../../data/db'
import type { Atom } from '../../data/types'
import { useAtomsStore } from '../../stores/atoms'
import { useHistoryStore } from '../../stores/history'
import { useSessionsStore } from '../../stores/sessions'
import { useTestDatabase } from '../../testing/database'
import { makeAtom, makeSession } from '../../testing/records'
import Canvas from './Canvas.vue'
import { cardsPerFrame, firstSlice, largestSlice } from './useDrawnArea'
import { wheelRest } from './useWheelZoom'

useTestDatabase()

let wrapperUpdates = 0
let wrapperMounts = 0
const nameOf = (vm: ComponentPublicInstance) => (vm.$.type as { __name?: string }).__name
// Counts the re-renders of card wrappers, the unit the canvas promises to keep still, and their mounts.
const countWrapperUpdates = {
  updated(this: ComponentPublicInstance) {
    if (nameOf(this) === 'CardWrapper') wrapperUpdates += 1
  },
  mounted(this: ComponentPublicInstance) {
    if (nameOf(this) === 'CardWrapper') wrapperMounts += 1
  },
}
const CardStub = defineComponent({
  props: { atom: { type: Object, required: true }, depth: Number, hasChildren: Boolean },
  setup: (props) => () =>
    h('div', { class: 'card-stub' }, `${(props.atom as Atom).title}|${props.depth}|${props.hasChildren}`),
})

const S = 's1'
const at = (id: string, parent: string | null, x?: number, y?: number, more: Partial<Atom> = {}) =>
  makeAtom({ id, parent_id: parent, session_id: S, ...(x === undefined ? {} : { x, y }), ...more })

const frames = () => new Promise((resolve) => setTimeout(resolve, 40))

// Unmounted after each test: a canvas left mounted keeps its frame and timer chains running into the next.
const mounted: ReturnType<typeof mount>[] = []

async function mountCanvas(atoms: Atom[], flags: { includeNoise?: boolean; isLoading?: boolean } = {}) {
  await saveSession(makeSession({ id: S }))
  const sessions = useSessionsStore()
  sessions.addExistingSession(makeSession({ id: S }))
  const store = useAtomsStore()
  store.addAtoms(atoms)
  await saveAtoms(atoms.filter((a) => a.session_id === S))
  store.pushSnapshot()
  const includeNoise = ref(flags.includeNoise ?? true)
  const isLoading = ref(flags.isLoading ?? false)
  const wrapper = mount(Canvas, {
    attachTo: document.body,
    global: {
      provide: { [includeNoiseKey as symbol]: includeNoise, [isLoadingKey as symbol]: isLoading },
      stubs: { AtomCard: CardStub },
      mixins: [countWrapperUpdates],
    },
  })
  mounted.push(wrapper)
  await frames()
  return { wrapper, store, includeNoise, isLoading, area: wrapper.find('.canvas').element as HTMLElement }
}

const shownIds = (wrapper: ReturnType<typeof mount>) =>
  wrapper.findAll('.canvas__atom-wrapper').map((w) => w.attributes('data-id'))

beforeEach(() => {
  setActivePinia(createPinia())
  wrapperUpdates = 0
  wrapperMounts = 0
})
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  document.body.replaceChildren()
  vi.restoreAllMocks()
})

describe('Canvas', () => {
  it('draws one wrapper per shown atom, placed at its position plus the origin offsets, with depth and children flag', async () => {
    const { wrapper } = await mountCanvas([
      at('r', null, 60, 60),
      at('c', 'r', -300, 190),
      at('o', null, 0, 0, { session_id: 's2' }),
    ])
    expect(shownIds(wrapper)).toEqual(['r', 'c'])
    const [r, c] = wrapper.findAll('.canvas__atom-wrapper').map((w) => w.element as HTMLElement)
    expect([r!.style.left, r!.style.top]).toEqual(['1160px', '860px'])
    expect([c!.style.left, c!.style.top]).toEqual(['800px', '990px'])
    expect(r!.textContent).toMatch(/\|0\|true$/)
    expect(c!.textContent).toMatch(/\|1\|false$/)
    expect(wrapper.find('.canvas__field').attributes('style')).toContain('width: 2400px')
    expect(wrapper.findAll('line.canvas__bond')).toHaveLength(1)
  })

  it('follows a stored move and a re-link of an atom in memory with its card, its depth and its line', async () => {
    const { wrapper, store } = await mountCanvas([at('r', null, 0, 0), at('a', 'r', 0, 130), at('b', 'r', 300, 130)])
    const lineTo = (id: string) => {
      const lines = wrapper.findAll('line.canvas__bond')
      const child = wrapper.find(`[data-id="${id}"]`).element as HTMLElement
      const x2 = String(parseFloat(child.style.left) + 130)
      return lines.find((l) => l.attributes('x2') === x2 && l.attributes('y2') === String(parseFloat(child.style.top)))
    }
    expect(lineTo('b')?.attributes('x1')).toBe('930')

    store.setPosition('b', 600, 400)
    await nextTick()
    expect((wrapper.find('[data-id="b"]').element as HTMLElement).style.left).toBe('1400px')
    expect(lineTo('b')?.attributes('x1')).toBe('930')

    store.setPosition('a', 100, 130)
    store.atoms.find((x) => x.id === 'b')!.parent_id = 'a'
    await nextTick()
    expect(wrapper.find('[data-id="b"] .card-stub').text()).toMatch(/\|2\|false$/)
    expect(wrapper.find('[data-id="a"] .card-stub').text()).toMatch(/\|1\|true$/)
    // From the bottom centre of a, no longer from r.
    expect(lineTo('b')?.attributes('x1')).toBe('1030')
    expect(wrapper.findAll('line.canvas__bond')).toHaveLength(2)
  })

  it('hides noise unless included, and follows collapse and head mode', async () => {
    const { wrapper, store, includeNoise } = await mountCanvas([
      at('r', null, 0, 0),
      at('n', 'r', 0, 130, { noise: true }),
      at('nc', 'n', 0, 260),
      at('b', 'r', 300, 130),
    ])
    expect(shownIds(wrapper)).toEqual(['r', 'n', 'nc', 'b'])
    includeNoise.value = false
    await nextTick()
    expect(shownIds(wrapper)).toEqual(['r', 'nc', 'b'])
    expect(wrapper.find('[data-id="nc"] .card-stub').text()).toMatch(/\|0\|false$/)
    expect(wrapper.findAll('line.canvas__bond')).toHaveLength(1)
    store.toggleCollapse('r')
    await nextTick()
    expect(shownIds(wrapper)).toEqual(['r', 'nc'])
    expect(wrapper.find('[data-id="r"] .card-stub').text()).toMatch(/\|true$/)
    store.setHead('r')
    await nextTick()
    expect(shownIds(wrapper)).toEqual(['r', 'b'])
  })

  it('shows no field for an empty session and the field while a page loads', async () => {
    const { wrapper, isLoading } = await mountCanvas([])
    expect(wrapper.find('.canvas__field').exists()).toBe(false)
    isLoading.value = true
    await nextTick()
    expect(wrapper.find('.canvas__field').attributes('style')).toContain('height: 1800px')
  })

  it('moves the scroll with the origin offset when a card goes to a negative coordinate and back', async () => {
    const { wrapper, store, area } = await mountCanvas([at('a', null, -300, 0), at('b', null, 500, 0)])
    await frames()
    area.scrollLeft = 700
    store.setPosition('a', 0, 0)
    await nextTick()
    await nextTick()
    expect(wrapper.find('[data-id="b"]').attributes('style')).toContain('left: 1300px')
    expect(area.scrollLeft).toBeCloseTo(700 - 300 * 0.8)
    store.setPosition('a', -300, 0)
    await nextTick()
    await nextTick()
    expect(area.scrollLeft).toBeCloseTo(700)
  })

  it('fits at zoom 0.8 when the first cards appear, and returns to 1 at a switch to a session without cards', async () => {
    const { wrapper, store, isLoading } = await mountCanvas([])
    const field = () => wrapper.find('.canvas__field').attributes('style') ?? ''
    store.addAtoms([at('a', null, 60, 60)])
    await frames()
    expect(field()).toContain('scale(0.8)')
    // A page loading into the new session shows the empty field.
    isLoading.value = true
    useSessionsStore().addExistingSession(makeSession({ id: 's2' }))
    await nextTick()
    expect(field()).toContain('scale(1)')
    isLoading.value = false
    store.addAtoms([at('z', null, 60, 60, { session_id: 's2' })])
    await frames()
    expect(field()).toContain('scale(0.8)')
  })

  it('draws a switch that brings its cards at once in the fitted view, its own cards first and those near it after', async () => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1000)
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600)
    const { wrapper, area } = await mountCanvas([at('a', null, 0, 0)])
    // The roots' box spans x 0 to 4260: the fit centres x 2130, far from the start view's corner. At zoom 0.8
    // the view spans x 1505 to 2755; "nearby" stands just beside it, "outer" in the farther ring of its near part.
    const far = [
      at('left', null, 0, 0, { session_id: 's2' }),
      at('right', null, 4000, 0, { session_id: 's2' }),
      at('middle', 'left', 2000, 130, { session_id: 's2' }),
      at('nearby', 'left', 2855, 130, { session_id: 's2' }),
      at('outer', 'left', 3200, 130, { session_id: 's2' }),
    ]
    useAtomsStore().addAtoms(far)
    wrapperMounts = 0
    useSessionsStore().setActive('s2')
    await nextTick()
    expect(wrapper.find('.canvas__field').attributes('style')).toContain('scale(0.8)')
    expect(shownIds(wrapper)).toEqual(['middle'])
    expect(wrapperMounts).toBe(1)
    await frames()
    await frames()
    const offsetX =
      parseFloat(/left: ([\d.]+)px/.exec(wrapper.find('[data-id="middle"]').attributes('style')!)![1]!) - 2000
    expect(area.scrollLeft).toBeCloseTo((2130 + offsetX) * 0.8 - 500)
    expect(shownIds(wrapper)).toEqual(['middle', 'nearby', 'outer'])
  })

  it('re-renders only the wrappers whose inputs change', async () => {
    const atoms = Array.from({ length: 30 }, (_, i) => at(`a${i}`, i === 0 ? null : 'a0', i * 300, 200))
    const { wrapper, store } = await mountCanvas(atoms)
    wrapperUpdates = 0

    store.setPosition('a3', 900, 500)
    await nextTick()
    expect(wrapperUpdates).toBe(1)

    wrapperUpdates = 0
    store.updateAtom('a4', 'A new title', 'and a body')
    store.setActive('a5')
    await nextTick()
    expect(wrapperUpdates).toBe(0)
    expect(wrapper.find('[data-id="a4"] .card-stub').text()).toContain('A new title')

    wrapperUpdates = 0
    wrapper.find('.canvas').element.dispatchEvent(new WheelEvent('wheel', { deltaY: 100, cancelable: true }))
    await nextTick()
    expect(wrapperUpdates).toBe(0)

    // An offset change moves every card: each wrapper follows once.
    wrapperUpdates = 0
    store.setPosition('a3', -100, 500)
    await nextTick()
    expect(wrapperUpdates).toBe(30)
  })

  it('consumes every wheel event and zooms by 0.08 within 0.15 and 2', async () => {
    const { wrapper } = await mountCanvas([at('a', null, 0, 0)])
    const area = wrapper.find('.canvas').element
    const wheel = async (deltaY: number) => {
      const e = new WheelEvent('wheel', { deltaY, cancelable: true, ctrlKey: deltaY === 0 })
      area.dispatchEvent(e)
      await nextTick()
      return e.defaultPrevented
    }
    const scale = () => /scale\(([\d.]+)\)/.exec(wrapper.find('.canvas__field').attributes('style')!)![1]
    expect(await wheel(-100)).toBe(true)
    expect(scale()).toBe('0.88')
    for (let i = 0; i < 20; i++) await wheel(100)
    expect(scale()).toBe('0.15')
    expect(await wheel(0)).toBe(true)
    expect(scale()).toBe('0.23')
  })

  it('lays an expansion out again: children stacked by rendered height, sibling pushed, one history step', async () => {
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(50)
    const { store } = await mountCanvas([at('p', null, 100, 100), at('s', null, 400, 300)])
    const history = useHistoryStore()
    const kids = [at('k1', 'p', 100, 230), at('k2', 'p', 100, 302), at('k3', 'p', 100, 374)]
    store.addAtoms(kids)
    await saveAtoms(kids)
    const steps = history._stack.length
    store.lastDeepParseParentId = 'p'
    await frames()
    await flushPromises()
    expect(store.lastDeepParseParentId).toBeNull()
    expect(['k1', 'k2', 'k3', 's'].map((id) => store.positions[id]!.y)).toEqual([230, 295, 360, 425])
    expect(history._stack.length).toBe(steps + 1)
    await frames()
    const stored = new Map((await loadAtoms(S)).map((a) => [a.id, a.y]))
    expect(stored.get('k2')).toBe(295)
    expect(stored.get('s')).toBe(425)
  })
})

describe('drawing what is near the view', () => {
  // A view of 1000 × 600 px over a root and a row of its children 1500 apart.
  function viewOf1000by600() {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1000)
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600)
  }
  const row = () => [at('r', null, 0, 0), ...Array.from({ length: 8 }, (_, i) => at(`c${i}`, 'r', i * 1500, 130))]
  const scrollTo = async (area: HTMLElement, left: number, top: number) => {
    area.scrollLeft = left
    area.scrollTop = top
    area.dispatchEvent(new Event('scroll'))
    await nextTick()
  }

  // Blocks of cards around the fitted view's centre, all of them in it: how many
  // the frame that shows the switch mounts, before any pace is known.
  it.each([
    { cards: 150, first: firstSlice },
    { cards: firstSlice + cardsPerFrame - 1, first: firstSlice + cardsPerFrame - 1 },
  ])(
    'mounts $cards cards of a session opened with all in view a slice per frame, $first with the switch',
    async ({ cards, first }) => {
      viewOf1000by600()
      const { wrapper } = await mountCanvas([at('a', null, 0, 0)])
      const grid = Array.from({ length: cards }, (_, i) =>
        at(`g${i}`, null, 2000 + (i % 10) * 20, 2000 + Math.floor(i / 10) * 20, { session_id: 's2' }),
      )
      useAtomsStore().addAtoms(grid)
      useSessionsStore().setActive('s2')
      await nextTick()
      const counts = [shownIds(wrapper).length]
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)))
      while (counts[counts.length - 1]! < grid.length && counts.length < 20) {
        await frame()
        counts.push(shownIds(wrapper).length)
      }
      expect(counts[0]).toBe(first)
      expect(counts[counts.length - 1]).toBe(grid.length)
      expect(counts.every((n, i) => i === 0 || n - counts[i - 1]! <= largestSlice)).toBe(true)
      // No slice leaves a few behind for a frame of their own.
      expect(counts.every((n) => n === grid.length || grid.length - n >= cardsPerFrame)).toBe(true)
      expect(shownIds(wrapper).sort()).toEqual(grid.map((a) => a.id).sort())
    },
  )

  it('draws the cards in and near the view and the lines of drawn cards; a pan brings the others in', async () => {
    viewOf1000by600()
    const { wrapper, area } = await mountCanvas(row())
    // The fit shows the root at zoom 0.8: field x 305 to 1555, drawn from -320 to 2180.
    expect(shownIds(wrapper)).toEqual(['r', 'c0'])
    // Every line of the drawn root is drawn, also to the children far away.
    expect(wrapper.findAll('line.canvas__bond')).toHaveLength(8)

    // A pan inside the drawn part changes no wrapper and draws no new one.
    wrapperUpdates = 0
    wrapperMounts = 0
    await scrollTo(area, area.scrollLeft + 200, area.scrollTop + 50)
    expect(shownIds(wrapper)).toEqual(['r', 'c0'])
    expect([wrapperUpdates, wrapperMounts]).toEqual([0, 0])

    // Over c5 (field x 8300): the card entering the view is drawn where it stands, the others are gone;
    // the lines running through the view stay (to c5, c6, c7), the one to c4 ends before it.
    await scrollTo(area, 8300 * 0.8 - 400, area.scrollTop)
    expect(shownIds(wrapper)).toEqual(['c5'])
    expect(wrapper.find('[data-id="c5"]').attributes('style')).toContain('left: 8300px')
    expect(wrapper.findAll('line.canvas__bond').map((l) => l.attributes('x2'))).toEqual(['8430', '9930', '11430'])
    expect(wrapperUpdates).toBe(0)
  })

  it('keeps an opened card drawn when the view leaves it, so that its state lives on', async () => {
    viewOf1000by600()
    const { wrapper, store, area } = await mountCanvas(row())
    store.setExpanded('c0')
    store.setExpanded(null)
    await scrollTo(area, 8300 * 0.8 - 400, area.scrollTop)
    expect(shownIds(wrapper)).toEqual(['c0', 'c5'])
  })

  it('draws the new cards of an expansion for the re-layout to measure, wherever they stand', async () => {
    viewOf1000by600()
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(50)
    const { store } = await mountCanvas([at('p', null, 100, 100)])
    // Placed far below the view, as a column of a long answer would reach.
    const kids = [at('k1', 'p', 100, 5000), at('k2', 'p', 100, 5072), at('k3', 'p', 100, 5144)]
    store.addAtoms(kids)
    await saveAtoms(kids)
    store.lastDeepParseParentId = 'p'
    await frames()
    await flushPromises()
    expect(['k1', 'k2', 'k3'].map((id) => store.positions[id]!.y)).toEqual([230, 295, 360])
  })

  it('shows a zoom step by the field transform alone, and sizes the field and scrolls once the wheel rests', async () => {
    viewOf1000by600()
    const { wrapper, area } = await mountCanvas(row())
    const sizer = wrapper.find('.canvas__sizer').element as HTMLElement
    const field = wrapper.find('.canvas__field').element as HTMLElement
    const width = sizer.style.width
    const [left, top] = [area.scrollLeft, area.scrollTop]
    wrapperUpdates = 0
    const wheelAt = (x: number, y: number) => {
      const e = new WheelEvent('wheel', { deltaY: -100, cancelable: true })
      Object.defineProperties(e, { clientX: { value: x }, clientY: { value: y } })
      return e
    }
    area.dispatchEvent(wheelAt(500, 300))
    area.dispatchEvent(wheelAt(500, 300))
    await nextTick()
    // Zoom 0.96 about the pointer: nothing laid out anew yet, the scroll untouched.
    const target = { left: (left + 500) * 1.2 - 500, top: (top + 300) * 1.2 - 300 }
    const shown = /^translate\((.+)px, (.+)px\) scale\(0\.96\)$/.exec(field.style.transform)
    expect(shown).not.toBeNull()
    expect(Number(shown![1])).toBeCloseTo(left - target.left)
    expect(Number(shown![2])).toBeCloseTo(top - target.top)
    expect(sizer.style.width).toBe(width)
    expect([area.scrollLeft, area.scrollTop]).toEqual([left, top])
    await new Promise((resolve) => setTimeout(resolve, wheelRest + 20))
    expect(field.style.transform).toBe('scale(0.96)')
    expect(parseFloat(sizer.style.width)).toBeCloseTo((parseFloat(width) / 0.8) * 0.96)
    expect(area.scrollLeft).toBeCloseTo(target.left)
    expect(area.scrollTop).toBeCloseTo(target.top)
    expect(wrapperUpdates).toBe(0)
  })
})
