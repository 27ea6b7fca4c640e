// Small builders of records for tests; every field can be overridden.

import type { Atom, Session } from '../data/types'

let counter = 0

export function makeSession(overrides: Partial<Session> = {}): Session {
  counter += 1
  return {
    id: `session-${counter}`,
    title: `Session ${counter}`,
    created_at: 1_700_000_000_000 + counter,
    updated_at: 1_700_000_000_000 + counter,
    pinned: false,
    token_count: 0,
    origin: 'internal',
    ...overrides,
  }
}

export function makeAtom(overrides: Partial<Atom> & Pick<Atom, 'session_id'>): Atom {
  counter += 1
  return {
    id: `atom-${counter}`,
    title: `Atom ${counter}`,
    body: '',
    parent_id: null,
    timestamp: 1_700_000_000_000 + counter,
    noise: false,
    depth: 0,
    raw_content: '',
    children_parsed: false,
    ...overrides,
  }
}
