// Links that ask for a new window (target "_blank", or Ctrl / Shift held) open in
// the system's browser or mail program instead of the web view.
;(function () {
  'use strict'
  var schemes = ['http:', 'https:', 'mailto:', 'tel:']
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return
    var start = e.target instanceof Element ? e.target : e.target && e.target.parentElement
    var a = start ? start.closest('a') : null
    if (!a || typeof a.href !== 'string' || !a.href) return
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return
    var url
    try {
      url = new URL(a.href)
    } catch (err) {
      return
    }
    if (schemes.indexOf(url.protocol) < 0) return
    e.preventDefault()
    var bridge = window.__LUMEQ__
    if (!bridge) return
    bridge.invoke('opener:open_url', { url: url.href }).catch(function (err) {
      console.error('[lumeq:opener]', err)
    })
  })
})()
