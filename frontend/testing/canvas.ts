// Mounts the canvas alone, the way App provides it, over a session stored in
// the real SQLite adapter: for component tests of the canvas and its cards.
import { mount, type MountingOptions } from '@vue/test-utils'
import { ref } from 'vue'
import Canvas from '../components/canvas/Canvas.vue'
import { includeNoiseKey, isInputThinkingKey, isLoadingKey } from '../context'
import { saveAtoms, saveSession } from '../data/db'
import type { Atom } from '../data/types'
import { useAtomsStore } from '../stores/atoms'
import { useSessionsStore } from '../stores/sessions'
import { makeSession } from './records'

/** Stores the session and shows it, as the session list does. */
export async function storeSession(id: string): Promise<void> {
  await saveSession(makeSession({ id }))
  useSessionsStore().addExistingSession(makeSession({ id }))
}

/** The atoms in memory and stored, with the snapshot that a session's opening records. */
export async function storeAtoms(atoms: Atom[]): Promise<ReturnType<typeof useAtomsStore>> {
  const store = useAtomsStore()
  store.addAtoms(atoms)
  await saveAtoms(atoms)
  store.pushSnapshot()
  return store
}

type CanvasGlobal = NonNullable<MountingOptions<unknown>['global']>

/** The canvas attached to the page, with the three flags App provides. */
export function mountCanvas(options: { includeNoise?: boolean } & Omit<CanvasGlobal, 'provide'> = {}) {
  const { includeNoise = true, ...global } = options
  return mount(Canvas, {
    attachTo: document.body,
    global: {
      ...global,
      provide: {
        [includeNoiseKey as symbol]: ref(includeNoise),
        [isLoadingKey as symbol]: ref(false),
        [isInputThinkingKey as symbol]: ref(false),
      },
    },
  })
}
