import { describe, expect, it } from 'vitest'
import { makeAtom } from '../testing/records'
import {
  ancestorsOf,
  atomsById,
  childrenIn,
  childrenIndex,
  descendantsOf,
  walkAncestors,
  walkDescendants,
  type TreeOrder,
} from './atom-tree'
import type { Atom } from './types'

const atom = (id: string, parent: string | null) => makeAtom({ id, parent_id: parent, session_id: 's' })
const ids = (list: readonly Atom[]) => list.map((a) => a.id)

//        r
//     a     b
//   a1 a2   b1
//   |
//   a11
const tree = [
  atom('r', null),
  atom('a', 'r'),
  atom('b', 'r'),
  atom('a1', 'a'),
  atom('b1', 'b'),
  atom('a2', 'a'),
  atom('a11', 'a1'),
  atom('other', null),
]

// A parent cycle x → y → z → x, with w hanging below y.
const loop = [atom('x', 'z'), atom('y', 'x'), atom('z', 'y'), atom('w', 'y')]

describe('children', () => {
  it('lists each parent’s children in list order, and none for a leaf or an unknown id', () => {
    const index = childrenIndex(tree)
    expect(ids(childrenIn(index, 'r'))).toEqual(['a', 'b'])
    expect(ids(childrenIn(index, 'a'))).toEqual(['a1', 'a2'])
    expect(childrenIn(index, 'a11')).toEqual([])
    expect(childrenIn(index, 'nobody')).toEqual([])
    expect(index.has('other')).toBe(false)
  })

  it('takes the first atom of an id, as a search through the list finds it', () => {
    const first = atom('d', null)
    const byId = atomsById([first, atom('d', 'r'), atom('e', 'd')])
    expect(byId.get('d')).toBe(first)
    expect([...byId.keys()]).toEqual(['d', 'e'])
  })
})

describe('descendants', () => {
  it.each<[TreeOrder, string[]]>([
    ['depth-first', ['a', 'a1', 'a11', 'a2', 'b', 'b1']],
    ['breadth-first', ['a', 'b', 'a1', 'a2', 'b1', 'a11']],
  ])('walks %s below the atom, the atom itself left out', (order, expected) => {
    expect(ids(descendantsOf(childrenIndex(tree), 'r', order))).toEqual(expected)
    expect(descendantsOf(childrenIndex(tree), 'a11', order)).toEqual([])
  })

  it.each<TreeOrder>(['depth-first', 'breadth-first'])(
    '%s: gives each atom its generation, and a refused atom’s subtree is passed over',
    (order) => {
      const met: [string, number][] = []
      walkDescendants(
        childrenIndex(tree),
        'r',
        (a, generation) => {
          met.push([a.id, generation])
          return a.id !== 'a1'
        },
        order,
      )
      expect(new Map(met)).toEqual(
        new Map([
          ['a', 1],
          ['a1', 2],
          ['a2', 2],
          ['b', 1],
          ['b1', 2],
        ]),
      )
    },
  )

  it.each<TreeOrder>(['depth-first', 'breadth-first'])(
    '%s: walks a parent cycle once and never comes back to the atom it starts from',
    (order) => {
      const index = childrenIndex(loop)
      const met: string[] = []
      walkDescendants(index, 'x', (a) => void met.push(a.id), order)
      expect(met.sort()).toEqual(['w', 'y', 'z'])
      expect(ids(descendantsOf(index, 'y', order)).sort()).toEqual(['w', 'x', 'z'])
    },
  )

  it('takes an id met twice once: two atoms that share an id under one parent', () => {
    const twins = [atom('p', null), atom('t', 'p'), atom('t', 'p'), atom('u', 't')]
    expect(ids(descendantsOf(childrenIndex(twins), 'p'))).toEqual(['t', 'u'])
    expect(descendantsOf(childrenIndex(twins), 'p', 'breadth-first')[0]).toBe(twins[1])
  })
})

describe('ancestors', () => {
  it('lists the ancestors root first, and stops at a parent that is not among the atoms', () => {
    const byId = atomsById(tree)
    expect(ids(ancestorsOf(byId, 'a11'))).toEqual(['r', 'a', 'a1'])
    expect(ancestorsOf(byId, 'r')).toEqual([])
    expect(ancestorsOf(byId, 'nobody')).toEqual([])
    expect(ids(ancestorsOf(atomsById([atom('c', 'gone'), atom('d', 'c')]), 'd'))).toEqual(['c'])
  })

  it('walks a parent cycle once, the atom itself left out', () => {
    const byId = atomsById(loop)
    expect(ids(ancestorsOf(byId, 'x'))).toEqual(['y', 'z'])
    expect(ids(ancestorsOf(byId, 'w'))).toEqual(['z', 'x', 'y'])
    expect(ids(ancestorsOf(atomsById([atom('s', 's')]), 's'))).toEqual([])
  })

  it('walks up from the parent and stops where the visit says', () => {
    const met: string[] = []
    walkAncestors(atomsById(tree), 'a11', (a) => {
      met.push(a.id)
      return a.id !== 'a'
    })
    expect(met).toEqual(['a1', 'a'])
  })
})

describe('a deep chain', { timeout: 30_000 }, () => {
  // Deeper than any call stack: a walk that recursed would overflow, one that
  // scanned the list per atom would take minutes.
  const n = 30_000
  const chain = Array.from({ length: n }, (_, i) => atom(`c${i}`, i === 0 ? null : `c${i - 1}`))

  it.each<TreeOrder>(['depth-first', 'breadth-first'])('%s: walks every generation below the top', (order) => {
    let deepest = 0
    const below = descendantsOf(childrenIndex(chain), 'c0', order)
    walkDescendants(childrenIndex(chain), 'c0', (_, generation) => void (deepest = generation), order)
    expect(below.length).toBe(n - 1)
    expect(below[n - 2]!.id).toBe(`c${n - 1}`)
    expect(deepest).toBe(n - 1)
  })

  it('walks up from the bottom to the top', () => {
    const above = ancestorsOf(atomsById(chain), `c${n - 1}`)
    expect(above.length).toBe(n - 1)
    expect(above[0]!.id).toBe('c0')
  })
})
