// The built-in tutorial session, written afresh at every start.

export const demoSessionId = 'demo'
export const demoSessionTitle = 'Lumeq — how it works'

export const demoAtomIds = {
  root: '00000001-0000-4000-8000-000000000001',
  navigate: '00000001-0000-4000-8000-000000000002',
  expand: '00000001-0000-4000-8000-000000000003',
  head: '00000001-0000-4000-8000-000000000004',
  connect: '00000001-0000-4000-8000-000000000005',
  sessions: '00000001-0000-4000-8000-000000000006',
  noise: '00000001-0000-4000-8000-000000000007',
} as const

export type DemoAtomKey = keyof typeof demoAtomIds

export interface DemoAtom {
  key: DemoAtomKey
  title: string
  body: string
  parent: DemoAtomKey | null
  depth: number
  x: number
  y: number
}

/** In the order they are written. */
export const demoAtoms: readonly DemoAtom[] = [
  {
    key: 'root',
    title: 'Lumeq',
    body: 'This is an atom. Click to open it, click again to collapse it. Everything else shadows — not deleted, just suppressed. Drag the canvas to explore.',
    parent: null,
    depth: 0,
    x: 580,
    y: 120,
  },
  {
    key: 'navigate',
    title: 'Navigate',
    body: 'Drag any empty area to pan. Scroll to zoom toward the cursor. Double-click the canvas to fit all atoms in view. Shift-drag an atom to move it with all its descendants.',
    parent: 'root',
    depth: 1,
    x: 50,
    y: 0,
  },
  {
    key: 'head',
    title: 'Head mode',
    body: 'Click ◆ on any atom to enter head mode. Only that atom and its descendants stay visible — everything else hides. A breadcrumb appears above. Click ↩ to return to the full view.',
    parent: 'root',
    depth: 1,
    x: 440,
    y: -80,
  },
  {
    key: 'noise',
    title: 'Noise',
    body: 'This atom existed. It was: "I hope this guide was helpful! Let me know if you have questions :)". The noise filter removed it automatically. You can disable filtering in the session header.',
    parent: 'root',
    depth: 1,
    x: 940,
    y: 0,
  },
  {
    key: 'expand',
    title: 'Expand',
    body: 'Click + on any atom to deep-parse it. In syntactic mode: HTML structure is extracted without AI. In semantic mode: Haiku decomposes the content into child atoms. The method depends on the session parser mode.',
    parent: 'root',
    depth: 1,
    x: 50,
    y: 300,
  },
  {
    key: 'connect',
    title: 'Connect',
    body: 'Click SKIA in the header to enter link mode. Drag from one atom to another to create a cross-connection — a bond outside the parent-child tree. Useful for linking related concepts across branches.',
    parent: 'root',
    depth: 1,
    x: 540,
    y: 380,
  },
  {
    key: 'sessions',
    title: 'Sessions',
    body: 'Click ≡ to open the session panel. Sessions are persistent — your canvas survives restarts. Pin sessions to keep them on top. Export any session as a .lumeq.json file to back it up or share it.',
    parent: 'root',
    depth: 1,
    x: 980,
    y: 300,
  },
]
