// What the Analyze and Export dialogs both derive from the open session: its
// atoms as one context text, the size estimate with what the person types, and
// the texts of the count line and the warning.
import { computed, type Ref } from 'vue'
import { providerDisplayNames } from '../../providers/chat'
import {
  atomCountLine,
  atomsAsContext,
  estimateTokens,
  isLargeEstimate,
  largeSessionWarning,
} from '../../data/session-text'
import { useAtomsStore } from '../../stores/atoms'
import { useSessionsStore } from '../../stores/sessions'
import { useSettingsStore } from '../../stores/settings'

export function useSessionContext(typed: Readonly<Ref<string>>) {
  const atomsStore = useAtomsStore()
  const sessions = useSessionsStore()
  const settings = useSettingsStore()

  // Every atom of the session, noise and atoms hidden on the canvas included.
  const sessionAtoms = computed(() => {
    const id = sessions.activeSessionId
    return id === null ? [] : atomsStore.atoms.filter((atom) => atom.session_id === id)
  })
  const context = computed(() => atomsAsContext(sessionAtoms.value))
  const estimate = computed(() => estimateTokens(context.value, typed.value))
  const large = computed(() => isLargeEstimate(estimate.value, settings.tokenBudget))
  const countLine = computed(() => atomCountLine(sessionAtoms.value.length, estimate.value))
  const warning = computed(() => largeSessionWarning(estimate.value, settings.tokenBudget))
  const providerName = computed(() => providerDisplayNames[sessions.activeModel])

  return { sessionAtoms, context, estimate, large, countLine, warning, providerName }
}
