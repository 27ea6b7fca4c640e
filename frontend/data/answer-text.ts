// A model's answer read as text: the providers read a reply with it and the
// parser each field of the items a model lists.

/**
 * A model answer's field as text: models answer what they like, and a number
 * or an object must neither break the text functions nor the database.
 */
export function answerText(value: unknown): string {
  if (typeof value === 'string') return value
  if (value === null || value === undefined) return ''
  if (typeof value === 'object') {
    try {
      return JSON.stringify(value) ?? ''
    } catch {
      return ''
    }
  }
  return String(value)
}
