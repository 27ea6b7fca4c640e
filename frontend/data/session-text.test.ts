import { describe, expect, it } from 'vitest'
import { atomsAsContext, estimateTokens, sanitizeFileName } from './session-text'

describe('atomsAsContext', () => {
  it('writes each atom as a titled block, blocks one blank line apart, empty bodies kept as empty lines', () => {
    expect(
      atomsAsContext([
        { title: 'One', body: 'first' },
        { title: 'Two', body: '' },
        { title: 'Three', body: 'a\nb' },
      ]),
    ).toBe('[ATOM: One]\nfirst\n\n[ATOM: Two]\n\n\n[ATOM: Three]\na\nb')
    expect(atomsAsContext([])).toBe('')
  })
})

describe('estimateTokens', () => {
  it.each([
    ['', '', 0],
    ['abcd', '', 1],
    ['abcd', 'e', 2],
    ['', '   ', 1],
    // an astral character counts as two UTF-16 units
    ['😀😀', '', 1],
  ])('context %j with %j typed is %i', (context, typed, tokens) => {
    expect(estimateTokens(context, typed)).toBe(tokens)
  })
})

describe('sanitizeFileName', () => {
  it.each([
    ['Hello World', 'hello_world'],
    ['Übersicht 2026!', '_bersicht_2026_'],
    ['', ''],
    ['😀', '__'],
    ['a/b\\c..d', 'a_b_c__d'],
  ])('%j becomes %j', (title, name) => {
    expect(sanitizeFileName(title)).toBe(name)
  })
})
