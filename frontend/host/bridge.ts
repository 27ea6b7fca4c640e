// The page side of the host bridge. The host injects `window.__LUMEQ__` before
// any page script runs; every call is answered with a JSON value or rejected
// with a plain message string.

export interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>
}

declare global {
  interface Window {
    __LUMEQ__?: HostBridge
  }
}

export function hostBridge(): HostBridge {
  const bridge = typeof window !== 'undefined' ? window.__LUMEQ__ : undefined
  if (!bridge) throw 'the host bridge is not available'
  return bridge
}

/** Calls one of the program's own commands (or a platform service operation "service:op"). */
export function invokeHost<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return hostBridge().invoke(command, args) as Promise<T>
  } catch (e) {
    return Promise.reject(e)
  }
}
