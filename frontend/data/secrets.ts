import { invokeHost } from '../host/bridge'

/** The stored text, or null when the credential store has no entry for the key. */
export function getSecret(key: string): Promise<string | null> {
  return invokeHost<string | null>('get_secret', { key })
}

export async function setSecret(key: string, value: string): Promise<void> {
  await invokeHost('set_secret', { key, value })
}

/** A missing entry is not an error. */
export async function deleteSecret(key: string): Promise<void> {
  await invokeHost('delete_secret', { key })
}
