// Loaded on demand: `const { listenHostEvent } = await import('./events')`.
import { hostBridge } from './bridge'

export type UnlistenFn = () => Promise<void>

/** Subscribes to a host event; the promise gives the function that ends the subscription. */
export async function listenHostEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return hostBridge().listen(event, (payload) => handler(payload as T))
}
