// Mounts the whole page shell (App) the way the bootstrap does, over a fresh
// Pinia and the real SQLite adapter, for component tests of anything that lives
// inside the shell.
//
//   const database = useTestDatabase()
//   enableAutoUnmount(afterEach)            // from @vue/test-utils
//   afterEach(resetPage)
//   it('…', async () => {
//     const app = await mountApp(database())
//     await app.started()                    // start-up ran to its end
//     app.wrapper.find('.app__new-session').trigger('click')
//   })
//
// Stores can be used directly in the test after mounting: the app's Pinia is the
// active one. Components that need a real layout, real focus or real keys belong
// in the end-to-end tests instead.

import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { vi } from 'vitest'
import App from '../App.vue'
import { installFakeCredentials, type FakeCredentialStore } from './fake-host'
import type { SqliteHost } from './sqlite-host'

export const extractEvent = 'lumeq://extract'

export interface MountedApp {
  wrapper: VueWrapper
  pinia: Pinia
  sqlite: SqliteHost
  /** The credential store behind the API keys; empty unless the test fills it before mounting. */
  credentials: FakeCredentialStore
  /** Resolves once start-up has subscribed to pages from the browser extension (its last step). */
  started(): Promise<void>
  /** Delivers a page from the browser extension, as the host does. */
  sendPage(payload: unknown): void
}

export interface MountAppOptions {
  /** Fills the credential store before start-up reads it. */
  credentials?: Record<string, string>
  /** Passed to mount's global.stubs, for children a test wants to keep out. */
  stubs?: Record<string, unknown>
}

const lazyViews = ['HistoryPanel', 'SettingsModal', 'HelpModal', 'Canvas']

export async function mountApp(sqlite: SqliteHost, options: MountAppOptions = {}): Promise<MountedApp> {
  const credentials = installFakeCredentials(sqlite.host)
  for (const [key, value] of Object.entries(options.credentials ?? {})) credentials.entries.set(key, value)
  const pinia = createPinia()
  setActivePinia(pinia)
  const wrapper = mount(App, {
    attachTo: document.body,
    global: { plugins: [pinia], stubs: options.stubs as never },
  })
  return {
    wrapper,
    pinia,
    sqlite,
    credentials,
    started: () =>
      vi.waitFor(
        () => {
          if (!sqlite.host.listeners.has(extractEvent)) throw new Error('start-up has not subscribed to pages yet')
          // The canvas, the session panel and the dialogs arrive as code of their own, once the first frame is painted.
          for (const name of lazyViews)
            if (!wrapper.findComponent({ name }).exists()) throw new Error(`${name} is not mounted yet`)
        },
        { timeout: 5000, interval: 5 },
      ),
    sendPage: (payload) => sqlite.host.emit(extractEvent, payload),
  }
}

/** Clears what the shell leaves on the page between tests: root attributes, web storage, teleported dialogs. */
export function resetPage(): void {
  document.documentElement.removeAttribute('data-theme')
  document.documentElement.removeAttribute('data-touch')
  localStorage.clear()
  document.body.replaceChildren()
}
