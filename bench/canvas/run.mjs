// The canvas in the program's own web view with sessions of 20, 200 and 2,000
// atoms: the time from opening a session to all its cards drawn, and the
// frame times (animation-frame timestamps) while the field pans, zooms, one
// card is dragged and a subtree is group-dragged. The atoms go into the
// running page's own stores; the pointer input is dispatched to the page.
//   scripts/test-session.sh node bench/canvas/run.mjs     (LUMEQ_BINARY, default build/lumeq)
import { median, withApp } from '../webview.mjs'

const sizes = (process.env.SIZES ?? '20,200,2000').split(',').map(Number)
const seconds = Number(process.env.SECONDS ?? 3)
const goals = { panZoomRatio: 2, openRatio: 10, dragRatio: 2 }

// Runs in the page: builds a session of n atoms in the stores, opens it, and measures.
const pageScript = `
const [n, seconds, done] = arguments
const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
const atomsStore = pinia._s.get('atoms')
const sessions = pinia._s.get('sessions')
const frame = () => new Promise((r) => requestAnimationFrame(r))
const body = 'A paragraph of an answer as a model writes it, with a few clauses, a number or two (42, 1.5) and ' +
  'a closing remark that runs on a little so that the card shows its two-line preview and the popup has text. '

function tree(sessionId) {
  // Breadth-limited tree of depth 4: a few roots, four to seven children each.
  const out = []
  const queue = []
  for (let r = 0; r < Math.max(1, Math.round(n / 400)) && out.length < n; r++) {
    const a = { id: 'b' + n + '-' + out.length, title: 'Root topic ' + r, body, parent_id: null, session_id: sessionId,
      timestamp: 1700000000000 + out.length, noise: false, depth: 0, raw_content: body, children_parsed: true }
    out.push(a)
    queue.push(a)
  }
  for (let q = 0; q < queue.length && out.length < n; q++) {
    const parent = queue[q]
    const count = 4 + (q % 4)
    for (let i = 0; i < count && out.length < n; i++) {
      const a = { id: 'b' + n + '-' + out.length, title: 'Point ' + out.length + ' about ' + parent.title.slice(0, 20),
        body, parent_id: parent.id, session_id: sessionId, timestamp: 1700000000000 + out.length, noise: false,
        depth: parent.depth + 1, raw_content: body, children_parsed: true }
      out.push(a)
      queue.push(a)
    }
  }
  return out
}

async function frameTimes(step) {
  const times = []
  const end = performance.now() + seconds * 1000
  let i = 0
  while (performance.now() < end) {
    step(i++)
    times.push(await frame())
  }
  const gaps = times.slice(1).map((t, k) => t - times[k])
  gaps.sort((a, b) => a - b)
  return { frames: gaps.length, median: gaps[Math.floor(gaps.length / 2)], p95: gaps[Math.floor(gaps.length * 0.95)],
    mean: gaps.reduce((s, g) => s + g, 0) / gaps.length }
}

// Counts wrappers whose DOM changed other than the ones the drag moves itself.
function watchWrappers(moving) {
  let count = 0
  const seen = new Set()
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const w = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest?.('.canvas__atom-wrapper')
      if (!w || moving.has(w.dataset.id)) continue
      seen.add(w.dataset.id)
      count += 1
    }
  })
  observer.observe(document.querySelector('.canvas__field'), { subtree: true, childList: true, attributes: true, characterData: true })
  return () => { observer.disconnect(); return { mutations: count, wrappers: seen.size } }
}

function subtreeOf(id, list) {
  const kids = new Map()
  for (const a of list) if (a.parent_id) (kids.get(a.parent_id) ?? kids.set(a.parent_id, []).get(a.parent_id)).push(a.id)
  const out = []
  const stack = [id]
  while (stack.length) { const x = stack.pop(); out.push(x); stack.push(...(kids.get(x) ?? [])) }
  return out
}

async function dragFrames(id, shift, moving) {
  const area = document.querySelector('.canvas')
  const el = document.querySelector('.canvas__atom-wrapper[data-id="' + id + '"]')
  const r = el.getBoundingClientRect()
  const x0 = r.left + 20, y0 = r.top + 10
  const ev = (type, x, y) => el.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y,
    pointerId: 7, pointerType: 'mouse', shiftKey: shift, isPrimary: true, button: 0, buttons: type === 'pointerup' ? 0 : 1 }))
  ev('pointerdown', x0, y0)
  ev('pointermove', x0 + 10, y0 + 10)
  await frame()
  const stop = watchWrappers(moving)
  const times = await frameTimes((i) => ev('pointermove', x0 + 10 + 120 * Math.sin(i / 15), y0 + 10 + 60 * Math.cos(i / 15)))
  const changed = stop()
  ev('pointerup', x0 + 10, y0 + 10)
  await frame()
  return { ...times, otherWrappersChanged: changed.wrappers, otherMutations: changed.mutations }
}

;(async () => {
  // Start-up opens the tutorial session first; the bench's own session comes after it.
  while (document.querySelectorAll('.canvas__atom-wrapper').length === 0) await frame()
  await new Promise((r) => setTimeout(r, 1000))
  const session = sessions.createSession('Bench ' + n, { origin: 'internal', parserMode: 'manual' })
  const list = tree(session.id)
  // Opening: what the session list does in memory (clear, add the stored atoms), until every card is drawn.
  const t0 = performance.now()
  atomsStore.clearSession(session.id)
  atomsStore.addAtoms(list, { stored: true })
  sessions.setActive(session.id)
  while (document.querySelectorAll('.canvas__atom-wrapper').length < n) await frame()
  await frame()
  const openMs = performance.now() - t0
  await new Promise((r) => setTimeout(r, 800))

  const area = document.querySelector('.canvas')
  const pan = await frameTimes((i) => { area.scrollLeft += i % 120 < 60 ? 6 : -6; area.scrollTop += i % 80 < 40 ? 4 : -4 })
  const rect = area.getBoundingClientRect()
  const zoom = await frameTimes((i) => area.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true,
    deltaY: i % 16 < 8 ? -100 : 100, clientX: rect.left + rect.width / 2, clientY: rect.top + rect.height / 2 })))
  // Back to a fitted view so the dragged cards are on screen.
  area.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
  await new Promise((r) => setTimeout(r, 500))

  const root = list[0]
  // A card with its subtree on screen: a visible leaf for the single drag.
  const visible = [...document.querySelectorAll('.canvas__atom-wrapper')].filter((w) => {
    const b = w.getBoundingClientRect()
    return b.left > rect.left + 150 && b.right < rect.right - 150 && b.top > rect.top + 100 && b.bottom < rect.bottom - 100
  }).map((w) => w.dataset.id)
  const kids = new Set(list.map((a) => a.parent_id))
  const leaf = visible.find((id) => !kids.has(id)) ?? visible[0] ?? root.id
  const single = await dragFrames(leaf, false, new Set([leaf]))
  // A group of about 200 atoms (the whole tree for the small sessions).
  let groupRoot = root.id
  let best = Infinity
  for (const a of list) {
    if (!visible.includes(a.id)) continue
    const size = subtreeOf(a.id, list).length
    if (Math.abs(size - 200) < best) { best = Math.abs(size - 200); groupRoot = a.id }
  }
  const members = subtreeOf(groupRoot, list)
  const group = await dragFrames(groupRoot, true, new Set(members))
  done({ n, cards: document.querySelectorAll('.canvas__atom-wrapper').length, openMs, pan, zoom, single,
    group: { members: members.length, ...group } })
})().catch((e) => done({ error: String(e && e.stack || e) }))
`

