// A URL's scheme, read as the web view reads it: the opener decides by it what
// the web view's own window opening may be handed, the media finders which
// references are usable.

const schemePattern = /^([a-z][a-z\d+.-]*):/i

/**
 * The scheme of a URL as URL parsers read it: leading controls and spaces are
 * skipped, tabs and line breaks anywhere are dropped, letters compare in lower
 * case. Null for a reference without a scheme.
 */
export function urlScheme(url: string): string | null {
  const text = url.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+/, '')
  return schemePattern.exec(text)?.[1]?.toLowerCase() ?? null
}
