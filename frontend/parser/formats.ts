// Structure found in text without any AI: format detection, tag stripping and
// the syntactic parsers. Everything here is pure and synchronous. Several of
// the scans are written by hand instead of as one regular expression, because
// the literal expressions backtrack quadratically on hostile input (a page of
// unclosed tags, megabytes of white space) and would freeze the page.

import type { ParsedItem } from '../data/types'
import { blockTextsFromMarkup } from './html-blocks'

export type { ParsedItem }

export type TextFormat = 'html' | 'chat' | 'markdown' | 'text'

const htmlTest = /<h[1-6][\s>]|<p[\s>]|<article[\s>]/i
const chatTest = /^(User|Human|Assistant|AI)\s*:/im
const markdownTest = /^#{1,3}\s+\S/m

export function detectFormat(text: string): TextFormat {
  if (htmlTest.test(text)) return 'html'
  if (chatTest.test(text)) return 'chat'
  if (markdownTest.test(text)) return 'markdown'
  return 'text'
}

/** Replaces every `<…>` tag (at least one character inside) by one space. */
function replaceTags(text: string): string {
  let out = ''
  let from = 0
  let i = text.indexOf('<')
  while (i >= 0) {
    const close = text.indexOf('>', i + 1)
    // With no '>' left, no later '<' can start a tag either.
    if (close < 0) break
    if (close === i + 1) {
      i = text.indexOf('<', i + 1)
      continue
    }
    // A '<' inside the tag is part of it: the tag runs to the first '>'.
    out += text.slice(from, i) + ' '
    from = close + 1
    i = text.indexOf('<', from)
  }
  return out + text.slice(from)
}

// Every white-space run except a lone space, which is already what a run
// becomes: replacing all of them is many times slower on long texts.
const collapsibleWhiteSpace = / ?[^\S ]\s*| {2,}\s*/g

/**
 * Whether `stripTags` would leave anything: decoding entities never empties a
 * text, so this is any non-space character outside the tags. Stops at the first.
 */
function hasTextOutsideTags(text: string): boolean {
  let from = 0
  for (;;) {
    const i = text.indexOf('<', from)
    if (/\S/.test(i < 0 ? text.slice(from) : text.slice(from, i))) return true
    if (i < 0) return false
    const close = text.indexOf('>', i + 1)
    // An unclosed '<' or an empty '<>' stays as text.
    if (close < 0 || close === i + 1) return true
    from = close + 1
  }
}

export function stripTags(text: string): string {
  return replaceTags(text)
    .replaceAll('&amp;', '&')
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>')
    .replaceAll('&apos;', "'")
    .replaceAll('&quot;', '"')
    .replace(collapsibleWhiteSpace, ' ')
    .trim()
}

interface HeadingMatch {
  level: number
  inner: string
  start: number
  end: number
}

/**
 * The first complete heading element `<hN …>…</hM>`, the closing level free.
 * Only the first opening tag can match: when it has no '>' or no closing tag
 * after it, no later opening tag has one either.
 */
export function findFirstHeading(html: string, levels = '1-6'): HeadingMatch | null {
  const open = new RegExp(`<h([${levels}])`, 'i')
  const found = open.exec(html)
  if (!found) return null
  const gt = html.indexOf('>', found.index + found[0].length)
  if (gt < 0) return null
  const closing = new RegExp(`<\\/h[${levels}]>`, 'gi')
  closing.lastIndex = gt + 1
  const close = closing.exec(html)
  if (!close) return null
  return {
    level: Number(found[1]),
    inner: html.slice(gt + 1, close.index),
    start: found.index,
    end: close.index + close[0].length,
  }
}

export function parseHtmlSections(html: string, deep = false): ParsedItem[] {
  const items: ParsedItem[] = []
  // open[L] is the index of the item of the heading of level L still open.
  const open: (number | undefined)[] = []
  for (const part of html.split(/(?=<h[1-6][\s>])/i)) {
    const section = part.trim()
    if (section === '' || !hasTextOutsideTags(section)) continue
    const heading = findFirstHeading(section)
    const index = items.length
    if (!heading) {
      items.push({ title: 'Introduction', raw_content: section, parent_index: null })
    } else {
      const level = heading.level
      let parent: number | null = null
      for (let l = level - 1; l >= 1; l--) {
        const candidate = open[l]
        if (candidate !== undefined) {
          parent = candidate
          break
        }
      }
      open.length = Math.min(open.length, level)
      open[level] = index
      items.push({ title: stripTags(heading.inner), raw_content: section, parent_index: parent })
    }
    if (deep) items.push(...parseHtmlBlocks(part, index))
  }
  return items
}

