// Texts of a session list entry and of its info popup.
import { cutWithEllipsis } from '../../data/text-cut'
import type { Session } from '../../data/types'

export const subtitleLength = 48

/** The subtitle when present, else an internal session's query; cut to 48 characters and "…". */
export function sessionSubtitle(session: Pick<Session, 'subtitle' | 'origin' | 'query'>): string {
  const source = session.subtitle != null ? session.subtitle : session.origin === 'internal' ? session.query : null
  if (source == null) return ''
  // A session file may hold any JSON value here; it is shown as text.
  const text = String(source)
  return cutWithEllipsis(text, subtitleLength)
}

const dateOptions: Intl.DateTimeFormatOptions = { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit' }

/** Milliseconds since 1970 in British English: day, short month, hours and minutes. */
export function formatSessionDate(ms: number): string {
  // Through Date rather than Intl.DateTimeFormat: a value that is no time reads "Invalid Date" instead of throwing.
  return new Date(ms).toLocaleString('en-GB', dateOptions)
}
