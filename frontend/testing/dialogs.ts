// Shared set-up of the dialog tests: a stored session with atoms in the stores,
// the dialog mounted on the body, its teleported elements looked up there.
import { DOMWrapper, mount } from '@vue/test-utils'
import type { Component } from 'vue'
import { saveAtoms, saveSession } from '../data/db'
import type { Atom, Session } from '../data/types'
import { useAtomsStore } from '../stores/atoms'
import { useSessionsStore } from '../stores/sessions'
import { useUsageStore } from '../stores/usage'
import { makeAtom } from './records'

/** Creates, stores and opens a session whose atoms are in the atoms store, as opening it does. */
export async function sessionWith(
  atoms: Partial<Atom>[],
  title = 'Notes',
): Promise<{ session: Session; atoms: Atom[] }> {
  const session = useSessionsStore().createSession(title, { origin: 'internal' })
  await saveSession(session)
  const made = atoms.map((a) => makeAtom({ session_id: session.id, ...a }))
  await saveAtoms(made)
  const store = useAtomsStore()
  store.addAtoms(made.map((a) => ({ ...a })))
  store.pushSnapshot()
  return { session, atoms: made }
}

export function mountDialog(component: Component, open = true) {
  return mount(component, { props: { open }, attachTo: document.body, global: { stubs: { transition: false } } })
}

/** The first element of the body that matches, or null. */
export function find(selector: string): DOMWrapper<HTMLElement> | null {
  const el = document.body.querySelector<HTMLElement>(selector)
  return el ? new DOMWrapper(el) : null
}

export function get(selector: string): DOMWrapper<HTMLElement> {
  const found = find(selector)
  if (!found) throw new Error(`nothing matches ${selector}; body: ${document.body.innerHTML}`)
  return found
}

/** The element's text without the white space around it. */
export const text = (selector: string) => get(selector).text()

/** The element's text exactly, white space included. */
export const exactText = (selector: string) => get(selector).element.textContent ?? ''

/** Chat counters: this run's input and output, then the lifetime ones. */
export function chatCounters(): number[] {
  const u = useUsageStore()
  return [u.sessionChatInput, u.sessionChatOutput, u.lifetimeChatInput, u.lifetimeChatOutput]
}

/** A promise with its resolve function, to hold an answer until the test releases it. */
export function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}
