import { describe, expect, it } from 'vitest'
import {
  backgroundImageUrl,
  documentLinkPattern,
  extractBodyMedia,
  extractMedia,
  isUsableUrl,
  resolveMediaUrl,
  srcsetUrls,
  type MediaItem,
} from './media'

const base = 'https://example.com/articles/page.html?x=1#here'

describe('extractMedia', () => {
  it.each<[string, string, string | undefined, MediaItem[]]>([
    [
      'a relative img resolves against the base directory',
      '<img src="img/a.png">',
      base,
      [{ type: 'image', url: 'https://example.com/articles/img/a.png' }],
    ],
    [
      'without a base the reference stays as written',
      '<img src="img/a.png">',
      undefined,
      [{ type: 'image', url: 'img/a.png' }],
    ],
    ['a fragment-only href is skipped without a base', '<a href="#top">Top</a>', undefined, []],
    [
      'a fragment-only href with a base is the page with that fragment',
      '<a href="#top">Top</a>',
      base,
      [{ type: 'link', url: 'https://example.com/articles/page.html?x=1#top', text: 'Top' }],
    ],
    ['javascript: is skipped without a base', '<a href="javascript:alert(1)">x</a>', undefined, []],
    ['javascript: is skipped with a base', '<a href="javascript:alert(1)">x</a>', base, []],
    [
      'javascript: in any case, or broken by a tab or line break, is skipped without a base',
      '<a href="JaVaScRiPt:alert(1)">a</a><a href="java&#9;script:alert(1)">b</a><a href="java&#10;script:x">c</a>',
      undefined,
      [],
    ],
    ['the href "/" is skipped without a base', '<a href="/">Home</a>', undefined, []],
    [
      'the href "/" with a base is the site root',
      '<a href="/">Home</a>',
      base,
      [{ type: 'link', url: 'https://example.com/', text: 'Home' }],
    ],
    [
      'documents by extension, tested as written; a longer extension is a link',
      '<a href="Report.PDF?download=1">r</a><a href="slides.pptx#page=2">s</a><a href="notes.pdf.bak">n</a>',
      undefined,
      [
        { type: 'doc', url: 'Report.PDF?download=1', text: 'r' },
        { type: 'doc', url: 'slides.pptx#page=2', text: 's' },
        { type: 'link', url: 'notes.pdf.bak', text: 'n' },
      ],
    ],
    [
      'srcset images follow the src of the same element, with its alt',
      '<img src="s.png" alt="pic" srcset="a.png 1x, b.png 2x">',
      undefined,
      [
        { type: 'image', url: 's.png', alt: 'pic' },
        { type: 'image', url: 'a.png', alt: 'pic' },
        { type: 'image', url: 'b.png', alt: 'pic' },
      ],
    ],
    [
      'an og:image that is also an img src is one item, marked og, without alt',
      '<meta property="og:image" content="hero.jpg"><img src="hero.jpg" alt="Hero">',
      undefined,
      [{ type: 'image', url: 'hero.jpg', og: true }],
    ],
    [
      'the same URL as image and link gives two items',
      '<img src="x.png"><a href="x.png">x</a>',
      undefined,
      [
        { type: 'image', url: 'x.png' },
        { type: 'link', url: 'x.png', text: 'x' },
      ],
    ],
    [
      'an empty href with a base is the page without its fragment',
      '<a href="">self</a>',
      base,
      [{ type: 'link', url: 'https://example.com/articles/page.html?x=1', text: 'self' }],
    ],
    ['an empty href without a base is skipped', '<a href="">self</a>', undefined, []],
    ['a link without text has no text', '<a href="q.html">  </a>', undefined, [{ type: 'link', url: 'q.html' }]],
    [
      'an img with an empty alt keeps the empty alt; one without alt has none',
      '<img src="e.png" alt=""><img src="n.png">',
      undefined,
      [
        { type: 'image', url: 'e.png', alt: '' },
        { type: 'image', url: 'n.png' },
      ],
    ],
    [
      'the order: og, img, picture sources, backgrounds, video, audio, links',
      `<a href="l.html">l</a><audio src="a.mp3"><source src="a.ogg"></audio>
       <video src="v.mp4"><source src="v.webm"></video><div style="background-image: url('bg.jpg')"></div>
       <picture><source srcset="p.webp 1x"><img src="p.jpg"></picture><meta property="og:image" content="og.png">`,
      undefined,
      [
        { type: 'image', url: 'og.png', og: true },
        { type: 'image', url: 'p.jpg' },
        { type: 'image', url: 'p.webp' },
        { type: 'image', url: 'bg.jpg' },
        { type: 'video', url: 'v.mp4' },
        { type: 'video', url: 'v.webm' },
        { type: 'audio', url: 'a.mp3' },
        { type: 'audio', url: 'a.ogg' },
        { type: 'link', url: 'l.html', text: 'l' },
      ],
    ],
    [
      'only the first og:image meta counts, and an empty content gives nothing',
      '<meta property="og:image" content=""><meta property="og:image" content="second.png">',
      undefined,
      [],
    ],
    [
      'a source outside picture, the background shorthand and empty srcs are not read',
      '<source srcset="x.png"><div style="background: url(y.png)"></div><img src=""><video src=""></video>',
      undefined,
      [],
    ],
    [
      'an unusable base leaves references as written',
      '<img src="img/a.png">',
      'not a url',
      [{ type: 'image', url: 'img/a.png' }],
    ],
    ['empty html gives nothing', '', base, []],
  ])('%s', (_name, html, baseUrl, expected) => {
    expect(extractMedia(html, baseUrl)).toEqual(expected)
  })

  it('reads malformed HTML as far as the parser makes sense of it and never runs or loads anything', () => {
    const html = '<div><img src="ok.png" onerror="window.__ran=1"><script>window.__ran=1</script><a href="b.html">b'
    expect(extractMedia(html)).toEqual([
      { type: 'image', url: 'ok.png' },
      { type: 'link', url: 'b.html', text: 'b' },
    ])
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined()
  })
})

