// Installed by the host before any page script runs. The key below is made
// afresh at every start; the host refuses calls that do not carry it.
(() => {
  const KEY = '@BRIDGE_KEY@'
  const handlers = window.webkit && window.webkit.messageHandlers
  const channel = handlers && handlers.lumeq
  if (!channel || window.__LUMEQ__) return
  const post = channel.postMessage.bind(channel)
  // Taken now, before any page script runs: a script that later wraps one of
  // these would otherwise see every message, and the key in it.
  const { stringify, parse } = JSON
  const { keys, freeze, defineProperty } = Object
  const { isArray, from: arrayFrom } = Array
  const { isView } = ArrayBuffer
  const reject = Promise.reject.bind(Promise)
  const toText = String

  // Maps become objects and typed arrays arrays of numbers, as the host reads JSON.
  const plain = (v) => {
    if (v instanceof Map) {
      const o = {}
      for (const [k, x] of v) o[toText(k)] = plain(x)
      return o
    }
    if (v instanceof ArrayBuffer) return arrayFrom(new Uint8Array(v))
    if (isView(v)) return arrayFrom(new Uint8Array(v.buffer, v.byteOffset, v.byteLength))
    if (isArray(v)) return v.map(plain)
    if (v && typeof v === 'object' && !(v instanceof Date)) {
      const o = {}
      for (const k of keys(v)) o[k] = plain(v[k])
      return o
    }
    return v
  }

  // Whether plain() would change anything: most calls (texts, numbers, lists
  // of them) go as they are, without a copy of every value.
  const needsPlain = (v) => {
    if (v === null || typeof v !== 'object' || v instanceof Date) return false
    if (v instanceof Map || v instanceof ArrayBuffer || isView(v) || typeof v.toJSON === 'function')
      return true
    if (isArray(v)) {
      for (let i = 0; i < v.length; i++) if (needsPlain(v[i])) return true
      return false
    }
    for (const k of keys(v)) if (needsPlain(v[k])) return true
    return false
  }

  // Calls travel as JSON text both ways: one string crosses the process
  // boundary instead of an object rebuilt value by value on the other side.
  const invoke = (cmd, args = {}) => {
    const binary = args instanceof ArrayBuffer || isView(args)
    let message
    try {
      // Without a prototype: a toJSON put on Object.prototype is not called with it.
      const whole = { __proto__: null, key: KEY, cmd: toText(cmd), binary, args: needsPlain(args) ? plain(args) : args }
      message = stringify(whole)
    } catch (e) {
      return reject(toText(e))
    }
    // A leading U+0001 marks a text answered as it stands (a file's contents).
    return post(message).then(
      (answer) => (answer.charCodeAt(0) === 1 ? answer.slice(1) : parse(answer)),
      (e) => {
        throw e && typeof e.message === 'string' ? e.message : toText(e)
      },
    )
  }

  const listeners = new Map()
  let nextId = 1
  const listen = async (event, handler) => {
    const id = nextId++
    listeners.set(id, { event, handler })
    try {
      await invoke('event:listen', { event, id })
    } catch (e) {
      listeners.delete(id)
      throw e
    }
    return async () => {
      if (listeners.delete(id)) await invoke('event:unlisten', { event, id })
    }
  }
  const deliver = (event, payload) => {
    for (const l of arrayFrom(listeners.values())) {
      if (l.event !== event) continue
      try {
        l.handler(payload)
      } catch (e) {
        console.error(e)
      }
    }
  }

  defineProperty(window, '__LUMEQ__', {
    value: freeze({
      invoke,
      listen,
      emit: (event, payload) => invoke('event:emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('event:emit_to', { target, event, payload }),
      __deliver: deliver,
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  })
})()
