import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { deleteSkiaLink, loadSkiaLinks, saveSkiaLink, updateSkiaLinkNote } from '../data/db'
import { newId } from '../data/ids'
import type { SkiaLink } from '../data/types'
import { useSessionsStore } from './sessions'

// Free cross-links between atoms of one session. Memory changes first, then
// each change is written through; a failed write is not rolled back.
export const useSkiaStore = defineStore('skia', () => {
  const sessions = useSessionsStore()

  const links = ref<SkiaLink[]>([])
  const linkSourceId = ref<string | null>(null)

  const sessionLinks = computed(() => links.value.filter((l) => l.session_id === sessions.activeSessionId))

  function setLinkSource(atomId: string | null): void {
    linkSourceId.value = atomId
  }

  /** Refused silently for a loop or when the two atoms are already linked, either way round. */
  async function createLink(fromId: string, toId: string, sessionId: string): Promise<void> {
    if (fromId === toId) return
    const linked = links.value.some(
      (l) =>
        l.session_id === sessionId &&
        ((l.from_id === fromId && l.to_id === toId) || (l.from_id === toId && l.to_id === fromId)),
    )
    if (linked) return
    const link: SkiaLink = { id: newId(), from_id: fromId, to_id: toId, session_id: sessionId }
    links.value.push(link)
    await saveSkiaLink(link)
  }

  async function updateLinkNote(id: string, text: string): Promise<void> {
    const link = links.value.find((l) => l.id === id)
    if (!link) return
    const note = text.trim()
    if (note) link.note = note
    else delete link.note
    await updateSkiaLinkNote(id, note)
  }

  async function deleteLink(id: string): Promise<void> {
    links.value = links.value.filter((l) => l.id !== id)
    await deleteSkiaLink(id)
  }

  /** Removes every link that touches the atom, in any session, one row after the other. */
  async function deleteLinksForAtom(atomId: string): Promise<void> {
    const removed = links.value.filter((l) => l.from_id === atomId || l.to_id === atomId)
    if (removed.length === 0) return
    links.value = links.value.filter((l) => !removed.includes(l))
    for (const link of removed) await deleteSkiaLink(link.id)
  }

  /** Drops every link that touches one of the atoms from memory; the caller deletes their rows with its own write. */
  function forgetLinksTouching(atomIds: ReadonlySet<string>): void {
    if (!links.value.some((l) => atomIds.has(l.from_id) || atomIds.has(l.to_id))) return
    links.value = links.value.filter((l) => !atomIds.has(l.from_id) && !atomIds.has(l.to_id))
  }

  /**
   * Replaces the session's links with the stored ones. Given the session's atom
   * ids, links that touch any other atom are deleted from the database first.
   */
  async function loadLinks(sessionId: string, atomIds?: readonly string[]): Promise<void> {
    let loaded = await loadSkiaLinks(sessionId)
    if (atomIds && atomIds.length > 0) {
      const known = new Set(atomIds)
      const orphans = loaded.filter((l) => !known.has(l.from_id) || !known.has(l.to_id))
      if (orphans.length > 0) {
        await Promise.all(orphans.map((l) => deleteSkiaLink(l.id)))
        loaded = loaded.filter((l) => !orphans.includes(l))
      }
    }
    links.value = [...links.value.filter((l) => l.session_id !== sessionId), ...loaded]
  }

  function clearSession(sessionId: string): void {
    links.value = links.value.filter((l) => l.session_id !== sessionId)
  }

  return {
    links,
    linkSourceId,
    sessionLinks,
    setLinkSource,
    createLink,
    updateLinkNote,
    deleteLink,
    deleteLinksForAtom,
    forgetLinksTouching,
    loadLinks,
    clearSession,
  }
})
