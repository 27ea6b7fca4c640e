import { describe, expect, it } from 'vitest'
import {
  cleanAiAnswer,
  detectFormat,
  parseHtmlBlocks,
  parseHtmlSections,
  splitChatTurns,
  splitMarkdownSections,
  stripTags,
} from './formats'

const titlesAndParents = (items: { title: string; parent_index?: number | null }[]) =>
  items.map((i) => [i.title, i.parent_index ?? null])

describe('detectFormat', () => {
  it.each([
    ['# Title\n<p>para</p>', 'html'],
    ['intro <H2 class="x">Head</H2>', 'html'],
    ['<article>x</article>', 'html'],
    ['<pre>code</pre> and <b>bold</b>', 'text'],
    ['<header>x</header>', 'text'],
    ['AI: hello', 'chat'],
    ['notes\nhuman : hi', 'chat'],
    ['The user: said', 'text'],
    ['# Heading', 'markdown'],
    ['text\n### Three', 'markdown'],
    ['#### Notes', 'text'],
    ['#hashtag', 'text'],
    ['plain words', 'text'],
    ['', 'text'],
  ])('%j is %s', (text, format) => {
    expect(detectFormat(text)).toBe(format)
  })
})

describe('stripTags', () => {
  it.each([
    ['<b>A</b>&amp;lt;B', 'A <B'],
    ['&nbsp;x', '&nbsp;x'],
    ['<p>one</p>\n\n<p>two\tthree</p>', 'one two three'],
    ['&lt;b&gt; &apos;q&apos; &quot;d&quot; &AMP;', '<b> \'q\' "d" &AMP;'],
    ['a<>b', 'a<>b'],
    ['a <<b>c', 'a c'],
    ['x < y and z', 'x < y and z'],
    ['<a\nhref="x">link</a>', 'link'],
    ['   ', ''],
  ])('%j → %j', (html, text) => {
    expect(stripTags(html)).toBe(text)
  })
})

describe('parseHtmlSections', () => {
  it('follows heading levels after an introduction', () => {
    const html = '<p>lead</p><h1>A</h1><p>a</p><h2>B</h2><p>b</p><h2>C</h2><h1>D</h1><p>d</p>'
    const items = parseHtmlSections(html)
    expect(titlesAndParents(items)).toEqual([
      ['Introduction', null],
      ['A', null],
      ['B', 1],
      ['C', 1],
      ['D', null],
    ])
    expect(items[2]!.raw_content).toBe('<h2>B</h2><p>b</p>')
    expect(items[1]!.raw_content).toBe('<h1>A</h1><p>a</p>')
  })

  it.each([
    [
      'a jump from h1 to h3 hangs under the h1',
      '<h1>A</h1><h3>C</h3>',
      [
        ['A', null],
        ['C', 0],
      ],
    ],
    [
      'an h2 after an h3 closes the h3',
      '<h2>A</h2><h3>B</h3><h2>C</h2><h3>D</h3>',
      [
        ['A', null],
        ['B', 0],
        ['C', null],
        ['D', 2],
      ],
    ],
    [
      'a part of an image only is skipped',
      '<h2>A</h2>x<h2 ><img src="i.png"></h2><h2>B</h2>y',
      [
        ['A', null],
        ['B', null],
      ],
    ],
    ['an empty heading with text after it gives an empty title', '<h2><img src="i"></h2><p>text</p>', [['', null]]],
    ['the closing level need not match', '<h2>A</h3><p>t</p>', [['A', null]]],
    ['an unclosed heading is an introduction', '<h2>A<p>t</p>', [['Introduction', null]]],
    [
      'headings are case-insensitive',
      '<H1>A</H1><h2 id="b">B &amp; C</H2>',
      [
        ['A', null],
        ['B & C', 0],
      ],
    ],
    ['no headings gives one introduction', '<p>only text</p>', [['Introduction', null]]],
    ['no content gives nothing', '  <br> <img src="x">  ', []],
    ['a lone unclosed < is text', '<br> <', [['Introduction', null]]],
  ])('%s', (_, html, expected) => {
    expect(titlesAndParents(parseHtmlSections(html))).toEqual(expected)
  })

  it('adds block items after each section when deep', () => {
    const html =
      '<p>Lead paragraph</p><h2>B</h2><p>First paragraph</p><ul><li>Alpha</li><li>Beta item<ul><li>inner</li></ul></li><li>Yes</li></ul>' +
      '<div>bare div text<blockquote>Quoted words</blockquote></div><h3>C</h3><pre>code  block\nline</pre>'
    const items = parseHtmlSections(html, true)
    expect(titlesAndParents(items)).toEqual([
      ['Introduction', null],
      ['Lead paragraph', 0],
      ['B', null],
      ['First paragraph', 2],
      ['Alpha', 2],
      ['Beta iteminner', 2],
      ['Quoted words', 2],
      ['C', 2],
      ['code  block\nline', 7],
    ])
    expect(items[8]!.raw_content).toBe('code  block\nline')
  })
})

