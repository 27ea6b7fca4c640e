// The front end's layers import downwards only: host ← data ← providers ←
// parser ← stores ← components ← the shell (App.vue, main.ts). Every import
// line of every product file is read; test files and the fixtures are left out.
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join, posix, relative } from 'node:path'
import { describe, expect, it } from 'vitest'

const frontend = dirname(new URL(import.meta.url).pathname)

const folderRanks: Record<string, number> = {
  host: 0,
  data: 1,
  providers: 2,
  parser: 3,
  stores: 4,
  components: 5,
  styles: 5,
  // No product file may import the test fixtures.
  testing: 7,
}

// By path below frontend/ without the .ts or .vue ending, as imports name them.
const fileRanks: Record<string, number> = {
  // The settings and usage stores import nothing above data/: the providers and
  // the parser read the settings a request uses and count its tokens there.
  'stores/settings': 1.5,
  'stores/usage': 1.5,
  context: 5,
  theme: 5,
  App: 6,
  main: 6,
}

/** A file's layer, by its path below frontend/; undefined for a file the rule does not place. */
function rankOf(path: string): number | undefined {
  return fileRanks[path.replace(/\.(ts|vue)$/, '')] ?? folderRanks[path.split('/')[0]!]
}

const importPattern =
  /(?:^|\n)\s*(?:import|export)\b[^'"]*?['"](\.{1,2}\/[^'"]+)['"]|\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g

export interface Arrow {
  from: string
  to: string
}

/** The relative imports of a file's text, as paths below frontend/. */
export function importsOf(path: string, text: string): string[] {
  return [...text.matchAll(importPattern)].map((m) => posix.normalize(posix.join(posix.dirname(path), m[1] ?? m[2]!)))
}

/** Imports that point to a higher layer than the importing file's, or to a place the rule does not know. */
export function upwardArrows(files: readonly { path: string; text: string }[]): Arrow[] {
  const bad: Arrow[] = []
  for (const { path, text } of files) {
    const own = rankOf(path)
    for (const to of importsOf(path, text)) {
      const target = rankOf(to)
      if (own === undefined || target === undefined || target > own) bad.push({ from: path, to })
    }
  }
  return bad
}

function productFiles(): { path: string; text: string }[] {
  const out: { path: string; text: string }[] = []
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name)
      const path = relative(frontend, full).split('\\').join('/')
      if (entry.isDirectory()) {
        if (path !== 'testing' && path !== 'public') walk(full)
      } else if (/\.(ts|vue)$/.test(entry.name) && !entry.name.endsWith('.test.ts') && !entry.name.endsWith('.d.ts')) {
        out.push({ path, text: readFileSync(full, 'utf8') })
      }
    }
  }
  walk(frontend)
  return out
}

describe('the layers of the front end', () => {
  it('has no product file that imports from a layer above its own', () => {
    const files = productFiles()
    expect(files.some((f) => f.path === 'stores/atoms-state.ts')).toBe(true)
    expect(files.flatMap((f) => importsOf(f.path, f.text)).length).toBeGreaterThan(100)
    expect(upwardArrows(files)).toEqual([])
  })

  it.each<[string, string, Arrow[]]>([
    ['host/opener.ts', "import { urlScheme } from '../parser/media'", [{ from: 'host/opener.ts', to: 'parser/media' }]],
    [
      'providers/chat.ts',
      "import {\n  answerText,\n} from '../parser/atoms'",
      [{ from: 'providers/chat.ts', to: 'parser/atoms' }],
    ],
    ['data/db.ts', "const m = await import('../stores/atoms')", [{ from: 'data/db.ts', to: 'stores/atoms' }]],
    ['stores/settings.ts', "export { x } from './atoms'", [{ from: 'stores/settings.ts', to: 'stores/atoms' }]],
    ['components/a.ts', "import '../testing/records'", [{ from: 'components/a.ts', to: 'testing/records' }]],
    ['widgets/a.ts', "import { b } from '../data/b'", [{ from: 'widgets/a.ts', to: 'data/b' }]],
    ['App.vue', "import { yieldToFrame } from './data/yield'\nimport Canvas from './components/canvas/Canvas.vue'", []],
    ['parser/ingest.ts', "import { useSettingsStore } from '../stores/settings'\nimport { ref } from 'vue'", []],
    ['stores/atoms.ts', "import { walk } from '../data/atom-tree'\nimport { x } from './atoms-state'", []],
  ])('reads %s: %j', (path, text, expected) => {
    expect(upwardArrows([{ path, text }])).toEqual(expected)
  })
})
