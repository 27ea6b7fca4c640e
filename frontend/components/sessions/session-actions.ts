// What the session list does with a session besides opening and deleting it,
// which the session road does: rename, pin, export and import it. Memory
// changes through the stores first; the database follows.
import { failureLabels, logFailure } from '../../data/db'
import { exportSession, importSession, type ImportedSession } from '../../data/session-file'
import type { Atom } from '../../data/types'
import { useAtomsStore } from '../../stores/atoms'
import { layoutNewAtoms } from '../../stores/atoms-layout'
import { readStoredSession, storeSession } from '../../stores/session-road'
import { useSessionsStore } from '../../stores/sessions'
import { useSkiaStore } from '../../stores/skia'

/** Writes the record as it now stands in memory, in the background. */
function saveInBackground(id: string): void {
  const record = useSessionsStore().sessions.find((s) => s.id === id)
  if (record) void storeSession(record)
}

/** A title of spaces only changes nothing. The save runs in the background. */
export function renameSession(id: string, text: string): void {
  const title = text.trim()
  if (title === '') return
  useSessionsStore().renameSession(id, title)
  saveInBackground(id)
}

/** Pins or unpins in memory at once; the save runs in the background, so the pin outlives a restart. */
export function togglePin(id: string): void {
  useSessionsStore().togglePin(id)
  saveInBackground(id)
}

const messageOf = (error: unknown): string => (error instanceof Error ? error.message : String(error))

/**
 * The record as held in memory, the atoms and links as stored. Resolves with
 * the message to show when the session could not be read or the file written
 * (the failure is also logged), or null.
 */
export async function exportStoredSession(id: string): Promise<string | null> {
  const record = useSessionsStore().sessions.find((s) => s.id === id)
  if (!record) return null
  try {
    const [atoms, links] = await readStoredSession(id)
    await exportSession(record, atoms, links)
    return null
  } catch (error) {
    logFailure(failureLabels.exportSession)(error)
    return `"${record.title}" was not exported: ${messageOf(error)}`
  }
}

/** What an import came to: stored and shown, cancelled, or refused or failed with the message to show. */
export type ImportOutcome = { kind: 'imported' } | { kind: 'cancelled' } | { kind: 'failed'; message: string }

/** Gives the atoms that come without a position the places the atoms store would give them. */
function placeImported(atoms: readonly Atom[]): void {
  const placed = atoms.filter((a) => a.x != null && a.y != null)
  const batch = atoms.filter((a) => a.x == null || a.y == null)
  const positions = Object.fromEntries(placed.map((a) => [a.id, { x: a.x!, y: a.y! }]))
  const laid = layoutNewAtoms(batch, placed, positions)
  for (const atom of batch) {
    const p = laid.get(atom.id)
    if (p) Object.assign(atom, p)
  }
}

/**
 * Reads a session file and stores it as a new session, which then becomes the
 * active one. The whole file is checked and laid out first and stored in one
 * transaction; only then does it enter memory, so a refused file or a failed
 * write changes nothing, in memory or in the database. Every failure is logged.
 */
export async function importSessionFile(): Promise<ImportOutcome> {
  let imported: ImportedSession | null
  try {
    imported = await importSession()
    if (!imported) return { kind: 'cancelled' }
    placeImported(imported.atoms)
    await useAtomsStore().addImportedSession(imported.session, imported.atoms, imported.skiaLinks)
  } catch (error) {
    logFailure(failureLabels.importSession)(error)
    return { kind: 'failed', message: messageOf(error) }
  }
  useSessionsStore().addExistingSession(imported.session)
  try {
    await useSkiaStore().loadLinks(
      imported.session.id,
      imported.atoms.map((a) => a.id),
    )
  } catch (error) {
    // The session is stored and shown; its links come with the next opening.
    logFailure(failureLabels.importSession)(error)
    return { kind: 'failed', message: messageOf(error) }
  }
  return { kind: 'imported' }
}
