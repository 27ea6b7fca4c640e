// Texts made from a session for the models and for file names, shared by the
// Analyze and Export dialogs and the session files.
import type { Atom } from './types'

/** The atoms as one context text: "[ATOM: title]", a line break and the body, blocks one blank line apart. */
export function atomsAsContext(atoms: readonly Pick<Atom, 'title' | 'body'>[]): string {
  return atoms.map((atom) => `[ATOM: ${atom.title}]\n${atom.body}`).join('\n\n')
}

/** A token estimate of a context and the text typed with it: a quarter of their UTF-16 length, rounded up. */
export function estimateTokens(context: string, typed: string): number {
  return Math.ceil((context.length + typed.length) / 4)
}

/** Every UTF-16 code unit other than A–Z, a–z and 0–9 becomes "_"; then lower case. */
export function sanitizeFileName(title: string): string {
  return title.replace(/[^A-Za-z0-9]/g, '_').toLowerCase()
}

/** The number with the web view's default locale grouping. */
export function formatCount(value: number): string {
  return value.toLocaleString()
}

/** The line under a dialog's field: "3 atoms · ~1,234 tokens" ("atom" for exactly one). */
export function atomCountLine(count: number, estimate: number): string {
  return `${formatCount(count)} atom${count === 1 ? '' : 's'} · ~${formatCount(estimate)} tokens`
}

/** Whether an estimate reaches 80 % of the budget; in integers, so that exactly 80 % counts. */
export function isLargeEstimate(estimate: number, budget: number): boolean {
  return estimate * 5 >= budget * 4
}

/** The warning shown when an estimate is large. */
export function largeSessionWarning(estimate: number, budget: number): string {
  return `This session is large (~${formatCount(estimate)} tokens, budget ${formatCount(budget)}). The request may be costly or hit model limits.`
}