const listTags = new Set(['UL', 'OL'])
const blockTags = new Set(['P', 'BLOCKQUOTE', 'PRE'])

let domParser: DOMParser | undefined
const blockStartTag = /<(?:ul|ol|p|blockquote|pre)(?![a-z0-9])/i

/** Pushes the element children of `el` so that the first one pops first. */
function pushChildren(stack: Element[], el: Element): void {
  for (let child = el.lastElementChild; child; child = child.previousElementSibling) stack.push(child)
}

export function parseHtmlBlocks(sectionHtml: string, sectionIndex: number): ParsedItem[] {
  const heading = findFirstHeading(sectionHtml)
  const rest = (heading ? sectionHtml.slice(0, heading.start) + sectionHtml.slice(heading.end) : sectionHtml).trim()
  // Without such a start tag the document holds no block that could give an
  // item (an implied empty <p> gives no text), so the parse is skipped; this
  // keeps pages of thousands of tiny parts fast.
  if (rest === '' || !blockStartTag.test(rest)) return []
  const texts = blockTextsFromMarkup(rest) ?? blockTextsFromDocument(rest)
  const items: ParsedItem[] = []
  for (const raw of texts) {
    const text = raw.trim()
    if (text.length > 3) items.push({ title: text, raw_content: text, parent_index: sectionIndex })
  }
  return items
}

/** The same texts as blockTextsFromMarkup, from a document built by the web view's DOM parser. */
export function blockTextsFromDocument(markup: string): string[] {
  domParser ??= new DOMParser()
  const doc = domParser.parseFromString(markup, 'text/html')
  const texts: string[] = []
  // Depth first in document order, with an explicit stack: hostile nesting
  // must not exhaust the call stack.
  const stack: Element[] = []
  if (doc.body) pushChildren(stack, doc.body)
  for (let el = stack.pop(); el; el = stack.pop()) {
    const tag = el.tagName.toUpperCase()
    if (listTags.has(tag)) {
      for (let child = el.firstElementChild; child; child = child.nextElementSibling) {
        if (child.tagName.toUpperCase() === 'LI') texts.push(child.textContent ?? '')
      }
    } else if (blockTags.has(tag)) {
      texts.push(el.textContent ?? '')
    } else {
      pushChildren(stack, el)
    }
  }
  return texts
}

export function splitChatTurns(text: string): ParsedItem[] {
  const items: ParsedItem[] = []
  for (const piece of text.split(/^(?=(?:User|Human|Assistant|AI)\s*:)/im)) {
    const chunk = piece.trim()
    if (chunk === '') continue
    const turn = /^(\w+)\s*:\s*([\s\S]*)/.exec(chunk)
    if (!turn) continue
    const rest = (turn[2] ?? '').trim()
    if (rest === '') continue
    items.push({ title: `${turn[1]}: ${rest}`, raw_content: chunk })
  }
  return items
}

export function splitMarkdownSections(text: string): ParsedItem[] {
  const items: ParsedItem[] = []
  for (const chunk of text.split(/^(?=#{1,2}\s)/m)) {
    if (chunk.trim() === '') continue
    const heading = /^#{1,2}\s+(.+)/m.exec(chunk)
    items.push({ title: heading ? (heading[1] ?? '').trim() : 'Intro', raw_content: chunk.trim() })
  }
  return items
}

/** Removes every `<think>…</think>` block, shortest match, any letter case. */
function removeThinkBlocks(text: string): string {
  const open = /<think>/gi
  const close = /<\/think>/gi
  let out = ''
  let from = 0
  for (;;) {
    open.lastIndex = from
    const start = open.exec(text)
    if (!start) break
    close.lastIndex = start.index + start[0].length
    const end = close.exec(text)
    // Without a closing tag after this one, no later opening tag has one.
    if (!end) break
    out += text.slice(from, start.index)
    from = end.index + end[0].length
  }
  return out + text.slice(from)
}

export function cleanAiAnswer(text: string): string {
  let cleaned = removeThinkBlocks(text).replace(/^```(?:json)?\s*/i, '')
  // A closing fence at the very end goes with the white space before it.
  if (cleaned.endsWith('```')) cleaned = cleaned.slice(0, -3).trimEnd()
  return cleaned.trim()
}
