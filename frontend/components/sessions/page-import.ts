// A page from the browser extension becomes a session of origin "extension":
// the person's choice in the import popup, then the import itself.
import type { Ref } from 'vue'
import { failureLabels } from '../../data/db'
import { firstUnits, sessionTitleLength } from '../../data/text-cut'
import type { ExtractPayload } from '../../data/types'
import { yieldToFrame } from '../../data/yield'
import { useAtomsStore } from '../../stores/atoms'
import { storeSession } from '../../stores/session-road'
import { useSessionsStore } from '../../stores/sessions'
import { useSettingsStore } from '../../stores/settings'

export type ImportMode = 'syntactic' | 'semantic'

export const untitledPage = 'Extracted page'

/** The shell's state that the popup and the import read and write. */
export interface PageImportState {
  pendingExtract: Ref<ExtractPayload | null>
  extractIncludeNoise: Ref<boolean>
  includeNoise: Ref<boolean>
  isLoading: Ref<boolean>
}

/** The popup's Syntactic and Semantic buttons: record the choice, close the popup, import. */
export async function chooseImportMode(state: PageImportState, mode: ImportMode): Promise<void> {
  const payload = state.pendingExtract.value
  if (!payload) return
  const noise = mode === 'syntactic' ? false : state.extractIncludeNoise.value
  state.pendingExtract.value = null
  // Global: it also decides for every session whether noise atoms are shown.
  state.includeNoise.value = noise
  const settings = useSettingsStore()
  // The ingest reads the mode from the setting, and so does every later expansion.
  settings.parserMode = mode
  settings.save()
  await importExtractedPage(payload, mode, noise, state.isLoading)
}

// Sessions that an import is filling. Its atoms arrive only when its ingest
// ends, so without this a second page chosen meanwhile would find the session
// empty and take it over.
const filling = new Set<string>()

const pageTitle = (payload: ExtractPayload): string | null =>
  typeof payload.source_title === 'string' ? payload.source_title : null

/**
 * Ingests the page into the active session when that has no atoms yet (and is
 * neither the tutorial nor being filled by another import), else into a new
 * one. The choice is made at once, before anything is awaited. A failing ingest
 * rejects after the loading flag is cleared, with nothing added or saved.
 */
export async function importExtractedPage(
  payload: ExtractPayload,
  mode: ImportMode,
  includeNoise: boolean,
  isLoading: Ref<boolean>,
): Promise<void> {
  const sessions = useSessionsStore()
  const atoms = useAtomsStore()
  const whole = pageTitle(payload)
  const title = whole === null ? untitledPage : firstUnits(whole, sessionTitleLength)
  const url = typeof payload.source_url === 'string' ? payload.source_url : undefined

  let session = sessions.workSession
  if (session && !filling.has(session.id) && !atoms.atoms.some((a) => a.session_id === session!.id)) {
    session.title = title
    session.origin = 'extension'
    session.url = url ?? null
    session.parserMode = mode
  } else {
    session = sessions.createSession(title, { origin: 'extension', url, parserMode: mode })
  }
  const target = session
  filling.add(target.id)

  atoms.setActive(null)
  isLoading.value = true
  try {
    // The popup closes and the loading dots show before the page is read.
    await yieldToFrame()
    // The parsers are read with the first page, not with the page's first script.
    const { ingestText } = await import('../../parser/ingest')
    const made = await ingestText(payload.html, target.id, whole ?? untitledPage, includeNoise)
    // Deleted meanwhile: storing the page would bring the session back.
    const deleted = () => !sessions.sessions.some((s) => s.id === target.id)
    if (deleted()) return
    const root = made.find((a) => a.parent_id === null)
    if (root) sessions.setSubtitle(target.id, root.title)
    await storeSession(target)
    if (deleted()) return
    // Placed as they come in, stored where they stand, the whole page or nothing.
    void atoms.addNewAtoms(made, failureLabels.saveAtoms)
  } finally {
    filling.delete(target.id)
    isLoading.value = false
  }
}
