// The canvas in the program's own web view against the same atoms drawn with
// @vue-flow/core (bench/canvas/peer) in the same web view and the same run:
// the time from opening a session to its cards drawn and the view still, and
// the animation-frame gaps while the background is dragged (pan), the wheel
// zooms about a point, one card is dragged and a subtree is group-dragged.
// Each round starts the program, builds a session of n atoms in the page's own
// stores and measures; then it reloads the page, takes the program's page
// down and mounts the peer over the same screen area with the atoms at the
// positions the program laid out, and dispatches the same input.
//   scripts/test-session.sh node bench/canvas/run.mjs     (LUMEQ_BINARY, default build/lumeq)
//   SIZES=20,2000 ROUNDS=1 SECONDS=2 ...                   a quick run
//   SHOTS=dir                                             where screenshots go (default: a temporary folder)
import { mkdirSync, readFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { median, withApp, root } from '../webview.mjs'
import { screenshotTo } from '../../tests/e2e/harness.mjs'

const sizes = (process.env.SIZES ?? '20,200,2000,5000').split(',').map(Number)
const rounds = Number(process.env.ROUNDS ?? 3)
const seconds = Number(process.env.SECONDS ?? 3)
const shots = process.env.SHOTS ?? join(tmpdir(), 'lumeq-canvas-bench')
const goalSize = 2000
const peerDir = join(root, 'bench/canvas/peer/dist')
if (!existsSync(join(peerDir, 'peer.js')))
  throw new Error(`${peerDir}/peer.js not found: run npm ci and npm run build in bench/canvas/peer`)
const peerBundle = readFileSync(join(peerDir, 'peer.js'), 'utf8')
const peerStyle = readFileSync(join(peerDir, 'peer.css'), 'utf8')
mkdirSync(shots, { recursive: true })

// In-page helpers shared by both pages: frame gaps, the settled view, input.
const lib = `
// The length of the short drag made before each timed one (see drag below).
const checkSeconds = 1
// Results travel as JSON text, which the driver passes on as it is.
const answer = (result) => done(JSON.stringify(result))
const frame = () => new Promise((r) => requestAnimationFrame(r))
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Frame gaps while step(i) runs once a frame. probe() is read at most every
// 100 ms: the gesture counts as done only if what it moves took several values.
async function frameTimes(seconds, step, probe) {
  const times = []
  const seen = new Set()
  const end = performance.now() + seconds * 1000
  let i = 0
  let probed = -Infinity
  while (performance.now() < end) {
    step(i++)
    const t = await frame()
    times.push(t)
    if (t - probed >= 100) {
      seen.add(probe())
      probed = t
    }
  }
  const gaps = times.slice(1).map((t, k) => t - times[k])
  gaps.sort((a, b) => a - b)
  return { frames: gaps.length, median: gaps[Math.floor(gaps.length / 2)], p95: gaps[Math.floor(gaps.length * 0.95)],
    max: gaps[gaps.length - 1], states: seen.size }
}

// Waits until signature() has not changed for 20 frames and 400 ms; answers
// the time of the first frame that showed the final signature.
async function settled(signature, limitMs = 120000) {
  const start = performance.now()
  let last = signature()
  let since = await frame()
  let still = 0
  for (;;) {
    const t = await frame()
    const now = signature()
    if (now !== last) { last = now; since = t; still = 0 } else still += 1
    if (still >= 20 && t - since >= 400) return since
    if (t - start > limitMs) throw new Error('the view did not settle: ' + now)
  }
}

// Input as the web view delivers a mouse: a pointer event, then its mouse
// event unless the press's pointer event was cancelled.
function mouse(target, shift = false) {
  let compatible = true
  return (kind, x, y) => {
    const init = { bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y, screenX: x,
      screenY: y, shiftKey: shift, button: 0, buttons: kind === 'up' ? 0 : 1 }
    const ok = target.dispatchEvent(new PointerEvent('pointer' + kind, { ...init, pointerId: 1, pointerType: 'mouse',
      isPrimary: true }))
    if (kind === 'down') compatible = ok
    if (compatible) target.dispatchEvent(new MouseEvent('mouse' + kind, init))
  }
}

// Presses at (x0, y0) and moves in a loop around it for the measured time.
async function dragLoop(seconds, target, x0, y0, shift, probe) {
  const fire = mouse(target, shift)
  fire('down', x0, y0)
  fire('move', x0 + 10, y0 + 10)
  await frame()
  const times = await frameTimes(seconds, (i) => fire('move', x0 + 10 + 120 * Math.sin(i / 15), y0 + 10 + 60 * Math.cos(i / 15)), probe)
  // Released where it began, so that a card or group dragged before a timed
  // drag stands where it stood (10 px off), not wherever the loop stopped.
  fire('move', x0 + 10, y0 + 10)
  fire('up', x0 + 10, y0 + 10)
  await frame()
  return times
}

async function zoomLoop(seconds, target, delta, probe) {
  const rect = target.getBoundingClientRect()
  return frameTimes(seconds, (i) => target.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true,
    view: window, deltaY: i % 16 < 8 ? -delta : delta, clientX: rect.left + rect.width / 2,
    clientY: rect.top + rect.height / 2 })), probe)
}

// Drags el; in a group drag, follower (another member's card) must move with it.
// Looked at during the drag: a drag released where it began may leave the
// group where it stood.
async function cardDrag(seconds, el, shift, follower) {
  const r = el.getBoundingClientRect()
  const placeOf = (e) => { const b = e.getBoundingClientRect(); return b.left + ' ' + b.top }
  const before = follower && placeOf(follower)
  let followed = false
  const times = await dragLoop(seconds, el, r.left + 20, r.top + 10, shift, () => {
    if (follower && !followed) followed = placeOf(follower) !== before
    return placeOf(el)
  })
  return { ...times, followed: follower ? followed : null }
}
// The last member of ids (not the first, the dragged one) that has a card element.
function followerOf(ids, elementOf) {
  for (let i = ids.length - 1; i > 0; i--) { const e = elementOf(ids[i]); if (e) return e }
  return null
}
`

// The program's page: opens a session of n atoms, measures, and answers what
// the peer needs to draw and drag the same cards.
const productScript = `
const [n, seconds, done] = arguments
${lib}
const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
const atomsStore = pinia._s.get('atoms')
const sessions = pinia._s.get('sessions')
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

const area = () => document.querySelector('.canvas')
const wrapper = (id) => document.querySelector('.canvas__atom-wrapper[data-id="' + id + '"]')
// Where the view stands, read from a drawn card (its place and its width, the zoom) so
// that it holds however the canvas scrolls and scales.
const view = () => {
  const b = document.querySelector('.canvas__atom-wrapper')?.getBoundingClientRect()
  return b ? [b.left, b.top, b.width].join(' ') : ''
}
const signature = () => document.querySelectorAll('.canvas__atom-wrapper').length + ' ' + view()
// The view as a flow library states it: screen = canvas point × zoom + (x, y), relative to the scroll area.
function viewport(list) {
  const a = area().getBoundingClientRect()
  for (const atom of list) {
    const el = wrapper(atom.id)
    const p = atomsStore.positions[atom.id]
    if (!el || !p) continue
    const r = el.getBoundingClientRect()
    const zoom = r.width / 260
    return { x: r.left - a.left - p.x * zoom, y: r.top - a.top - p.y * zoom, zoom }
  }
  throw new Error('no card on the field')
}
// The check that no other card changes watches every attribute of the field,
// which in a group drag costs the page's thread enough to miss frames: it
// watches a short drag of its own, and the timed one runs unwatched (the peer
// makes the same short drag first).
async function drag(id, shift, moving) {
  const stop = watchWrappers(moving)
  await cardDrag(checkSeconds, wrapper(id), shift, null)
  const changed = stop()
  await settled(signature)
  const times = await cardDrag(seconds, wrapper(id), shift, shift ? followerOf([...moving], wrapper) : null)
  return { ...times, otherWrappersChanged: changed.wrappers }
}

;(async () => {
  // Start-up opens the tutorial session first; the bench's own session comes after it.
  while (document.querySelectorAll('.canvas__atom-wrapper').length === 0) await frame()
  await sleep(1000)
  const session = sessions.createSession('Bench ' + n, { origin: 'internal', parserMode: 'manual' })
  const list = tree(session.id)
  // Opening: what the session list does in memory (clear, add the stored atoms),
  // until the cards are drawn and the fit has placed the view.
  const t0 = performance.now()
  atomsStore.clearSession(session.id)
  atomsStore.addAtoms(list, { stored: true })
  sessions.setActive(session.id)
  while (document.querySelectorAll('.canvas__atom-wrapper').length === 0) await frame()
  const openMs = (await settled(signature)) - t0
  const opened = viewport(list)
  // The cards' drawn heights, so that the peer's cards have the same size.
  const heights = {}
  for (const a of list) {
    const el = wrapper(a.id)
    if (el) heights[a.id] = el.offsetHeight
  }
  // The layout as opened, before any drag moves a card.
  const positions = {}
  for (const a of list) {
    const p = atomsStore.positions[a.id]
    if (p) positions[a.id] = { x: p.x, y: p.y }
  }
  const cards = document.querySelectorAll('.canvas__atom-wrapper').length

  const pan = await dragLoop(seconds, area(), area().getBoundingClientRect().left + area().clientWidth / 2,
    area().getBoundingClientRect().top + area().clientHeight / 2, false, view)
  const zoom = await zoomLoop(seconds, area(), 100, view)
  // Back to a fitted view, and only once it is still, the cards to drag.
  area().dispatchEvent(new MouseEvent('dblclick', { bubbles: true, view: window }))
  await settled(signature)
  const fitted = viewport(list)
  const rect = area().getBoundingClientRect()
  const visible = new Set([...document.querySelectorAll('.canvas__atom-wrapper')].filter((w) => {
    const b = w.getBoundingClientRect()
    return b.left > rect.left + 150 && b.right < rect.right - 150 && b.top > rect.top + 100 && b.bottom < rect.bottom - 100
  }).map((w) => w.dataset.id))
  const parents = new Set(list.map((a) => a.parent_id))
  const inView = list.filter((a) => visible.has(a.id))
  const leaf = (inView.find((a) => !parents.has(a.id)) ?? inView[0] ?? list[0]).id
  // A group of about 200 atoms (the whole tree for the small sessions).
  let groupRoot = list[0].id
  let best = Infinity
  for (const a of inView) {
    const size = subtreeOf(a.id, list).length
    if (Math.abs(size - 200) < best) { best = Math.abs(size - 200); groupRoot = a.id }
  }
  const members = subtreeOf(groupRoot, list)
  const single = await drag(leaf, false, new Set([leaf]))
  await settled(signature)
  const group = await drag(groupRoot, true, new Set(members))
  // The levels the cards show: from the parent links, as the canvas counts them.
  const depths = {}
  for (const a of list) depths[a.id] = a.parent_id ? depths[a.parent_id] + 1 : 0
  answer({ n, cards, openMs, pan, zoom, single, group: { members: members.length, ...group },
    handoff: { atoms: list.map(({ id, title, body, parent_id }) => ({ id, title, body, parent_id })), positions, depths, heights,
      rect: { left: rect.left, top: rect.top, width: rect.width, height: rect.height }, opened, fitted, leaf, groupRoot,
      members } })
})().catch((e) => answer({ error: String(e && e.stack || e) }))
`

// The peer page, mounted over the same screen area; the handoff carries the
// product's layout (positions at the drag's start) and the chosen cards.
const peerPage = `
const [h, seconds, done] = arguments
${lib}
const pane = () => document.querySelector('.vue-flow__pane')
const node = (id) => document.querySelector('.vue-flow__node[data-id="' + id + '"]')
const signature = () => {
  const v = CanvasPeer.viewport()
  return [CanvasPeer.drawnCards(), v.x, v.y, v.zoom].join(' ')
}
;(async () => {
  const t0 = performance.now()
  await CanvasPeer.open({ atoms: h.atoms, positions: h.positions, depths: h.depths, heights: h.heights, rect: h.rect, viewport: h.opened })
  while (CanvasPeer.drawnCards() === 0) {
    await frame()
    if (performance.now() - t0 > 120000) throw new Error('the peer drew no card')
  }
  const openMs = (await settled(signature)) - t0
  const cards = CanvasPeer.drawnCards()
  const r = pane().getBoundingClientRect()
  const pan = await dragLoop(seconds, pane(), r.left + r.width / 2, r.top + r.height / 2, false, signature)
  // The flow zooms by a factor per wheel step; this delta makes eight steps
  // span the program's range of eight steps from 0.8 (0.8 to 1.44).
  const zoom = await zoomLoop(seconds, pane(), Math.log2(1.44 / 0.8) / 8 / 0.002, signature)
  await CanvasPeer.setViewport(h.fitted)
  await settled(signature)
  await cardDrag(checkSeconds, node(h.leaf), false)
  await settled(signature)
  const single = await cardDrag(seconds, node(h.leaf), false)
  await settled(signature)
  await CanvasPeer.select(h.members)
  await frame()
  await cardDrag(checkSeconds, node(h.groupRoot), false)
  await settled(signature)
  const group = await cardDrag(seconds, node(h.groupRoot), false, followerOf(h.members, node))
  answer({ openMs, cards, pan, zoom, single, group: { members: h.members.length, ...group } })
})().catch((e) => answer({ error: String(e && e.stack || e) }))
`

const shot = (name) => screenshotTo(join(shots, name + '.png'))

async function oneRound(n, round) {
  return withApp(async (app) => {
    const product = JSON.parse(await app.inPage(productScript, n, seconds))
    if (product.error) throw new Error('program: ' + product.error)
    if (round === 0) shot(`program-${n}`)
    const { handoff, ...measured } = product
    await app.driver.navigate().refresh()
    await app.inPage(`const done = arguments[0]
      ;(async () => { while (!document.querySelector('#app')?.__vue_app__) await new Promise((r) => setTimeout(r, 50))
      document.querySelector('#app').__vue_app__.unmount(); done() })()`)
    await app.driver.executeScript(
      `const style = document.createElement('style'); style.textContent = arguments[0]; document.head.appendChild(style)
       ${peerBundle}
       window.CanvasPeer = CanvasPeer`,
      peerStyle,
    )
    const peer = JSON.parse(await app.inPage(peerPage, handoff, seconds))
    if (peer.error) throw new Error('peer: ' + peer.error)
    if (round === 0) shot(`peer-${n}`)
    return { product: measured, peer }
  })
}

// results[n][round] = { product, peer }
const results = Object.fromEntries(sizes.map((n) => [n, []]))
for (let round = 0; round < rounds; round++) {
  for (const n of sizes) {
    let r
    try {
      r = await oneRound(n, round)
    } catch (e) {
      // A loaded machine can lose a web view now and then: the round runs once more, said so.
      console.log(`round ${round + 1} at ${n} atoms failed (${e.message.split('\n')[0]}); it runs again`)
      r = await oneRound(n, round)
    }
    results[n].push(r)
    console.error(JSON.stringify({ round, n, ...r }))
  }
}

const figures = {
  open: (m) => m.openMs,
  pan: (m) => m.pan.median,
  zoom: (m) => m.zoom.median,
  single: (m) => m.single.median,
  group: (m) => m.group.median,
}
const stats = (values) => ({ min: Math.min(...values), median: median(values), max: Math.max(...values) })
const fmt = (v) => (v >= 100 ? v.toFixed(0) : v.toFixed(1))
const triple = (s) => `${fmt(s.min)}/${fmt(s.median)}/${fmt(s.max)}`
const table = {}
for (const n of sizes)
  for (const [name, of] of Object.entries(figures))
    table[`${name}@${n}`] = {
      program: stats(results[n].map((r) => of(r.product))),
      peer: stats(results[n].map((r) => of(r.peer))),
    }

const small = sizes[0]
console.log(
  `canvas: ${rounds} round(s), ${seconds} s per gesture; min/median/max in ms (open: time to drawn and still)`,
)
console.log(`ratio: program median / peer median; growth: median at n / median at ${small} atoms`)
console.log(`screenshots of round 1: ${shots}`)
const pad = (s, w) => String(s).padEnd(w)
console.log(
  [
    pad('figure', 14),
    pad('n', 6),
    pad('program', 20),
    pad('peer', 20),
    pad('ratio', 7),
    pad('growth', 8),
    'peer growth',
  ].join(' '),
)
for (const name of Object.keys(figures))
  for (const n of sizes) {
    const t = table[`${name}@${n}`]
    const base = table[`${name}@${small}`]
    console.log(
      [
        pad(name, 14),
        pad(n, 6),
        pad(triple(t.program), 20),
        pad(triple(t.peer), 20),
        pad((t.program.median / t.peer.median).toFixed(2), 7),
        pad((t.program.median / base.program.median).toFixed(2), 8),
        (t.peer.median / base.peer.median).toFixed(2),
      ].join(' '),
    )
  }
console.log(
  'group members: ' + sizes.map((n) => `${n}: ${results[n].map((r) => r.product.group.members).join(',')}`).join('  '),
)
console.log(
  'cards drawn (program/peer): ' +
    sizes.map((n) => `${n}: ${results[n].map((r) => `${r.product.cards}/${r.peer.cards}`).join(',')}`).join('  '),
)
console.log(
  'other program cards changed during drags: ' +
    sizes
      .map(
        (n) =>
          `${n}: ${results[n].map((r) => r.product.single.otherWrappersChanged + r.product.group.otherWrappersChanged).join(',')}`,
      )
      .join('  '),
)

// A gesture that moved nothing measured nothing: it is reported, and a goal
// that rests on it fails.
const idle = new Set()
const pageName = { product: 'program', peer: 'peer' }
for (const n of sizes)
  for (const [i, r] of results[n].entries())
    for (const page of ['product', 'peer'])
      for (const g of ['pan', 'zoom', 'single', 'group']) {
        const m = r[page][g]
        const why =
          m.states < 2
            ? 'nothing moved'
            : g === 'group' && m.members > 1 && m.followed !== true
              ? 'the members stayed'
              : ''
        if (!why) continue
        idle.add(`${page}:${g}:${n}`)
        console.log(`FAIL ${pageName[page]} ${g} at ${n} (round ${i + 1}): ${why}`)
      }
const measured = (name, n) => !idle.has(`product:${name}:${n}`) && !idle.has(`peer:${name}:${n}`)

// Goals: at 2,000 atoms each gesture's median frame and the opening no slower
// than the peer's, and each gesture's frame at most twice its frame at 20.
// A tenth of a millisecond absorbs the rounding of frame timestamps.
const tolerance = 0.1
const verdict = (ok, name, ...ns) =>
  ns.every((n) => measured(name, n)) ? (ok ? 'PASS' : 'FAIL') : 'FAIL (not measured)'
if (table[`open@${goalSize}`]) {
  for (const name of Object.keys(figures)) {
    const t = table[`${name}@${goalSize}`]
    const ok = t.program.median <= t.peer.median + tolerance
    console.log(
      `${verdict(ok, name, goalSize)} ${name} at ${goalSize} no slower than the peer: program ${fmt(t.program.median)} ms, peer ${fmt(t.peer.median)} ms`,
    )
  }
  if (table['open@20'])
    for (const name of ['pan', 'zoom', 'single', 'group']) {
      const t = table[`${name}@${goalSize}`].program.median
      const base = table[`${name}@20`].program.median
      const ok = t <= 2 * base + tolerance
      console.log(
        `${verdict(ok, name, goalSize, 20)} ${name} at ${goalSize} within 2x of 20: ${fmt(t)} ms vs ${fmt(base)} ms`,
      )
    }
}
