import { defineStore } from 'pinia'
import { computed, ref, type Ref } from 'vue'
import type { UsageCounters } from '../data/types'

export const usageStorageKey = 'lumeq_usage'

function counter(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

/** Lifetime counters from storage; an absent, unreadable or missing counter is 0. */
export function loadUsage(): UsageCounters {
  try {
    const stored: unknown = JSON.parse(localStorage.getItem(usageStorageKey) ?? 'null')
    const o = stored && typeof stored === 'object' ? (stored as Record<string, unknown>) : {}
    return {
      chatInput: counter(o.chatInput),
      chatOutput: counter(o.chatOutput),
      parserInput: counter(o.parserInput),
      parserOutput: counter(o.parserOutput),
    }
  } catch {
    return { chatInput: 0, chatOutput: 0, parserInput: 0, parserOutput: 0 }
  }
}

type Pair = [input: Ref<number>, output: Ref<number>]

export const useUsageStore = defineStore('usage', () => {
  const stored = loadUsage()
  const lifetimeChatInput = ref(stored.chatInput)
  const lifetimeChatOutput = ref(stored.chatOutput)
  const lifetimeParserInput = ref(stored.parserInput)
  const lifetimeParserOutput = ref(stored.parserOutput)
  // Counters of this run of the application; never stored.
  const sessionChatInput = ref(0)
  const sessionChatOutput = ref(0)
  const sessionParserInput = ref(0)
  const sessionParserOutput = ref(0)
  const lifetime = [lifetimeChatInput, lifetimeChatOutput, lifetimeParserInput, lifetimeParserOutput]
  const run = [sessionChatInput, sessionChatOutput, sessionParserInput, sessionParserOutput]

  const sum = (counters: Ref<number>[]) => counters.reduce((total, c) => total + c.value, 0)
  const sessionTotal = computed(() => sum(run))
  const lifetimeTotal = computed(() => sum(lifetime))

  function store(): void {
    const counters: UsageCounters = {
      chatInput: lifetimeChatInput.value,
      chatOutput: lifetimeChatOutput.value,
      parserInput: lifetimeParserInput.value,
      parserOutput: lifetimeParserOutput.value,
    }
    localStorage.setItem(usageStorageKey, JSON.stringify(counters))
  }

  function add(pairs: Pair[], inputTokens: number, outputTokens: number): void {
    for (const [input, output] of pairs) {
      input.value += inputTokens
      output.value += outputTokens
    }
    store()
  }

  function addChatUsage(inputTokens: number, outputTokens: number): void {
    add(
      [
        [lifetimeChatInput, lifetimeChatOutput],
        [sessionChatInput, sessionChatOutput],
      ],
      inputTokens,
      outputTokens,
    )
  }

  function addParserUsage(inputTokens: number, outputTokens: number): void {
    add(
      [
        [lifetimeParserInput, lifetimeParserOutput],
        [sessionParserInput, sessionParserOutput],
      ],
      inputTokens,
      outputTokens,
    )
  }

  /** Zeroes every counter, the ones of this run included. */
  function resetLifetime(): void {
    for (const c of [...lifetime, ...run]) c.value = 0
    store()
  }

  return {
    lifetimeChatInput,
    lifetimeChatOutput,
    lifetimeParserInput,
    lifetimeParserOutput,
    sessionChatInput,
    sessionChatOutput,
    sessionParserInput,
    sessionParserOutput,
    sessionTotal,
    lifetimeTotal,
    addChatUsage,
    addParserUsage,
    resetLifetime,
  }
})
