// Loaded on demand: `const { hostOpenUrl } = await import('./opener')`.
import { invokeHost } from './bridge'

/** Opens a mailto:, tel:, http: or https: URL with the system's default handler. */
export async function hostOpenUrl(url: string): Promise<void> {
  await invokeHost('opener:open_url', { url })
}

/** Shows a file or folder in the desktop's file manager. */
export async function hostRevealItem(path: string): Promise<void> {
  await invokeHost('opener:reveal_item_in_dir', { path })
}
