// The media that a page's HTML or an atom's Markdown body refers to: pictures,
// video, audio, documents and plain links. Pure finders; nothing is stored,
// loaded or run.

import { urlScheme } from '../host/url'

export type MediaType = 'image' | 'video' | 'audio' | 'doc' | 'link'

export interface MediaItem {
  type: MediaType
  url: string
  /** Only on the item taken from the page's og:image. */
  og?: true
  /** Only on items from img elements that have an alt attribute. */
  alt?: string
  /** Only on items from links with text. */
  text?: string
}

export interface BodyMedia {
  images: { alt: string; url: string }[]
  links: { text: string; url: string }[]
  total: number
}

export const mediaIcons: Readonly<Record<MediaType, string>> = Object.freeze({
  image: '⬜',
  video: '▶',
  audio: '♪',
  doc: '⎗',
  link: '↗',
})

export const documentLinkPattern = /\.(?:pdf|docx?|xlsx?|pptx?|odt|ods|odp)(?:[?#]|$)/i

const backgroundImagePattern = /background-image\s*:\s*url\(\s*['"]?([^'")\s]+)['"]?\s*\)/

/** The reference made absolute against the base; unchanged without a base or when it cannot be resolved. */
export function resolveMediaUrl(reference: string, base?: string | null): string {
  if (!base) return reference
  try {
    return new URL(reference, base).href
  } catch {
    return reference
  }
}

export function isUsableUrl(url: string): boolean {
  const text = url.trim()
  return text !== '' && urlScheme(text) !== 'javascript' && !text.startsWith('#') && text !== '/'
}

export function srcsetUrls(value: string): string[] {
  return value
    .split(',')
    .map((part) => part.trim().split(/\s+/)[0] ?? '')
    .filter(isUsableUrl)
}

export function backgroundImageUrl(style: string): string | null {
  return backgroundImagePattern.exec(style)?.[1] ?? null
}

/** Appends the item with its resolved URL unless that URL is unusable or the same type and URL came before. */
export function addMedia(list: MediaItem[], seen: Set<string>, item: MediaItem, base?: string | null): void {
  const url = resolveMediaUrl(item.url, base)
  if (!isUsableUrl(url)) return
  const key = `${item.type}:${url}`
  if (seen.has(key)) return
  seen.add(key)
  list.push({ ...item, url })
}

let domParser: DOMParser | undefined

export function extractMedia(html: string, baseUrl?: string | null): MediaItem[] {
  const list: MediaItem[] = []
  const seen = new Set<string>()
  if (!html) return list
  domParser ??= new DOMParser()
  // Parsed as an inert document: no script runs and nothing is fetched.
  const doc = domParser.parseFromString(html, 'text/html')
  const add = (item: MediaItem) => addMedia(list, seen, item, baseUrl)

  const og = doc.querySelector('meta[property="og:image"]')?.getAttribute('content')
  if (og) add({ type: 'image', url: og, og: true })

  for (const img of doc.querySelectorAll('img')) {
    const alt = img.getAttribute('alt')
    const withAlt = (url: string): MediaItem => (alt === null ? { type: 'image', url } : { type: 'image', url, alt })
    const src = img.getAttribute('src')
    if (src) add(withAlt(src))
    for (const url of srcsetUrls(img.getAttribute('srcset') ?? '')) add(withAlt(url))
  }

  for (const source of doc.querySelectorAll('picture > source')) {
    for (const url of srcsetUrls(source.getAttribute('srcset') ?? '')) add({ type: 'image', url })
  }

  for (const el of doc.querySelectorAll('[style]')) {
    const url = backgroundImageUrl(el.getAttribute('style') ?? '')
    if (url) add({ type: 'image', url })
  }

  for (const type of ['video', 'audio'] as const) {
    for (const el of doc.querySelectorAll(type)) {
      const src = el.getAttribute('src')
      if (src) add({ type, url: src })
      for (const source of el.querySelectorAll('source')) {
        const url = source.getAttribute('src')
        if (url) add({ type, url })
      }
    }
  }

  for (const a of doc.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href') ?? ''
    const text = (a.textContent ?? '').trim()
    const item: MediaItem = { type: documentLinkPattern.test(href) ? 'doc' : 'link', url: href }
    if (text) item.text = text
    add(item)
  }
  return list
}

/**
 * indexOf for one character, asked at ever later positions: each character of
 * the text is read at most once over all the calls.
 */
function forwardFinder(text: string, char: string): (from: number) => number {
  let from = 0
  let found = text.indexOf(char)
  return (at) => {
    if (at < from || (found !== -1 && found < at)) found = text.indexOf(char, at)
    from = at
    return found
  }
}

/**
 * The Markdown images ("![alt](url)", alt possibly empty) or links ("[text](url)"
 * not preceded by "!") of a text, left to right, as [label, url] pairs. The label
 * runs to the first "]", the URL to the first ")"; one scan, so a hostile body
 * (thousands of "[" with no "]") costs no more than its length.
 */
function markdownReferences(text: string, images: boolean): [string, string][] {
  const found: [string, string][] = []
  const opener = images ? '![' : '['
  const closeBracket = forwardFinder(text, ']')
  const closeParen = forwardFinder(text, ')')
  for (let start = text.indexOf(opener); start !== -1; start = text.indexOf(opener, start + 1)) {
    if (!images && text[start - 1] === '!') continue
    const labelStart = start + opener.length
    const labelEnd = closeBracket(labelStart)
    if (labelEnd === -1) break
    if ((!images && labelEnd === labelStart) || text[labelEnd + 1] !== '(') continue
    const urlEnd = closeParen(labelEnd + 2)
    if (urlEnd === -1) break
    if (urlEnd === labelEnd + 2) continue
    found.push([text.slice(labelStart, labelEnd), text.slice(labelEnd + 2, urlEnd)])
    start = urlEnd
  }
  return found
}

export function extractBodyMedia(body?: string | null): BodyMedia {
  const text = body ?? ''
  const images = markdownReferences(text, true).map(([alt, url]) => ({ alt, url }))
  const links = markdownReferences(text, false).map(([text, url]) => ({ text, url }))
  return { images, links, total: images.length + links.length }
}
