import { describe, expect, it } from 'vitest'
import { urlScheme } from './url'

describe('urlScheme', () => {
  it.each([
    ['https://example.org/', 'https'],
    ['HTTPS://example.org/', 'https'],
    ['  mailto:a@example.org', 'mailto'],
    ['JaVaScRiPt:alert(1)', 'javascript'],
    ['java\tscript:alert(1)', 'javascript'],
    ['j\na\rv\ta\nscript:x', 'javascript'],
    ['\u0000\u001f javascript:x', 'javascript'],
    ['data:text/html,x', 'data'],
    ['web+app.v-2:x', 'web+app.v-2'],
    ['page.html', null],
    ['/a:b', null],
    ['1http://x', null],
    ['\u00a0javascript:x', null],
    ['', null],
  ])('urlScheme(%j) = %j', (url, expected) => {
    expect(urlScheme(url)).toBe(expected)
  })
})