describe('the helpers of extractMedia', () => {
  it.each([
    ['img/a.png', 'https://example.com/dir/page', 'https://example.com/dir/img/a.png'],
    ['img/a.png', undefined, 'img/a.png'],
    ['img/a.png', '', 'img/a.png'],
    ['https://other.org/x.png', 'https://example.com/', 'https://other.org/x.png'],
    ['x.png', 'relative/base', 'x.png'],
  ])('resolveMediaUrl(%j, %j) = %j', (reference, baseUrl, expected) => {
    expect(resolveMediaUrl(reference, baseUrl)).toBe(expected)
  })

  it.each([
    ['', false],
    ['   ', false],
    ['javascript:void(0)', false],
    ['  javascript:void(0)', false],
    ['JavaScript:void(0)', false],
    ['java\tscript:void(0)', false],
    ['\u0001 java\r\nscript:void(0)', false],
    ['javascript.html', true],
    ['#top', false],
    ['/', false],
    [' / ', false],
    ['/a', true],
    ['a.png', true],
  ])('isUsableUrl(%j) = %s', (url, expected) => {
    expect(isUsableUrl(url)).toBe(expected)
  })

  it.each([
    ['a.png 1x, b.png 2x', ['a.png', 'b.png']],
    ['  a.png   480w ,, #x 2x, javascript:x 3x, c.png', ['a.png', 'c.png']],
    ['', []],
  ])('srcsetUrls(%j)', (value, expected) => {
    expect(srcsetUrls(value)).toEqual(expected)
  })

  it.each([
    ['background-image: url("a.png")', 'a.png'],
    ["color: red; background-image:url( 'b.png' ) ; background-image: url(c.png)", 'b.png'],
    ['background-image : url(d.png)', 'd.png'],
    ['BACKGROUND-IMAGE: url(e.png)', null],
    ['background: url(f.png)', null],
    ['background-image: url("")', null],
  ])('backgroundImageUrl(%j) = %j', (style, expected) => {
    expect(backgroundImageUrl(style)).toBe(expected)
  })

  it.each([
    ['Report.PDF?download=1', true],
    ['slides.pptx#page=2', true],
    ['a/b/c.odp', true],
    ['file.docx', true],
    ['notes.pdf.bak', false],
    ['pdf', false],
    ['https://x.org/pdf/', false],
  ])('documentLinkPattern on %j is %s', (href, expected) => {
    expect(documentLinkPattern.test(href)).toBe(expected)
  })
})

