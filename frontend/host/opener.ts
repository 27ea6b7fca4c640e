// Loaded on demand: `const { hostOpenUrl } = await import('./opener')`.
import { invokeHost } from './bridge'
import { urlScheme } from './url'

// What the web view's own window opening may be handed when the host's opener fails.
const fallbackSchemes = new Set(['http', 'https', 'mailto'])

/** Opens a mailto:, tel:, http: or https: URL with the system's default handler. */
export async function hostOpenUrl(url: string): Promise<void> {
  await invokeHost('opener:open_url', { url })
}

/** Shows a file or folder in the desktop's file manager. */
export async function hostRevealItem(path: string): Promise<void> {
  await invokeHost('opener:reveal_item_in_dir', { path })
}

/**
 * Opens a URL with the system's default handler; when the host's opener refuses
 * or fails, the web view opens an http, https or mailto URL in a new window
 * instead, and nothing else. Reports nothing.
 */
export async function openExternalUrl(url: string): Promise<void> {
  try {
    await hostOpenUrl(url)
  } catch {
    if (fallbackSchemes.has(urlScheme(url) ?? '')) window.open(url, '_blank')
  }
}
