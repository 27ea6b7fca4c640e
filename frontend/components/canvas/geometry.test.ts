import { describe, expect, it } from 'vitest'
import type { Atom, PositionMap } from '../../data/types'
import { makeAtom } from '../../testing/records'
import {
  atomCenterOf,
  bondLinesOf,
  canvasAtomsOf,
  cardMeets,
  clampScroll,
  displayDepthsOf,
  displayedAtomsOf,
  drawnBoxFor,
  fieldPointScroll,
  fieldSizeOf,
  fitBoxOf,
  fitScroll,
  headScroll,
  lineMeets,
  offsetScrollShift,
  originOffsetsOf,
  relayoutMoves,
  skiaBondsOf,
  startScroll,
  viewBoxOf,
  wheelZoom,
  zoomScroll,
} from './geometry'

const S = 's1'
const atom = (id: string, parent: string | null = null, extra: Partial<Atom> = {}) =>
  makeAtom({ id, parent_id: parent, session_id: S, ...extra })
const none = new Set<string>()
const noHeights = () => undefined
const ids = (list: readonly Atom[]) => list.map((a) => a.id)

describe('which atoms the canvas shows', () => {
  const tree = [atom('r'), atom('a', 'r'), atom('n', 'r', { noise: true }), atom('nc', 'n'), atom('b', 'a')]

  it('takes the open session in store order, noise only while included', () => {
    const other = atom('o', null, { session_id: 's2' })
    expect(ids(canvasAtomsOf([...tree, other], S, true))).toEqual(['r', 'a', 'n', 'nc', 'b'])
    expect(ids(canvasAtomsOf([...tree, other], S, false))).toEqual(['r', 'a', 'nc', 'b'])
    expect(canvasAtomsOf(tree, null, true)).toEqual([])
  })

  it('with noise hidden, the children of a noise atom stand at depth 0 and no line leads to the hidden parent', () => {
    const shown = canvasAtomsOf(tree, S, false)
    const depths = displayDepthsOf(shown)
    expect(Object.fromEntries(depths)).toEqual({ r: 0, a: 1, nc: 0, b: 2 })
    const positions: PositionMap = {
      r: { x: 0, y: 0 },
      a: { x: 0, y: 130 },
      nc: { x: 300, y: 130 },
      b: { x: 0, y: 260 },
    }
    const lines = bondLinesOf(shown, positions, new Map(), { x: 800, y: 800 }, noHeights)
    expect(lines).toHaveLength(2)
    expect(lines.some((l) => l.x2 === 300 + 800 + 130)).toBe(false)
  })

  it('keeps a collapsed atom and hides all its descendants; head mode shows them again', () => {
    const list = canvasAtomsOf(tree, S, true)
    expect(ids(displayedAtomsOf(list, null, new Set(['r'])))).toEqual(['r'])
    expect(ids(displayedAtomsOf(list, null, new Set(['a'])))).toEqual(['r', 'a', 'n', 'nc'])
    expect(ids(displayedAtomsOf(list, 'r', new Set(['r'])))).toEqual(['r', 'a', 'n', 'nc', 'b'])
    expect(ids(displayedAtomsOf(list, 'a', none))).toEqual(['a', 'b'])
  })

  it('ignores a head that is not among the shown atoms, so the open session stays reachable', () => {
    const list = canvasAtomsOf(tree, S, true)
    expect(ids(displayedAtomsOf(list, 'elsewhere', none))).toEqual(ids(list))
  })

  it('walks parent cycles once: depths, head mode and collapse end', () => {
    const loop = [atom('x', 'z'), atom('y', 'x'), atom('z', 'y'), atom('k', 'x')]
    const depths = displayDepthsOf(loop)
    expect([...depths.keys()].sort()).toEqual(['k', 'x', 'y', 'z'])
    expect(Math.min(...depths.values())).toBe(0)
    expect(ids(displayedAtomsOf(loop, 'y', none))).toEqual(['x', 'y', 'z', 'k'])
    expect(ids(displayedAtomsOf(loop, null, new Set(['x'])))).toEqual(['x'])
    expect(
      relayoutMoves('x', loop, { x: { x: 0, y: 0 }, y: { x: 0, y: 50 }, z: { x: 0, y: 90 } }, noHeights, false),
    ).toHaveLength(3)
  })
})

