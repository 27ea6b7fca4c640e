// A session as a file: its record, its atoms and its links as JSON, so that it
// can be carried to another installation and loaded there as a new session.
// Paths come only from the native dialogs.

import { openFileDialog, saveFileDialog, type DialogFilter } from '../host/dialogs'
import { readTextFromPath, writeTextToPath } from '../host/files'
import { newId } from './ids'
import { sanitizeFileName } from './session-text'
import type { Atom, Session, SkiaLink } from './types'

export interface SessionFile {
  version: 1
  session: Session
  atoms: Atom[]
  skiaLinks: SkiaLink[]
}

/** What an import hands back, not yet stored anywhere. */
export interface ImportedSession {
  session: Session
  atoms: Atom[]
  skiaLinks: SkiaLink[]
}

export const sessionFileFilters: DialogFilter[] = [{ name: 'Lumeq Session', extensions: ['json'] }]

export const sessionFileMessages = {
  notJson: 'Invalid Lumeq file: not valid JSON',
  notExport: 'Invalid Lumeq export file',
  session: 'Invalid Lumeq file: malformed session',
  atoms: 'Invalid Lumeq file: malformed atom data',
  links: 'Invalid Lumeq file: malformed links',
} as const

export function sessionFileName(title: string): string {
  return `${sanitizeFileName(title)}.lumeq.json`
}

const sessionKeys = [
  'id',
  'title',
  'created_at',
  'updated_at',
  'pinned',
  'token_count',
  'origin',
  'query',
  'url',
  'subtitle',
  'parserMode',
] as const
const atomKeys = [
  'id',
  'title',
  'body',
  'parent_id',
  'session_id',
  'timestamp',
  'noise',
  'depth',
  'raw_content',
  'children_parsed',
] as const
const atomOptionalKeys = ['x', 'y', 'color'] as const
const linkKeys = ['id', 'from_id', 'to_id', 'session_id'] as const

/** The keys in the given order; absent ones are left out, and so are the optional ones without a value. */
function ordered(record: object, keys: readonly string[], optional: readonly string[] = []): Record<string, unknown> {
  const source = record as Record<string, unknown>
  const out: Record<string, unknown> = {}
  for (const key of keys) if (source[key] !== undefined) out[key] = source[key]
  for (const key of optional) if (source[key] != null && source[key] !== '') out[key] = source[key]
  return out
}

/** The file's text: version, session, atoms, links, indented by two spaces. */
export function sessionFileText(session: Session, atoms: readonly Atom[], links: readonly SkiaLink[]): string {
  const file = {
    version: 1,
    session: ordered(session, sessionKeys),
    atoms: atoms.map((a) => ordered(a, atomKeys, atomOptionalKeys)),
    skiaLinks: links.map((l) => ordered(l, linkKeys, ['note'])),
  }
  return JSON.stringify(file, null, 2)
}

/** Asks for a path and writes the file there; a cancelled dialog does nothing. */
export async function exportSession(
  session: Session,
  atoms: readonly Atom[],
  links: readonly SkiaLink[],
): Promise<void> {
  const text = sessionFileText(session, atoms, links)
  const path = await saveFileDialog({ defaultPath: sessionFileName(session.title), filters: sessionFileFilters })
  if (!path) return
  await writeTextToPath(path, text)
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)

const isText = (value: unknown): value is string => typeof value === 'string'

function validAtom(value: unknown): boolean {
  if (!isRecord(value)) return false
  if (!isText(value.id) || !isText(value.title) || !isText(value.body) || !isText(value.session_id)) return false
  return value.parent_id === undefined || value.parent_id === null || isText(value.parent_id)
}

/**
 * Checks a file's text and gives everything in it new ids: the session, each
 * atom, each link. Parents outside the file become roots; link ends outside it
 * stay as they are (the caller removes such links once stored); notes are dropped.
 */
export function readSessionFile(text: string, now: number = Date.now()): ImportedSession {
  let file: unknown
  try {
    file = JSON.parse(text)
  } catch {
    throw new Error(sessionFileMessages.notJson)
  }
  if (!isRecord(file) || file.version !== 1 || !file.session || !Array.isArray(file.atoms)) {
    throw new Error(sessionFileMessages.notExport)
  }
  const session = file.session as Record<string, unknown>
  if (!isText(session.id) || !isText(session.title)) throw new Error(sessionFileMessages.session)
  const atoms: unknown[] = file.atoms
  if (!atoms.every(validAtom)) throw new Error(sessionFileMessages.atoms)
  if ('skiaLinks' in file && !Array.isArray(file.skiaLinks)) throw new Error(sessionFileMessages.links)
  const fileAtoms = atoms as Record<string, unknown>[]
  const fileLinks = (file.skiaLinks ?? []) as unknown[]

  const sessionId = newId()
  const ids = new Map<string, string>([[session.id, sessionId]])
  for (const atom of fileAtoms) ids.set(atom.id as string, newId())

  const newSession = {
    ...session,
    id: sessionId,
    created_at: now,
    updated_at: now,
    pinned: false,
  } as unknown as Session

  const newAtoms = fileAtoms.map((atom) => {
    const parent = atom.parent_id
    return {
      ...atom,
      id: ids.get(atom.id as string)!,
      session_id: sessionId,
      parent_id: isText(parent) && parent !== '' ? (ids.get(parent) ?? null) : null,
    } as unknown as Atom
  })

  const end = (value: unknown) => (isText(value) ? (ids.get(value) ?? value) : value)
  const newLinks = fileLinks.map((link) => {
    const source = isRecord(link) ? link : {}
    return {
      id: newId(),
      from_id: end(source.from_id),
      to_id: end(source.to_id),
      session_id: sessionId,
    } as SkiaLink
  })

  return { session: newSession, atoms: newAtoms, skiaLinks: newLinks }
}

/** Asks for a file and reads it as a new session; null when the dialog is cancelled. */
export async function importSession(): Promise<ImportedSession | null> {
  const path = await openFileDialog({ filters: sessionFileFilters })
  if (!path) return null
  const text = await readTextFromPath(path)
  return readSessionFile(text)
}
