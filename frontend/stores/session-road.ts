// The one way a session is opened, stored and removed: the stores hold it in
// memory, the database layer keeps it, and callers go through here for both.

import {
  databaseStatus,
  deleteSession,
  deleteSkiaLinks,
  failureLabels,
  loadAtoms,
  loadAtomsInPages,
  loadSessions,
  loadSkiaLinks,
  logFailure,
  saveSession,
  seedDemoSession,
  withFailureLog,
} from '../data/db'
import type { Atom, Session, SkiaLink } from '../data/types'
import { yieldToFrame } from '../data/yield'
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

// The opening begun last. One begun before it stops at its next page and
// changes nothing: the session opened last is the one shown, with its atoms alone.
let latestOpening = 0

// At start-up nothing came before the first session's atoms to undo back to.
// The atoms are read a page at a time with a frame drawn between pages, and
// then take the place of what memory held of the session in one change; what
// the person did to it meanwhile stays (see `replaceStoredSession`).
async function open(id: string, when: 'first' | 'again'): Promise<void> {
  const ticket = ++latestOpening
  const atoms = useAtomsStore()
  const skia = useSkiaStore()
  const sessions = useSessionsStore()
  sessions.setActive(id)
  const mark = atoms.markSession(id)
  // A session deleted meanwhile is not brought back into memory.
  const current = () => ticket === latestOpening && sessions.sessions.some((s) => s.id === id)
  const loaded = await loadAtomsInPages(id, async () => {
    await yieldToFrame()
    return current()
  })
  if (loaded === null || !current()) return
  const inMemory = atoms.replaceStoredSession(id, loaded, mark)
  if (when === 'first') atoms.pushSnapshot()
  else skia.clearSession(id)
  await skia.loadLinks(id, inMemory)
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