describe('origin offsets and field size', () => {
  it.each([
    ['an empty session', [], {}, { x: 800, y: 600 }, { width: 2400, height: 1800 }],
    [
      'atoms at positive coordinates',
      [atom('a')],
      { a: { x: 60, y: 60 } },
      { x: 800, y: 800 },
      { width: 2400, height: 1800 },
    ],
    ['an atom at x = -300', [atom('a')], { a: { x: -300, y: 0 } }, { x: 1100, y: 800 }, { width: 2400, height: 1800 }],
    [
      'an atom at (5000, 100)',
      [atom('a')],
      { a: { x: 5000, y: 100 } },
      { x: 800, y: 800 },
      { width: 6860, height: 1800 },
    ],
    ['an atom without a position', [atom('a')], {}, { x: 800, y: 800 }, { width: 2400, height: 1800 }],
    [
      'an atom far down and up',
      [atom('a'), atom('b')],
      { a: { x: 0, y: -500 }, b: { x: 0, y: 3000 } },
      { x: 800, y: 1300 },
      { width: 2400, height: 5150 },
    ],
  ])('%s', (_name, list, positions: PositionMap, offsets, size) => {
    const got = originOffsetsOf(list, positions)
    expect(got).toEqual(offsets)
    expect(fieldSizeOf(list, positions, got)).toEqual(size)
  })

  it('moves the scroll by the change of the offset times the zoom', () => {
    const list = [atom('a')]
    const before = originOffsetsOf(list, { a: { x: -300, y: 10 } })
    const after = originOffsetsOf(list, { a: { x: 0, y: 10 } })
    expect(after.x).toBe(800)
    expect(offsetScrollShift(before, after, 0.5)).toEqual({ left: -150, top: 0 })
    expect(offsetScrollShift(after, before, 1)).toEqual({ left: 300, top: 0 })
  })
})

describe('lines and centres', () => {
  const list = [atom('p'), atom('c', 'p'), atom('d', 'c')]
  const positions: PositionMap = { p: { x: 0, y: 0 }, c: { x: 100, y: 200 } }
  const offsets = { x: 800, y: 800 }

  it('runs from the parent bottom centre to the child top centre, the drag position first', () => {
    const heights = (id: string) => (id === 'p' ? 72 : undefined)
    const lines = bondLinesOf(list, positions, new Map([['c', { x: 400, y: 300 }]]), offsets, heights)
    expect(lines).toEqual([
      { x1: 930, y1: 872, x2: 1330, y2: 1100 },
      { x1: 1330, y1: 1150, x2: 930, y2: 800 },
    ])
  })

  it('puts a centre at half the rendered height, 25 without a card, from the stored position', () => {
    expect(atomCenterOf('c', positions, offsets, () => 90)).toEqual({ x: 1030, y: 1045 })
    expect(atomCenterOf('c', positions, offsets, noHeights)).toEqual({ x: 1030, y: 1025 })
  })

  it('draws a link only when both ends are shown, with its mid-point and note mark', () => {
    const links = [
      { id: 'l1', from_id: 'p', to_id: 'c', session_id: S, note: 'why' },
      { id: 'l2', from_id: 'p', to_id: 'c', session_id: S, note: '' },
      { id: 'l3', from_id: 'p', to_id: 'gone', session_id: S },
    ]
    const center = (id: string) => atomCenterOf(id, positions, offsets, noHeights)
    const bonds = skiaBondsOf(links, new Set(['p', 'c']), center)
    expect(bonds.map((b) => [b.id, b.hasNote])).toEqual([
      ['l1', true],
      ['l2', false],
    ])
    expect(bonds[0]).toMatchObject({ x1: 930, y1: 825, x2: 1030, y2: 1025, mx: 980, my: 925 })
  })
})

describe('zoom', () => {
  it.each([
    [1, 120, 0.92],
    [1, -120, 1.08],
    [1, 0, 1.08],
    [2, -120, 2],
    [0.15, 120, 0.15],
    [0.15, -1, 0.23],
    [0.2, 120, 0.15],
    [1.95, -120, 2],
  ])('from %s with delta %s gives %s', (zoom, delta, next) => {
    expect(wheelZoom(zoom, delta)).toBe(next)
  })

  it('keeps the field point under the pointer', () => {
    const scroll = { left: 300, top: 200 }
    const after = zoomScroll(scroll, 100, 50, 1, 1.08)
    expect((scroll.left + 100) / 1).toBeCloseTo((after.left + 100) / 1.08)
    expect((scroll.top + 50) / 1).toBeCloseTo((after.top + 50) / 1.08)
  })
})

