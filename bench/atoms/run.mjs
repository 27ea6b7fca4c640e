// Runs the atoms store benchmark in the program's own web view, three times,
// and prints each run's figures with the ratio's min/median/max.
//   scripts/test-session.sh node bench/atoms/run.mjs     (LUMEQ_BINARY, default build/lumeq)
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { bundle, median, runScript, withApp } from '../webview.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const runs = Number(process.env.RUNS ?? 3)
const goals = { layoutRatio: 4.5, addAtoms5000Ms: 16 }

const code = await bundle(join(here, 'atoms-bench.ts'), 'LumeqAtomsBench')
const results = []
for (let r = 0; r < runs; r++) {
  const result = await withApp((app) => app.inPage(runScript(code, 'LumeqAtomsBench', 'runAtomsBenchmark')))
  if (result.error) throw new Error(result.error)
  results.push(result)
}
const ratios = results.map((r) => r.layoutRatio)
console.log(
  JSON.stringify(
    {
      runs: results,
      layoutRatio: { min: Math.min(...ratios), median: median(ratios), max: Math.max(...ratios) },
      goals,
    },
    null,
    2,
  ),
)
if (median(ratios) > goals.layoutRatio) {
  console.error(`layout is not near linear: median ratio ${median(ratios)} > ${goals.layoutRatio}`)
  process.exitCode = 1
}
