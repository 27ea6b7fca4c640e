// A session as a file: its record, its atoms and its links as JSON, so that it
// can be carried to another installation and loaded there as a new session.
// Paths come only from the native dialogs.

import { openFileDialog, saveFileDialog, type DialogFilter } from '../host/dialogs'
import { readTextFromPath, writeTextToPath } from '../host/files'
import { atomFields, fileEntries, linkFields, sessionFields } from './fields'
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

/** The file's text: version, session, atoms, links, indented by two spaces. */
export function sessionFileText(session: Session, atoms: readonly Atom[], links: readonly SkiaLink[]): string {
  const file = {
    version: 1,
    session: fileEntries(session, sessionFields),
    atoms: atoms.map((a) => fileEntries(a, atomFields)),
    skiaLinks: links.map((l) => fileEntries(l, linkFields)),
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
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0
const isFinite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)
const flag = (value: unknown): boolean => value === true || value === 1
const textOrNull = (value: unknown): string | null => (isText(value) ? value : null)
const parserModes: readonly unknown[] = ['manual', 'ai', 'syntactic', 'semantic']

// An atom's load order has no default: without it the file is refused, as it
// is for the fields the atom cannot do without.
function validAtom(value: unknown): boolean {
  if (!isRecord(value)) return false
  if (!isText(value.id) || !isText(value.title) || !isText(value.body) || !isText(value.session_id)) return false
  if (!isFinite(value.timestamp)) return false
  return value.parent_id === undefined || value.parent_id === null || isText(value.parent_id)
}

/** Items checked between two pauses; a pause itself only yields once the time slice is used up. */
const stride = 256
/** Milliseconds of work before the page gets a turn to draw and answer input. */
const sliceMs = 12

/** A pause that hands the page back to the browser when the current slice of work has run long enough. */
function slices(): () => Promise<void> {
  // The first pause always yields: the text has just been decoded in the same turn.
  let since = -Infinity
  return async () => {
    if (performance.now() - since < sliceMs) return
    await new Promise<void>((resolve) => setTimeout(resolve, 0))
    since = performance.now()
  }
}

/** The session record with new identity and the stored columns' defaults for fields of the wrong kind. */
function importedRecord(session: Record<string, unknown>, id: string, now: number): Session {
  const record: Record<string, unknown> = {
    ...session,
    id,
    title: session.title,
    created_at: now,
    updated_at: now,
    pinned: false,
    token_count: isCount(session.token_count) ? session.token_count : 0,
    origin: session.origin === 'extension' ? 'extension' : 'internal',
    query: textOrNull(session.query),
    url: textOrNull(session.url),
    subtitle: textOrNull(session.subtitle),
  }
  if (!parserModes.includes(record.parserMode)) delete record.parserMode
  return record as unknown as Session
}

/** The atom under its new ids, its other stored fields as the database will hold them. */
function importedAtom(atom: Record<string, unknown>, id: string, sessionId: string, parent: string | null): Atom {
  const record: Record<string, unknown> = {
    ...atom,
    id,
    session_id: sessionId,
    parent_id: parent,
    noise: flag(atom.noise),
    depth: isCount(atom.depth) ? atom.depth : 0,
    raw_content: isText(atom.raw_content) ? atom.raw_content : '',
    children_parsed: flag(atom.children_parsed),
  }
  for (const key of ['x', 'y'] as const) if (!isFinite(record[key])) delete record[key]
  if (!isText(record.color)) delete record.color
  return record as unknown as Atom
}

/** Atoms whose parent chain comes back to themselves become roots, so that every atom hangs below a root. */
function breakCycles(atoms: readonly Atom[]): void {
  const byId = new Map(atoms.map((a) => [a.id, a]))
  const done = new Set<string>()
  for (const atom of atoms) {
    const path: Atom[] = []
    const onPath = new Set<string>()
    let current: Atom | undefined = atom
    while (current && !done.has(current.id) && !onPath.has(current.id)) {
      path.push(current)
      onPath.add(current.id)
      current = current.parent_id === null ? undefined : byId.get(current.parent_id)
    }
    if (current && onPath.has(current.id)) {
      for (let k = path.indexOf(current); k < path.length; k++) path[k]!.parent_id = null
    }
    for (const walked of path) done.add(walked.id)
  }
}

/**
 * Checks a file's whole text and gives everything in it new ids: the session,
 * each atom, each link. A parent that is no atom of the file makes a root, and
 * so does a parent cycle; of atoms that share an id only the last is kept, as
 * the database keeps it. Link ends outside the file stay as they are (the
 * caller removes such links once stored), links without two ids are left out;
 * notes are dropped. Long files are
 * worked through in slices, so the page keeps drawing and answering.
 */
export async function readSessionFile(text: string, now: number = Date.now()): Promise<ImportedSession> {
  const pause = slices()
  await pause()
  let file: unknown
  try {
    // Editors on Windows may start a UTF-8 file with a byte-order mark, which JSON does not allow.
    file = JSON.parse(text.startsWith('\uFEFF') ? text.slice(1) : text)
  } catch {
    throw new Error(sessionFileMessages.notJson)
  }
  await pause()
  if (!isRecord(file) || file.version !== 1 || !file.session || !Array.isArray(file.atoms)) {
    throw new Error(sessionFileMessages.notExport)
  }
  const session = file.session as Record<string, unknown>
  if (!isText(session.id) || !isText(session.title)) throw new Error(sessionFileMessages.session)
  const atoms: unknown[] = file.atoms
  for (let i = 0; i < atoms.length; i++) {
    if (!validAtom(atoms[i])) throw new Error(sessionFileMessages.atoms)
    if (i % stride === 0) await pause()
  }
  if ('skiaLinks' in file && !Array.isArray(file.skiaLinks)) throw new Error(sessionFileMessages.links)
  const fileAtoms = atoms as Record<string, unknown>[]
  const fileLinks = (file.skiaLinks ?? []) as unknown[]

  const sessionId = newId()
  // Old atom id → new id, and the place of the last atom with that id.
  const ids = new Map<string, string>()
  const last = new Map<string, number>()
  fileAtoms.forEach((atom, i) => {
    ids.set(atom.id as string, newId())
    last.set(atom.id as string, i)
  })
  await pause()

  const newAtoms: Atom[] = []
  for (let i = 0; i < fileAtoms.length; i++) {
    const atom = fileAtoms[i]!
    if (last.get(atom.id as string) !== i) continue
    const parent = atom.parent_id
    const parentId = isText(parent) && parent !== '' ? (ids.get(parent) ?? null) : null
    newAtoms.push(importedAtom(atom, ids.get(atom.id as string)!, sessionId, parentId))
    if (i % stride === 0) await pause()
  }
  breakCycles(newAtoms)
  await pause()

  // A link whose ends are not ids could not be stored, and would touch no atom of the file.
  const newLinks: SkiaLink[] = []
  for (const link of fileLinks) {
    if (!isRecord(link) || !isText(link.from_id) || !isText(link.to_id)) continue
    const [from, to] = [link.from_id, link.to_id]
    newLinks.push({ id: newId(), from_id: ids.get(from) ?? from, to_id: ids.get(to) ?? to, session_id: sessionId })
  }

  return { session: importedRecord(session, sessionId, now), atoms: newAtoms, skiaLinks: newLinks }
}

/** Asks for a file and reads it as a new session; null when the dialog is cancelled. */
export async function importSession(): Promise<ImportedSession | null> {
  const path = await openFileDialog({ filters: sessionFileFilters })
  if (!path) return null
  const text = await readTextFromPath(path)
  return await readSessionFile(text)
}
