import { describe, expect, it } from 'vitest'
import { blockTextsFromMarkup } from './html-blocks'

describe('blockTextsFromMarkup', () => {
  it.each([
    [
      'lists, paragraphs and quotes in document order',
      '<p>One <b>bold</b></p><ul><li>a b</li><li>c<ul><li>d</li></ul></li></ul><blockquote>Q <p>in</p></blockquote>',
      ['One bold', 'a b', 'cd', 'Q in'],
    ],
    [
      'blocks inside other elements',
      '<div><span>x</span> y <p>Inner</p></div><section><pre>z</pre></section>',
      ['Inner', 'z'],
    ],
    ['only the direct items of a list', '<ol><div><li>no</li></div><li>yes item</li></ol>', ['yes item']],
    ['an item outside a list is passed through', '<span><li>loose <p>para</p></li></span>', ['para']],
    [
      'the line feed after <pre> is dropped, also from a reference',
      '<pre>\nline\n</pre><pre>&#10;ref</pre>',
      ['line\n', 'ref'],
    ],
    ['inside an item too', '<ul><li>ab<pre>\ncd</pre></li></ul>', ['abcd']],
    ['character references', '<p>&amp;&lt;&gt;&quot;&apos;&nbsp;&#65;&#x42; & x</p>', ['&<>"\'\u00a0AB & x']],
    [
      'attributes, quoted or not',
      `<p class="a>b" data-x='y' hidden>t</p><a href=/x/y>l</a><P ID=z >u</P >`,
      ['t', 'u'],
    ],
    ['line breaks as the parser reads them', '<p>a\r\nb\rc</p>', ['a\nb\nc']],
    ['elements left open at the end', '<ul><li>open item', ['open item']],
    ['a < that opens no tag is text', '<p>1 < 2 <br/> x</p>', ['1 < 2  x']],
    ['definitions', '<dl><dt>term</dt><dd><p>def</p></dd></dl>', ['def']],
  ])('%s', (_, markup, texts) => {
    expect(blockTextsFromMarkup(markup)).toEqual(texts)
  })

  // Markup that the HTML parser builds into another tree than the one written
  // (closing, moving or reopening elements), or that needs its full tables.
  it.each([
    ['a paragraph opened in a paragraph', '<p>a<p>b'],
    ['a block in a paragraph', '<p><div>x</div></p>'],
    ['an item opened in an open item', '<ul><li>a<li>b</ul>'],
    ['a definition opened in an open one', '<dl><dt>a<dd>b</dl>'],
    ['a heading opened in a heading', '<h2>a<h3>b</h3></h2>'],
    ['misnested formatting', '<b><i>x</b></i>'],
    ['a link in a link', '<a>x<a>y</a></a>'],
    ['an end tag that closes more than one element', '<div><span>x</div>'],
    ['a stray end tag', 'x</span><p>y</p>'],
    ['a comment', '<!-- c --><p>x</p>'],
    ['a table', '<table><tr><td><p>x</p></td></tr></table>'],
    ['a script', '<script>"<p>"</script>'],
    ['an element outside the known set', '<custom-el><p>x</p></custom-el>'],
    ['a named reference outside the known set', '<p>AT&T</p>'],
    ['a reference without its semicolon', '<p>&amp x</p>'],
    ['a reference to a control character', '<p>&#0;&#128;</p>'],
    ['a NUL character', '<p>a\0b</p>'],
    ['a tag left open at the end', '<p class="x'],
    ['attributes without space between them', '<p a="x"b>y</p>'],
    ['an end tag with attributes', '<p>x</p a>'],
  ])('%s: left to the DOM parser', (_, markup) => {
    expect(blockTextsFromMarkup(markup)).toBeNull()
  })
})
