import { computed, ref, type ComputedRef, type Ref } from 'vue'
import { useSettingsStore } from './settings'

const coarsePointerQuery = '(pointer: coarse)'

// One listener for the whole page, however many components ask.
let coarsePointer: Ref<boolean> | null = null

function coarsePointerMatches(): Ref<boolean> {
  if (coarsePointer) return coarsePointer
  const state = ref(false)
  if (typeof window !== 'undefined' && typeof window.matchMedia === 'function') {
    const query = window.matchMedia(coarsePointerQuery)
    state.value = query.matches
    query.addEventListener('change', (e) => {
      state.value = e.matches
    })
  }
  coarsePointer = state
  return state
}

/** True while the setting forces the touch interface or the main pointer is coarse. */
export function useTouch(): { isTouch: ComputedRef<boolean> } {
  const settings = useSettingsStore()
  const coarse = coarsePointerMatches()
  return { isTouch: computed(() => settings.forceTouch || coarse.value) }
}
