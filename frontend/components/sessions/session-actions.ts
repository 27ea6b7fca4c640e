// What the session list does with a session: open, rename, export, import and
// delete it. Memory changes through the stores first; the database follows.
import {
  deleteSession,
  deleteSkiaLinks,
  failureLabels,
  loadAtoms,
  loadSkiaLinks,
  logFailure,
  saveAtoms,
  saveSession,
  saveSkiaLink,
  withFailureLog,
} from '../../data/db'
import { exportSession, importSession } from '../../data/session-file'
import { useAtomsStore } from '../../stores/atoms'
import { useSessionsStore } from '../../stores/sessions'
import { useSkiaStore } from '../../stores/skia'

export const openFailureLabel = '[lumeq:db] openSession'

/** Makes the session active and brings its stored atoms and links into memory. Failures reach the caller. */
export async function openSession(id: string): Promise<void> {
  const sessions = useSessionsStore()
  const atoms = useAtomsStore()
  const skia = useSkiaStore()
  sessions.setActive(id)
  const loaded = await loadAtoms(id)
  atoms.clearSession(id)
  atoms.addAtoms(loaded, { stored: true })
  skia.clearSession(id)
  await skia.loadLinks(
    id,
    loaded.map((a) => a.id),
  )
}

/** Writes the record as it now stands in memory, in the background. */
function saveInBackground(id: string): void {
  const record = useSessionsStore().sessions.find((s) => s.id === id)
  if (record) void withFailureLog(failureLabels.saveSession, () => saveSession(record))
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

/** The record as held in memory, the atoms and links as stored. */
export async function exportStoredSession(id: string): Promise<void> {
  const record = useSessionsStore().sessions.find((s) => s.id === id)
  if (!record) return
  const [atoms, links] = await Promise.all([loadAtoms(id), loadSkiaLinks(id)])
  await withFailureLog(failureLabels.exportSession, () => exportSession(record, atoms, links))
}

/**
 * Reads a session file into a new active session and stores it. True when a
 * session was imported to the end; every failure is logged, and what was done
 * before it stays.
 */
export async function importSessionFile(): Promise<boolean> {
  const sessions = useSessionsStore()
  const atoms = useAtomsStore()
  const skia = useSkiaStore()
  const done = await withFailureLog(failureLabels.importSession, async () => {
    const imported = await importSession()
    if (!imported) return false
    sessions.addExistingSession(imported.session)
    // Written below without a history step, so an older snapshot must not delete them.
    atoms.addAtoms(imported.atoms, { stored: true })
    await saveSession(imported.session)
    await saveAtoms(imported.atoms)
    for (const link of imported.skiaLinks) await saveSkiaLink(link)
    await skia.loadLinks(
      imported.session.id,
      imported.atoms.map((a) => a.id),
    )
    return true
  })
  return done === true
}

/** Memory first; the rows go in the background (the atoms through the cascade). */
export function removeSession(id: string): void {
  useAtomsStore().clearSession(id)
  useSkiaStore().clearSession(id)
  useSessionsStore().deleteSession(id)
  deleteSession(id).catch(logFailure(failureLabels.deleteSession))
  deleteSkiaLinks(id).catch(logFailure(failureLabels.deleteSkiaLinks))
}