const results = {}
for (const n of sizes) {
  const r = await withApp((app) => app.inPage(pageScript, n, seconds))
  if (r.error) throw new Error(r.error)
  results[n] = r
  console.error(JSON.stringify(r))
}
const small = results[sizes[0]]
const mid = results[200] ?? results[sizes[1]]
const large = results[sizes[sizes.length - 1]]
const frameOf = (r) => median([r.pan.median, r.zoom.median])
const summary = {
  openMs: Object.fromEntries(sizes.map((n) => [n, Math.round(results[n].openMs)])),
  panMedianMs: Object.fromEntries(sizes.map((n) => [n, results[n].pan.median])),
  zoomMedianMs: Object.fromEntries(sizes.map((n) => [n, results[n].zoom.median])),
  singleDragMedianMs: Object.fromEntries(sizes.map((n) => [n, results[n].single.median])),
  groupDragMedianMs: Object.fromEntries(sizes.map((n) => [n, results[n].group.median])),
  groupMembers: Object.fromEntries(sizes.map((n) => [n, results[n].group.members])),
  otherWrappersChangedDuringDrags: Object.fromEntries(
    sizes.map((n) => [n, results[n].single.otherWrappersChanged + results[n].group.otherWrappersChanged]),
  ),
  ratios: {
    panZoomLargeToSmall: frameOf(large) / frameOf(small),
    openLargeToMid: large.openMs / mid.openMs,
    singleDragLargeToSmall: large.single.median / small.single.median,
    groupDragLargeToSmall: large.group.median / small.group.median,
  },
  goals,
}
console.log(JSON.stringify(summary, null, 2))
