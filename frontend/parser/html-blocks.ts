// The texts of a section's blocks read straight off its markup, without a DOM
// document: the text of each list item of a list, and of each paragraph, quote
// and preformatted block, that the block walk of parseHtmlBlocks would take,
// in document order, untrimmed. A page of thousands of sections then costs one
// pass over its text instead of one document per section.
//
// Only markup that the HTML parser builds into exactly the tree it spells out
// is read here: elements from a known set, closed in the order they were
// opened (or left open at the end), no block opened inside an open paragraph,
// no list item or definition opened where the parser would close an earlier
// one, no link inside a link, and only a few character references. For such
// markup no element is closed, moved or reopened by the parser, so a stack of
// open elements is the tree. Anything else gives null, and the caller asks the
// DOM parser.

// What each known element does to the parse, as bits.
const closesParagraph = 1 // opening it closes an open paragraph; here that gives up instead
const isLink = 2
const isHeading = 4
const isListItem = 8
const isDefinition = 16
const isVoid = 32
// The parser's "special" elements among those that can be open here: the walk
// that closes an earlier list item or definition stops at them.
const stopsItemWalk = 64
const isList = 128
const isBlock = 256 // its text is taken whole

const elements = new Map<string, number>()
const define = (names: string, bits: number) => {
  for (const name of names.split(' ')) elements.set(name, bits)
}
define(
  'article aside center details dl fieldset figcaption figure footer header main nav section summary',
  closesParagraph | stopsItemWalk,
)
define('address div', closesParagraph)
define('p', closesParagraph | isBlock)
define('blockquote pre', closesParagraph | stopsItemWalk | isBlock)
define('ul ol', closesParagraph | stopsItemWalk | isList)
define('h1 h2 h3 h4 h5 h6', closesParagraph | stopsItemWalk | isHeading)
define('li', closesParagraph | stopsItemWalk | isListItem)
define('dd dt', closesParagraph | stopsItemWalk | isDefinition)
define('hr', closesParagraph | isVoid)
define('br img wbr input', isVoid)
define('a', isLink)
// Formatting elements, and elements the parser treats as any other.
define(
  'b big code em font i s small strike strong tt u span abbr cite mark sup sub time q kbd var samp dfn bdi bdo data ins del label',
  0,
)

// How the block walk meets an open element: its children visited, a list whose
// items are taken, the element whose text is being taken, or passed over.
const visit = 0
const list = 1
const taken = 2
const inert = 3

const namedReferences: Record<string, string> = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: '\u00a0',
}

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x09 || c === 0x0c
const isAsciiLetter = (c: number) => (c >= 0x61 && c <= 0x7a) || (c >= 0x41 && c <= 0x5a)
const isAsciiAlnum = (c: number) => isAsciiLetter(c) || (c >= 0x30 && c <= 0x39)
// Characters the tokenizer takes into a name or an unquoted value only with a parse error.
const stopsName = (c: number) =>
  isSpace(c) || c === 0x2f || c === 0x3e || c === 0x3d || c === 0x22 || c === 0x27 || c === 0x3c
const stopsValue = (c: number) =>
  isSpace(c) || c === 0x3e || c === 0x22 || c === 0x27 || c === 0x3c || c === 0x3d || c === 0x60

/** The index after a start tag's attributes and its '>', from the end of its name; -1 for anything unusual. */
function endOfStartTag(s: string, from: number): number {
  let j = from
  for (;;) {
    const before = j
    while (isSpace(s.charCodeAt(j))) j++
    const c = s.charCodeAt(j)
    if (c === 0x3e) return j + 1
    if (c === 0x2f) return s.charCodeAt(j + 1) === 0x3e ? j + 2 : -1
    if (j === before || Number.isNaN(c)) return -1
    const nameStart = j
    while (j < s.length && !stopsName(s.charCodeAt(j))) j++
    if (j === nameStart) return -1
    let k = j
    while (isSpace(s.charCodeAt(k))) k++
    if (s.charCodeAt(k) !== 0x3d) continue
    k++
    while (isSpace(s.charCodeAt(k))) k++
    const q = s.charCodeAt(k)
    if (q === 0x22 || q === 0x27) {
      const close = s.indexOf(q === 0x22 ? '"' : "'", k + 1)
      if (close < 0) return -1
      j = close + 1
    } else {
      const valueStart = k
      while (k < s.length && !stopsValue(s.charCodeAt(k))) k++
      if (k === valueStart) return -1
      j = k
    }
  }
}

