// The bench's peer: the same atoms, card size, content and zoom drawn with
// @vue-flow/core, as a plain user of the library would set it up.
import { createApp, h, markRaw, nextTick } from 'vue'
import { Handle, Position, VueFlow, useVueFlow } from '@vue-flow/core'
import '@vue-flow/core/dist/style.css'
import './peer.css'

const AtomNode = markRaw({
  props: ['data'],
  setup(props) {
    return () =>
      h(
        'div',
        {
          class: ['peer-card', 'peer-card--depth-' + Math.min(props.data.depth, 2)],
          style: props.data.height ? { height: props.data.height + 'px' } : undefined,
        },
        [
          h(Handle, { type: 'target', position: Position.Top, connectable: false }),
          h('div', { class: 'peer-card__title' }, props.data.title),
          h('div', { class: 'peer-card__preview' }, props.data.body),
          // Every bench body runs past two lines, so the card shows the sign of more text.
          h('div', { class: 'peer-card__hint' }, '···'),
          h(Handle, { type: 'source', position: Position.Bottom, connectable: false }),
        ],
      )
  },
})

let flow = null
let app = null
let host = null

/**
 * Mounts the flow over `rect` (the program's scroll area on screen) with the
 * atoms at their canvas positions and the given viewport.
 */
export function open({ atoms, positions, depths, heights, rect, viewport }) {
  host = document.createElement('div')
  host.className = 'peer-host'
  Object.assign(host.style, {
    left: rect.left + 'px',
    top: rect.top + 'px',
    width: rect.width + 'px',
    height: rect.height + 'px',
  })
  document.body.appendChild(host)
  const ids = new Set(atoms.map((a) => a.id))
  const nodes = atoms.map((a) => ({
    id: a.id,
    type: 'atom',
    position: positions[a.id] ?? { x: 0, y: 0 },
    data: {
      title: a.title.length > 60 ? a.title.slice(0, 60) + '…' : a.title,
      body: a.body,
      depth: depths[a.id] ?? 0,
      height: heights[a.id],
    },
  }))
  const edges = atoms
    .filter((a) => a.parent_id && ids.has(a.parent_id))
    .map((a) => ({ id: 'e-' + a.id, source: a.parent_id, target: a.id, type: 'straight', class: 'peer-bond' }))
  app = createApp({
    setup() {
      flow = useVueFlow('peer')
      return () =>
        h(VueFlow, {
          id: 'peer',
          nodes,
          edges,
          nodeTypes: { atom: AtomNode },
          defaultViewport: viewport,
          minZoom: 0.15,
          maxZoom: 2,
          nodesConnectable: false,
        })
    },
  })
  app.mount(host)
  return nextTick()
}

/** Takes the flow down and its host out of the page, as leaving the view would. */
export function close() {
  app?.unmount()
  host?.remove()
  app = null
  flow = null
  host = null
}

/** Drawn cards: the node elements once the flow has measured them all. */
export function drawnCards() {
  return flow && flow.areNodesInitialized.value ? document.querySelectorAll('.vue-flow__node').length : 0
}

export function viewport() {
  return { ...flow.viewport.value }
}

export function setViewport(v) {
  return flow.setViewport(v)
}

/** Selects exactly these nodes, as a person's selection box or Ctrl-clicks would. */
export function select(ids) {
  flow.removeSelectedNodes(flow.getSelectedNodes.value)
  flow.addSelectedNodes(ids.map((id) => flow.findNode(id)).filter(Boolean))
  return nextTick()
}
