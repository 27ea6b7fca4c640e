import { describe, expect, it } from 'vitest'
import { cutWithEllipsis, firstUnits } from './text-cut'

const smile = '😀' // two code units
const x = (n: number) => 'x'.repeat(n)

describe('firstUnits', () => {
  it.each([
    ['a short text whole', 'short', 50, 'short'],
    ['exactly n units whole', x(50), 50, x(50)],
    ['the first n units of a longer text', x(80), 50, x(50)],
    ['a pair that ends exactly at n whole', x(48) + smile + 'y', 50, x(48) + smile],
    ['a pair across the cut left out', x(49) + smile + 'more', 50, x(49)],
    ['a text of pairs only, cut before the split pair', smile.repeat(30), 59, smile.repeat(29)],
    ['an empty text', '', 50, ''],
    ['nothing for n = 0', 'abc', 0, ''],
    ['a lone low surrogate at the start stays (nothing to split)', '\udc00' + x(10), 5, '\udc00' + x(4)],
  ])('%s', (_, text, n, cut) => {
    expect(firstUnits(text, n)).toBe(cut)
    expect(firstUnits(text, n).length).toBeLessThanOrEqual(n)
    // Never a lone high surrogate at the end.
    expect(/[\ud800-\udbff]$/.test(firstUnits(text, n))).toBe(false)
  })
})

describe('cutWithEllipsis', () => {
  it.each([
    ['at most n units whole', x(60), 60, x(60)],
    ['one unit more: n units and "…"', x(61), 60, `${x(60)}…`],
    ['a pair across the cut left out before "…"', x(21) + smile + 'tail', 22, `${x(21)}…`],
    ['a pair ending at n kept before "…"', x(20) + smile + 'tail', 22, `${x(20)}${smile}…`],
    ['a text of n units ending in a pair whole', x(46) + smile, 48, x(46) + smile],
  ])('%s', (_, text, n, shown) => {
    expect(cutWithEllipsis(text, n)).toBe(shown)
  })
})