describe('fit and automatic scrolls', () => {
  it('centres field point (990, 900) at 0.8 for a lone root at (60, 60)', () => {
    const list = [atom('r'), atom('c', 'r')]
    const positions = { r: { x: 60, y: 60 }, c: { x: 2000, y: 2000 } }
    const offsets = originOffsetsOf(list, positions)
    const box = fitBoxOf(list, displayDepthsOf(list), positions)!
    expect(box).toEqual({ left: 60, top: 60, right: 320, bottom: 140 })
    const view = { w: 1000, h: 600 }
    const scroll = fitScroll(box, offsets, view.w, view.h)
    expect((scroll.left + view.w / 2) / 0.8).toBeCloseTo(990)
    expect((scroll.top + view.h / 2) / 0.8).toBeCloseTo(900)
  })

  it('takes every atom when none is a root, and gives no box without positions', () => {
    const loop = [atom('x', 'y'), atom('y', 'x')]
    const depths = new Map([
      ['x', 1],
      ['y', 2],
    ])
    expect(fitBoxOf(loop, depths, { y: { x: 10, y: 20 } })).toEqual({ left: 10, top: 20, right: 270, bottom: 100 })
    expect(fitBoxOf([atom('a')], new Map(), {})).toBeNull()
  })

  it('computes the start, head and centring scrolls', () => {
    expect(startScroll({ x: 800, y: 800 }, 1)).toEqual({ left: 752, top: 752 })
    expect(headScroll({ x: 100, y: 200 }, { x: 800, y: 800 }, 0.5, 1000)).toEqual({ left: 15, top: 440 })
    expect(fieldPointScroll(1000, 900, 2, 800, 600)).toEqual({ left: 1600, top: 1500 })
  })
})

describe('re-layout after an expansion', () => {
  const h50 = () => 50

  it('stacks three children at 230, 295, 360 and pushes the sibling at 300 to 425', () => {
    const list = [
      atom('g'),
      atom('p', 'g'),
      atom('s', 'g'),
      atom('c1', 'p'),
      atom('c2', 'p'),
      atom('c3', 'p'),
      atom('sd', 's'),
    ]
    const positions: PositionMap = {
      g: { x: 100, y: -30 },
      p: { x: 100, y: 100 },
      s: { x: 400, y: 300 },
      sd: { x: 400, y: 430 },
      c1: { x: 100, y: 230 },
      c2: { x: 100, y: 302 },
      c3: { x: 100, y: 374 },
    }
    const moves = Object.fromEntries(relayoutMoves('p', list, positions, h50, false).map((m) => [m.id, [m.x, m.y]]))
    expect(moves).toEqual({ c1: [100, 230], c2: [100, 295], c3: [100, 360], s: [400, 425], sd: [400, 555] })
  })

  it('sorts by y, moves a subtree with its child and measures its bottom, skipping branches without a position', () => {
    const list = [
      atom('p'),
      atom('b', 'p'),
      atom('a', 'p'),
      atom('n', 'p', { noise: true }),
      atom('ad', 'a'),
      atom('lost', 'a'),
      atom('lostc', 'lost'),
    ]
    const positions: PositionMap = {
      p: { x: 0, y: 0 },
      a: { x: 0, y: 200 },
      ad: { x: 0, y: 300 },
      lostc: { x: 0, y: 900 },
      n: { x: 500, y: 500 },
    }
    const heights = (id: string) => (id === 'a' ? 60 : undefined)
    const moves = Object.fromEntries(relayoutMoves('p', list, positions, heights, false).map((m) => [m.id, [m.x, m.y]]))
    // b has no position (y 0) and comes first; a rises by 15 and takes ad along; lost ends its branch.
    expect(moves).toEqual({ b: [0, 130], a: [0, 185], ad: [0, 285] })
  })

  it('pushes only roots of the same session below a root parent', () => {
    const list = [
      atom('p'),
      atom('c', 'p'),
      atom('r2'),
      atom('r0'),
      atom('other', null, { session_id: 's2' }),
      atom('kid', 'q'),
    ]
    const positions: PositionMap = {
      p: { x: 0, y: 100 },
      c: { x: 0, y: 230 },
      r2: { x: 600, y: 200 },
      r0: { x: 300, y: 50 },
      other: { x: 0, y: 200 },
      kid: { x: 0, y: 200 },
    }
    const moves = Object.fromEntries(relayoutMoves('p', list, positions, h50, false).map((m) => [m.id, [m.x, m.y]]))
    expect(moves).toEqual({ c: [0, 230], r2: [600, 295] })
  })

  it('lays cluster children in one row under the parent and leaves their descendants', () => {
    const list = [atom('p'), atom('c1', 'p'), atom('c2', 'p'), atom('c3', 'p'), atom('d', 'c1')]
    const positions: PositionMap = {
      p: { x: 100, y: 100 },
      c1: { x: 0, y: 300 },
      c2: { x: 0, y: 200 },
      d: { x: 5, y: 5 },
    }
    expect(relayoutMoves('p', list, positions, h50, true)).toEqual([
      { id: 'c3', x: -180, y: 230 },
      { id: 'c2', x: 100, y: 230 },
      { id: 'c1', x: 380, y: 230 },
    ])
  })

  it('does nothing when the parent has no position or no shown children', () => {
    const list = [atom('p'), atom('n', 'p', { noise: true })]
    expect(relayoutMoves('p', list, {}, h50, false)).toEqual([])
    expect(relayoutMoves('p', list, { p: { x: 0, y: 0 } }, h50, false)).toEqual([])
  })
})

