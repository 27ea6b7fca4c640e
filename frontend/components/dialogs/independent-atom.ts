// "Set to Independent Atom": an Analyze answer becomes a root atom of the open
// session, or of a session of its own while the tutorial is open (the tutorial
// is written afresh at every start).
import { failureLabels, withFailureLog } from '../../data/db'
import { firstUnits, sessionTitleLength } from '../../data/text-cut'
import type { Atom } from '../../data/types'
import { useAtomsStore } from '../../stores/atoms'
import { storeSession } from '../../stores/session-road'
import { useSessionsStore } from '../../stores/sessions'

// A second click while the first atom is being saved is the same request.
let keeping = false

/**
 * Resolves with the stored atom; undefined when no session is open, when
 * another one is still being made, or when its save failed (then logged, and
 * the atom stays on the canvas unsaved).
 */
export async function keepAsIndependentAtom(title: string, body: string): Promise<Atom | undefined> {
  const sessions = useSessionsStore()
  if (keeping || sessions.activeSession === null) return undefined
  keeping = true
  try {
    let session = sessions.workSession
    if (!session) {
      const made = sessions.createSession(firstUnits(title, sessionTitleLength), { origin: 'internal' })
      await storeSession(made)
      session = made
    }
    const sessionId = session.id
    return await withFailureLog(failureLabels.saveAtoms, () =>
      useAtomsStore().createIndependentAtom(sessionId, title, body),
    )
  } finally {
    keeping = false
  }
}
