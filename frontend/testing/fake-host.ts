// A stand-in for the native host in unit tests: installs `window.__LUMEQ__`
// so that the real bridge client and everything above it run unchanged.
// Each command is answered by a handler; a missing handler rejects the call
// the way the shell rejects an unknown command.

import type { HostBridge } from '../host/bridge'

export type CommandHandler = (args: Record<string, unknown>) => unknown
export type EventHandler = (payload: unknown) => void

export interface FakeHost {
  handlers: Map<string, CommandHandler>
  /** Every call in order, as (command, args). */
  calls: { command: string; args: Record<string, unknown> }[]
  on(command: string, handler: CommandHandler): void
  /** The live subscriptions to host events, by event name. */
  listeners: Map<string, Set<EventHandler>>
  /** Delivers a host event to its live subscribers, as the host does. */
  emit(event: string, payload: unknown): void
  uninstall(): void
}

export function installFakeHost(): FakeHost {
  const handlers = new Map<string, CommandHandler>()
  const calls: FakeHost['calls'] = []
  const listeners: FakeHost['listeners'] = new Map()
  const bridge: HostBridge = {
    async invoke(command, args = {}) {
      calls.push({ command, args })
      const handler = handlers.get(command)
      if (!handler) throw `unknown command: ${command}`
      try {
        return await handler(args)
      } catch (e) {
        // The real bridge rejects with a plain message string.
        throw e instanceof Error ? e.message : e
      }
    },
    async listen(event, handler) {
      let set = listeners.get(event)
      if (!set) listeners.set(event, (set = new Set()))
      // A wrapper, so that two subscriptions of one function end separately.
      const subscription: EventHandler = (payload) => handler(payload)
      set.add(subscription)
      return async () => {
        set.delete(subscription)
        if (set.size === 0 && listeners.get(event) === set) listeners.delete(event)
      }
    },
  }
  window.__LUMEQ__ = bridge
  return {
    handlers,
    calls,
    listeners,
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload)
    },
    on(command, handler) {
      handlers.set(command, handler)
    },
    uninstall() {
      if (window.__LUMEQ__ === bridge) delete window.__LUMEQ__
    },
  }
}

export interface FakeCredentialStore {
  entries: Map<string, string>
  /** Commands that reject, with the text they reject with. */
  failing: Map<string, string>
}

/** The three credential commands over an in-memory map. */
export function installFakeCredentials(host: FakeHost): FakeCredentialStore {
  const store: FakeCredentialStore = { entries: new Map(), failing: new Map() }
  const guard = (command: string) => {
    const failure = store.failing.get(command)
    if (failure !== undefined) throw failure
  }
  host.on('get_secret', ({ key }) => {
    guard('get_secret')
    return store.entries.get(String(key)) ?? null
  })
  host.on('set_secret', ({ key, value }) => {
    guard('set_secret')
    store.entries.set(String(key), String(value))
    return null
  })
  host.on('delete_secret', ({ key }) => {
    guard('delete_secret')
    store.entries.delete(String(key))
    return null
  })
  return store
}
