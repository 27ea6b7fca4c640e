// Reports the installation to the maker's service once: at every start until
// an answer accepts it. The machine identifier leaves the machine only as a hash.
import { invokeHost } from './bridge'
import { hostFetch } from './http'
import { makerOrigin } from './maker'
import { appVersion } from './app-info'

export const installConfirmedKey = 'lumeq-install-confirmed'

/** SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('')
}

export async function confirmInstall(): Promise<void> {
  try {
    if (localStorage.getItem(installConfirmedKey) === 'true') return
    const [machineId, platform] = await Promise.all([
      invokeHost<string>('get_machine_id'),
      invokeHost<string>('get_platform'),
    ])
    const body = JSON.stringify({
      product: 'lumeq',
      platform,
      version: appVersion,
      machine_id_hash: await sha256Hex(machineId),
    })
    const res = await hostFetch(`${makerOrigin}/api/lumeq/install/confirm`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
    })
    // The answer's body is not needed: let the host forget the request.
    void res.body?.cancel().catch(() => {})
    if (res.status >= 200 && res.status <= 299) localStorage.setItem(installConfirmedKey, 'true')
  } catch {
    // Silent: the next start tries again.
  }
}
