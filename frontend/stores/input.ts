import { defineStore } from 'pinia'
import { ref } from 'vue'

// The input bar's draft and whether its turn is running. The shell hides the
// bar for an extension session with atoms and shows it again later; both
// outlive it, so that a shown bar never forgets a running turn or a half-typed text.
export const useInputStore = defineStore('input', () => {
  const text = ref('')
  const thinking = ref(false)
  return { text, thinking }
})
