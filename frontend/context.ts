// Values the shell provides to the component tree, each under a typed key so that
// a component that injects one gets its type with it.
import type { InjectionKey, Ref } from 'vue'

/** Whether noise atoms are shown and chat answers keep their noise. */
export const includeNoiseKey: InjectionKey<Ref<boolean>> = Symbol('includeNoise')
/** A page import is being ingested. */
export const isLoadingKey: InjectionKey<Ref<boolean>> = Symbol('isLoading')
/** A chat turn waits for its answer; the input bar writes it. */
export const isInputThinkingKey: InjectionKey<Ref<boolean>> = Symbol('isInputThinking')
