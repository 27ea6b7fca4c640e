// The one way a session is opened, stored and removed: the stores hold it in
// memory, the database layer keeps it, and callers go through here for both.

import {
  databaseStatus,
  deleteSession,
  deleteSkiaLinks,
  failureLabels,
  loadAtoms,
  loadSessions,
  loadSkiaLinks,
  logFailure,
  saveSession,
  seedDemoSession,
  withFailureLog,
} from '../data/db'
import type { Atom, Session, SkiaLink } from '../data/types'
import { useAtomsStore } from './atoms'
import { useSessionsStore } from './sessions'
import { useSkiaStore } from './skia'

export const openFailureLabel = '[lumeq:db] openSession'

/**
 * Makes the session active and brings its stored atoms and links into memory,
 * in place of what memory held of it. Failures reach the caller.
 */
export function openSession(id: string): Promise<void> {
  return open(id, 'again')
}

/**
 * Start-up: writes the tutorial afresh, reads the list of sessions and opens
 * the first, whose atoms are the first undo step. Failures reach the caller.
 */
export async function openFirstSession(): Promise<void> {
  // A database that can be read but not written still shows its sessions; the
  // refused seed waits to be written and the notice says why. One that could
  // not be opened has nothing to read.
  try {
    await seedDemoSession()
  } catch (error) {
    if (databaseStatus().openFailure !== null) throw error
    console.error('[lumeq:init]', error)
  }
  const sessions = useSessionsStore()
  sessions.sessions = await loadSessions()
  const first = sessions.sessions[0]
  if (first) await open(first.id, 'first')
}

// At start-up memory holds nothing of the session yet, and nothing came before
// its atoms to undo back to.
async function open(id: string, when: 'first' | 'again'): Promise<void> {
  const atoms = useAtomsStore()
  const skia = useSkiaStore()
  useSessionsStore().setActive(id)
  const loaded = await loadAtoms(id)
  if (when === 'again') atoms.clearSession(id)
  atoms.addAtoms(loaded, { stored: true })
  if (when === 'first') atoms.pushSnapshot()
  else skia.clearSession(id)
  await skia.loadLinks(
    id,
    loaded.map((a) => a.id),
  )
}

/** The header's "new session": an empty session, active with no atom open, stored in the background. */
export function startNewSession(): void {
  const session = useSessionsStore().createSession('New session', { origin: 'internal' })
  useAtomsStore().setActive(null)
  void withFailureLog(failureLabels.newSession, () => saveSession(session))
}

/**
 * Writes the session's record as it now stands. Nobody waits for its failure:
 * that is logged, and the promise resolves once the write is done or failed.
 */
export function storeSession(session: Session): Promise<void | undefined> {
  return withFailureLog(failureLabels.saveSession, () => saveSession(session))
}

/** The session's atoms and links as stored; a failure reaches the caller. */
export function readStoredSession(id: string): Promise<[Atom[], SkiaLink[]]> {
  return Promise.all([loadAtoms(id), loadSkiaLinks(id)])
}

/** Memory first; the rows go in the background (the atoms through the cascade). */
export function removeSession(id: string): void {
  useAtomsStore().clearDeletedSession(id)
  useSkiaStore().clearSession(id)
  useSessionsStore().deleteSession(id)
  deleteSession(id).catch(logFailure(failureLabels.deleteSession))
  deleteSkiaLinks(id).catch(logFailure(failureLabels.deleteSkiaLinks))
}