describe('what is drawn near the view', () => {
  // A 1000 × 600 px view scrolled to (800, 400) at zoom 0.8: field x 1000 to 2250, y 500 to 1250.
  const view = viewBoxOf({ left: 800, top: 400 }, 1000, 600, 0.8)

  it('draws the view grown by half its size on each side, and keeps that box while the view stays in it', () => {
    expect(view).toEqual({ left: 1000, top: 500, right: 2250, bottom: 1250 })
    const drawn = drawnBoxFor(null, view)
    expect(drawn).toEqual({ left: 375, top: 125, right: 2875, bottom: 1625 })
    const panned = viewBoxOf({ left: 1200, top: 600 }, 1000, 600, 0.8)
    expect(drawnBoxFor(drawn, panned)).toBe(drawn)
    // Past the edge: a new box around the new view.
    const far = viewBoxOf({ left: 1800, top: 400 }, 1000, 600, 0.8)
    expect(drawnBoxFor(drawn, far)).toEqual({ left: 1625, top: 125, right: 4125, bottom: 1625 })
    // Zoomed far in: the old box would draw far more than needed.
    const close = viewBoxOf({ left: 3000, top: 1600 }, 1000, 600, 2)
    expect(drawnBoxFor(drawn, close)).toEqual({ left: 1250, top: 650, right: 2250, bottom: 1250 })
  })

  it('takes a card that reaches into the box and a line that crosses it, even with both ends outside', () => {
    const box = { left: 1000, top: 500, right: 2000, bottom: 1000 }
    const offsets = { x: 800, y: 800 }
    expect(cardMeets({ x: -50, y: -400 }, offsets, box)).toBe(true)
    expect(cardMeets({ x: -70, y: -400 }, offsets, box)).toBe(false)
    expect(cardMeets({ x: 1200, y: 200 }, offsets, box)).toBe(true)
    expect(cardMeets({ x: 1201, y: 200 }, offsets, box)).toBe(false)
    expect(cardMeets(undefined, { x: 1000, y: 500 }, box)).toBe(true)
    expect(lineMeets({ x1: 500, y1: 700, x2: 2500, y2: 800 }, box)).toBe(true)
    expect(lineMeets({ x1: 500, y1: 1100, x2: 2500, y2: 1200 }, box)).toBe(false)
  })

  it('clamps a zoom step’s scroll as the scroll area does', () => {
    const content = { width: 3000, height: 2000 }
    expect(clampScroll({ left: -20, top: 5000 }, content, 1000, 600)).toEqual({ left: 0, top: 1400 })
    expect(clampScroll({ left: 500, top: 300 }, { width: 800, height: 500 }, 1000, 600)).toEqual({ left: 0, top: 0 })
  })
})
