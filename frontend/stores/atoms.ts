import { defineStore } from 'pinia'
import { createAtomEdits } from './atoms-edits'
import { createAtomExpansions } from './atoms-expansion'
import { createAtomsState } from './atoms-state'

export { makeBlankAtom } from './atoms-edits'
export { retryFailedBody } from './atoms-expansion'
export type { LightningTarget } from './atoms-state'

// Every atom in memory (all sessions loaded or made in this run), where each
// stands, and the canvas view state: one store, written in three rooms. The
// state, its lookups and the changes of memory alone are in atoms-state.ts;
// every change that is stored and recorded (memory first, then one write, then
// one history step) in atoms-edits.ts; the expansions in atoms-expansion.ts.
export const useAtomsStore = defineStore('atoms', () => {
  const state = createAtomsState()
  const edits = createAtomEdits(state)
  const expansions = createAtomExpansions(state, edits)
  return { ...state.exposed, ...edits.exposed, ...expansions }
})