describe('parseHtmlBlocks', () => {
  it.each([
    ['a heading alone yields nothing', '<h2>Title</h2>  ', []],
    ['short texts are dropped, longer kept', '<h2>T</h2><ul><li>Yes</li><li>Tomatoes</li></ul>', ['Tomatoes']],
    ['bare text in a div yields nothing', '<div>plain text here</div>', []],
    [
      'ordered lists and nested blocks',
      '<section><ol><li>first one</li></ol><p>para <b>bold</b></p></section>',
      ['first one', 'para bold'],
    ],
    ['an implied paragraph has no text', '</p>stray words <li>loose item</li>', []],
    [
      'block tags in any case and spacing',
      '<P>Upper case</P><pre\n>code here</pre><param>',
      ['Upper case', 'code here'],
    ],
    [
      'only direct list items are taken',
      '<ul><div><li>wrapped item</li></div><li>direct item</li></ul>',
      ['direct item'],
    ],
  ])('%s', (_, html, titles) => {
    const items = parseHtmlBlocks(html, 4)
    expect(items.map((i) => i.title)).toEqual(titles)
    for (const item of items) expect(item).toEqual({ title: item.title, raw_content: item.title, parent_index: 4 })
  })
})

describe('splitChatTurns', () => {
  it.each([
    [
      'User: Hi\nAssistant: Hello there\nUser:',
      [
        ['User: Hi', 'User: Hi'],
        ['Assistant: Hello there', 'Assistant: Hello there'],
      ],
    ],
    [
      'Note: preface\nhuman : hi\nline two\nAI:ok',
      [
        ['Note: preface', 'Note: preface'],
        ['human: hi\nline two', 'human : hi\nline two'],
        ['AI: ok', 'AI:ok'],
      ],
    ],
    ['preface without colon\nUser: q', [['User: q', 'User: q']]],
    ['  \n', []],
  ])('%j', (text, expected) => {
    const items = splitChatTurns(text)
    expect(items.map((i) => [i.title, i.raw_content])).toEqual(expected)
    for (const item of items) expect(item).not.toHaveProperty('parent_index')
  })
})

describe('splitMarkdownSections', () => {
  it.each([
    [
      'Intro text\n# A\nx\n### a1\ny\n## B\nz',
      [
        ['Intro', 'Intro text'],
        ['A', '# A\nx\n### a1\ny'],
        ['B', '## B\nz'],
      ],
    ],
    ['no headings at all\n### deep', [['Intro', 'no headings at all\n### deep']]],
    ['#  Spaced title  \nbody', [['Spaced title', '#  Spaced title  \nbody']]],
    [' \n\t', []],
  ])('%j', (text, expected) => {
    const items = splitMarkdownSections(text)
    expect(items.map((i) => [i.title, i.raw_content])).toEqual(expected)
    for (const item of items) expect(item).not.toHaveProperty('parent_index')
  })
})

describe('cleanAiAnswer', () => {
  it.each([
    ['```json\n[{"a":1}]\n```', '[{"a":1}]'],
    ['```JSON [1]```', '[1]'],
    ['```\n[2]\n```', '[2]'],
    ['<think>hmm</think>\n[1, <THINK>x\ny</think>2]', '[1, 2]'],
    ['<think>a</think>[3]<think>unclosed', '[3]<think>unclosed'],
    ['text ``` in the middle ```', 'text ``` in the middle'],
    ['prefix ```json [1]', 'prefix ```json [1]'],
    ['  [4]  ', '[4]'],
  ])('%j → %j', (answer, cleaned) => {
    expect(cleanAiAnswer(answer)).toBe(cleaned)
  })
})

describe('hostile input stays linear', () => {
  const mib = 2 * 1024 * 1024
  it.each([
    ['unclosed tags', '<'.repeat(mib)],
    ['white space', ' '.repeat(mib) + 'x'],
    ['one long line', 'word '.repeat(mib / 5)],
    ['unclosed headings', '<h1a>'.repeat(mib / 5)],
    ['unclosed think blocks', '<think>'.repeat(mib / 7) + ' ```'],
  ])('%s, 2 MiB', (_, text) => {
    const started = performance.now()
    stripTags(text)
    detectFormat(text)
    cleanAiAnswer(text)
    parseHtmlSections(text)
    splitMarkdownSections(text)
    splitChatTurns(text)
    // Quadratic scans take minutes here; the linear ones well under a second.
    expect(performance.now() - started).toBeLessThan(5000)
  })
})
