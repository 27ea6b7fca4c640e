// Cuts of titles and labels to a length in UTF-16 code units, as the web view
// counts a text's length. A cut never ends between the two halves of a
// surrogate pair: the bridge and the database refuse a lone half, so such a cut
// keeps one unit fewer.

/** A session title made from a question, a page's title or an analysis. */
export const sessionTitleLength = 50

const isHighSurrogate = (code: number): boolean => code >= 0xd800 && code <= 0xdbff

/** The text's first n code units, one fewer when the last of them would open a surrogate pair. */
export function firstUnits(text: string, n: number): string {
  if (text.length <= n) return text
  const end = n > 0 && isHighSurrogate(text.charCodeAt(n - 1)) ? n - 1 : n
  return text.slice(0, end)
}

/** The text whole when it has at most n code units, else its first n (whole characters) followed by "…". */
export function cutWithEllipsis(text: string, n: number): string {
  return text.length > n ? `${firstUnits(text, n)}…` : text
}
