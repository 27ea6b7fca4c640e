import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { buildFromEntry, childPastePoint, copySubtree, type ClipboardEntry } from '../data/clipboard'
import type { Atom } from '../data/types'
import { useAtomsStore } from './atoms'

export type { ClipboardAtom, ClipboardEntry } from '../data/clipboard'

// The application's own clipboard of atom subtrees, in memory only. It builds
// new atoms; adding, saving and recording history is the caller's.
export const useClipboardStore = defineStore('clipboard', () => {
  const atomsStore = useAtomsStore()

  const entries = ref<ClipboardEntry[]>([])
  const pendingDropIndex = ref<number | null>(null)
  const hasContent = computed(() => entries.value.length > 0)

  function copy(atomId: string): void {
    const entry = copySubtree(atomsStore.atoms, atomsStore.positions, atomId)
    if (entry) entries.value.push(entry)
  }

  function remove(index: number): void {
    if (index < 0 || index >= entries.value.length) return
    entries.value.splice(index, 1)
    const pending = pendingDropIndex.value
    if (pending === index) pendingDropIndex.value = null
    else if (pending !== null && pending > index) pendingDropIndex.value = pending - 1
  }

  function startDrop(index: number): void {
    pendingDropIndex.value = index
  }

  function cancelDrop(): void {
    pendingDropIndex.value = null
  }

  /** A new tree of root atoms whose copied root stands at (x, y). */
  function buildPasteAtoms(index: number, sessionId: string, x: number, y: number): Atom[] {
    const entry = entries.value[index]
    return entry ? buildFromEntry(entry, sessionId, { x, y }, null, 0) : []
  }

  /** A new subtree under the parent, in a column right of its right-most child. */
  function pasteAsChild(index: number, parentId: string, sessionId: string): Atom[] {
    const entry = entries.value[index]
    const parent = atomsStore.atoms.find((a: Atom) => a.id === parentId)
    if (!entry || !parent) return []
    const at = childPastePoint(atomsStore.atoms, atomsStore.positions, parentId)
    return buildFromEntry(entry, sessionId, at, parentId, parent.depth + 1)
  }

  return {
    entries,
    hasContent,
    pendingDropIndex,
    copy,
    remove,
    startDrop,
    cancelDrop,
    buildPasteAtoms,
    pasteAsChild,
  }
})
