// alert and confirm go to the host's native message dialogs; both answer a promise.
;(function () {
  'use strict'
  function text(message) {
    return message === undefined ? '' : String(message)
  }
  function invoke(op, args) {
    var bridge = window.__LUMEQ__
    if (!bridge) return Promise.reject('the host bridge is not available')
    return bridge.invoke(op, args)
  }
  window.alert = function (message) {
    return invoke('dialog:message', { message: text(message) })
  }
  window.confirm = function (message) {
    return invoke('dialog:confirm', { message: text(message) })
  }
})()
