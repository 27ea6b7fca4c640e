import { v4 as uuidv4 } from 'uuid'

/** A UUID version 4 text; the web platform's generator where present. */
export function newId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  return uuidv4()
}
