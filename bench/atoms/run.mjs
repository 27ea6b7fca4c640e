// Runs the atoms store benchmark in node and prints its figures as JSON.
//   node bench/atoms/run.mjs
// The store and its imports are bundled with Vite for node first; the package
// dependencies (vue, pinia, the vendor clients) stay external.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { build } from 'vite'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '../..')
const layoutRatioGoal = 12

const out = await build({
  configFile: false,
  root,
  logLevel: 'warn',
  define: { 'process.env.NODE_ENV': '"production"' },
  build: {
    write: false,
    minify: false,
    ssr: join(here, 'atoms-bench.ts'),
    rollupOptions: { output: { format: 'es' } },
  },
})
const chunk = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk')
if (!chunk) throw new Error('no bundle produced')

// Written inside the repository so that the bundle resolves node_modules from here.
const dir = mkdtempSync(join(root, 'bench', 'atoms', '.bundle-'))
try {
  const file = join(dir, 'atoms-bench.mjs')
  writeFileSync(file, chunk.code)
  const { runAtomsBenchmark } = await import(pathToFileURL(file).href)
  const result = runAtomsBenchmark()
  console.log(JSON.stringify({ engine: `node ${process.version}`, ...result, layoutRatioGoal }, null, 2))
  if (result.layoutRatio > layoutRatioGoal) {
    console.error(`layout is not linear: ratio ${result.layoutRatio} > ${layoutRatioGoal}`)
    process.exitCode = 1
  }
} finally {
  rmSync(dir, { recursive: true, force: true })
}
