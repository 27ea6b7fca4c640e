// Edit and undo with 1,000, 13,000 and 25,500 atoms in memory, in the
// program's own web view over its real database, beside the cost of copying
// every atom once in the same run, and what fifty history steps hold beside
// fifty whole copies. Each size in a fresh start of the program; RUNS of each
// (default 3), medians printed.
//   scripts/test-session.sh node bench/history/run.mjs     (LUMEQ_BINARY, default build/lumeq)
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { bundle, median, runScript, withApp } from '../webview.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const runs = Number(process.env.RUNS ?? 3)
const sizes = (process.env.SIZES ?? '1000,13000,25500').split(',').map(Number)
const goals = { largest: 25500, editMs: 16, undoMs: 50, heldRatio: 0.1 }

const code = await bundle(join(here, 'history-bench.ts'), 'LumeqHistoryBench')
const figures = {}
for (const n of sizes) {
  const results = []
  for (let r = 0; r < runs; r++) {
    const result = await withApp((app) => app.inPage(runScript(code, 'LumeqHistoryBench', 'runHistoryBenchmark'), n, r))
    if (result.error) throw new Error(result.error)
    results.push(result)
  }
  const pick = (key) => median(results.map((r) => r[key]))
  figures[n] = Object.fromEntries(
    ['editMs', 'undoMs', 'copyAllMs', 'heldMiB', 'wholeCopiesMiB', 'heldRatio'].map((k) => [k, pick(k)]),
  )
}
console.log(JSON.stringify({ figures, goals }, null, 2))
const largest = figures[goals.largest]
if (largest) {
  const failed = ['editMs', 'undoMs', 'heldRatio'].filter((k) => largest[k] > goals[k])
  if (failed.length > 0) {
    console.error(`history at ${goals.largest} atoms past its goals: ${failed.join(', ')}`)
    process.exitCode = 1
  }
}