/** A character reference at `at` (an '&'): its text and length; null to give up; '' length 1 for a bare '&'. */
function reference(s: string, at: number): { text: string; length: number } | null {
  const next = s.charCodeAt(at + 1)
  if (next === 0x23) {
    const hex = s.charCodeAt(at + 2) === 0x78 || s.charCodeAt(at + 2) === 0x58
    let j = at + (hex ? 3 : 2)
    const start = j
    while (j < s.length && (hex ? /[0-9a-fA-F]/ : /[0-9]/).test(s.charAt(j))) j++
    if (j === start || j - start > 7 || s.charCodeAt(j) !== 0x3b) return null
    const cp = parseInt(s.slice(start, j), hex ? 16 : 10)
    const plainCharacter =
      cp === 0x09 ||
      cp === 0x0a ||
      (cp >= 0x20 && cp < 0x7f) ||
      (cp >= 0xa0 && cp < 0xd800) ||
      (cp >= 0xe000 && cp <= 0x10ffff)
    return plainCharacter ? { text: String.fromCodePoint(cp), length: j + 1 - at } : null
  }
  if (!isAsciiAlnum(next)) return { text: '&', length: 1 }
  let j = at + 1
  while (j < s.length && isAsciiAlnum(s.charCodeAt(j))) j++
  const name = s.slice(at + 1, j)
  if (s.charCodeAt(j) !== 0x3b || !Object.hasOwn(namedReferences, name)) return null
  return { text: namedReferences[name] as string, length: j + 1 - at }
}

const special = /[<&\0]/g

/** The block texts of the markup in document order, untrimmed; null when only the DOM parser can tell. */
export function blockTextsFromMarkup(markup: string): string[] | null {
  const s = markup.includes('\r') ? markup.replace(/\r\n?/g, '\n') : markup
  const texts: string[] = []
  const tags: string[] = []
  const bits: number[] = []
  const modes: number[] = []
  let capture = -1 // index in the stack of the element whose text is being taken
  let buffer = ''
  let openParagraphs = 0
  let openLinks = 0
  // A line feed right after <pre> is not part of its text.
  let afterPre = false

  const text = (chunk: string) => {
    if (afterPre) {
      afterPre = false
      if (chunk.charCodeAt(0) === 0x0a) chunk = chunk.slice(1)
    }
    if (capture >= 0) buffer += chunk
  }
  const pop = () => {
    const tag = tags.pop() as string
    bits.pop()
    modes.pop()
    if (tag === 'p') openParagraphs--
    else if (tag === 'a') openLinks--
    if (tags.length === capture) {
      texts.push(buffer)
      buffer = ''
      capture = -1
    }
  }
  const open = (tag: string, kind: number): boolean => {
    if (kind & closesParagraph && openParagraphs > 0) return false
    const top = bits.length - 1
    if (kind & isHeading && top >= 0 && (bits[top] as number) & isHeading) return false
    if (kind & isLink && openLinks > 0) return false
    if (kind & (isListItem | isDefinition)) {
      const same = kind & (isListItem | isDefinition)
      for (let k = top; k >= 0; k--) {
        const b = bits[k] as number
        if (b & same) return false
        if (b & stopsItemWalk) break
      }
    }
    if (kind & isVoid) return true
    const parent = top < 0 ? visit : (modes[top] as number)
    let mode = inert
    if (parent === visit) mode = kind & isList ? list : kind & isBlock ? taken : visit
    else if (parent === list && kind & isListItem) mode = taken
    if (mode === taken) capture = tags.length
    tags.push(tag)
    bits.push(kind)
    modes.push(mode)
    if (tag === 'p') openParagraphs++
    else if (tag === 'a') openLinks++
    return true
  }

  let i = 0
  while (i < s.length) {
    special.lastIndex = i
    const found = special.exec(s)
    const at = found ? found.index : s.length
    if (at > i && (capture >= 0 || afterPre)) text(s.slice(i, at))
    if (!found) break
    const c = s.charCodeAt(at)
    if (c === 0) return null
    if (c === 0x26) {
      const ref = reference(s, at)
      if (!ref) return null
      text(ref.text)
      i = at + ref.length
      continue
    }
    const next = s.charCodeAt(at + 1)
    if (isAsciiLetter(next)) {
      let j = at + 2
      while (j < s.length && isAsciiAlnum(s.charCodeAt(j))) j++
      const tag = s.slice(at + 1, j).toLowerCase()
      const kind = elements.get(tag)
      if (kind === undefined) return null
      const end = endOfStartTag(s, j)
      if (end < 0 || !open(tag, kind)) return null
      afterPre = tag === 'pre'
      i = end
    } else if (next === 0x2f) {
      if (!isAsciiLetter(s.charCodeAt(at + 2))) return null
      let j = at + 3
      while (j < s.length && isAsciiAlnum(s.charCodeAt(j))) j++
      const tag = s.slice(at + 2, j).toLowerCase()
      while (isSpace(s.charCodeAt(j))) j++
      if (s.charCodeAt(j) !== 0x3e || tags[tags.length - 1] !== tag) return null
      afterPre = false
      pop()
      i = j + 1
    } else if (next === 0x21 || next === 0x3f || Number.isNaN(next)) {
      // A comment, a doctype, a processing instruction, or a '<' at the very end.
      return null
    } else {
      text('<')
      i = at + 1
    }
  }
  while (tags.length > 0) pop()
  return texts
}