describe('extractBodyMedia', () => {
  it.each([
    [
      'an image with empty alt and a link: the image is never a link too',
      'See ![](p.png) and [site](q.html).',
      { images: [{ alt: '', url: 'p.png' }], links: [{ text: 'site', url: 'q.html' }], total: 2 },
    ],
    [
      'URLs stay as written, repeats are kept, left to right',
      '[a](x) ![b](./y.png) [a](x)',
      {
        images: [{ alt: 'b', url: './y.png' }],
        links: [
          { text: 'a', url: 'x' },
          { text: 'a', url: 'x' },
        ],
        total: 3,
      },
    ],
    ['empty link text or url is no link', '[](x) [t]() ![i]()', { images: [], links: [], total: 0 }],
    [
      'a label runs to the first "]" and a URL to the first ")", across lines and brackets',
      '![x [y](z)](w) [a\nb](c]d) [[e](f)',
      {
        images: [{ alt: 'x [y', url: 'z' }],
        links: [
          { text: 'y', url: 'z' },
          { text: 'a\nb', url: 'c]d' },
          { text: '[e', url: 'f' },
        ],
        total: 4,
      },
    ],
    ['no body', undefined, { images: [], links: [], total: 0 }],
  ])('%s', (_name, body, expected) => {
    expect(extractBodyMedia(body)).toEqual(expected)
  })

  // The patterns that define the two forms, read by a regular-expression engine.
  const imageForm = /!\[([^\]]*)\]\(([^)]+)\)/g
  const linkForm = /(?<!!)\[([^\]]+)\]\(([^)]+)\)/g

  it('finds what the Markdown image and link patterns match, on many small bodies', () => {
    let seed = 27
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648
    const alphabet = '![]()a\n '
    for (let i = 0; i < 5000; i++) {
      const length = Math.floor(next() * 24)
      let body = ''
      while (body.length < length) body += alphabet[Math.floor(next() * alphabet.length)]
      const expected = {
        images: [...body.matchAll(imageForm)].map((m) => ({ alt: m[1], url: m[2] })),
        links: [...body.matchAll(linkForm)].map((m) => ({ text: m[1], url: m[2] })),
      }
      const found = extractBodyMedia(body)
      expect({ images: found.images, links: found.links }, JSON.stringify(body)).toEqual(expected)
      expect(found.total).toBe(expected.images.length + expected.links.length)
    }
  })

  // Bodies on which nested repetition takes time quadratic in their length (the
  // first two of these froze the window for many seconds at the smaller size).
  it.each([
    ['"["', '[', 60_000],
    ['"["', '[', 600_000],
    ['"[a]("', '[a](', 20_000],
    ['"[a]("', '[a](', 200_000],
    ['"!["', '![', 300_000],
    ['"![a]("', '![a](', 200_000],
    ['"[a"', '[a', 300_000],
  ])('a body of %s repeated %i times is read in one pass', (_name, unit, times) => {
    const body = unit.repeat(times)
    const started = performance.now()
    const found = extractBodyMedia(body)
    const elapsed = performance.now() - started
    expect(found.total).toBe(0)
    // A linear scan takes milliseconds; the quadratic patterns took seconds to minutes.
    expect(elapsed).toBeLessThan(1000)
  })
})
