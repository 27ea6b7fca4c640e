// Runs the ingest benchmark in a real WebKitGTK web view and prints its figures.
//   node bench/parser/run.mjs            MiniBrowser (the system's WebKitGTK 4.1) under Xvfb
//   node bench/parser/run.mjs --app      the program itself, through the e2e harness
//                                        (LUMEQ_BINARY, default build/lumeq; run under
//                                        scripts/test-session.sh)
// Needs an X display: run it as `xvfb-run -a node bench/parser/run.mjs` when there is none.
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { bundle, inMiniBrowser, runScript, withApp } from '../webview.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const code = await bundle(join(here, 'ingest-bench.ts'), 'LumeqIngestBench')
const script = runScript(code, 'LumeqIngestBench', 'runIngestBenchmark')
const result = process.argv.includes('--app') ? await withApp((app) => app.inPage(script)) : await inMiniBrowser(script)
console.log(JSON.stringify(result, null, 2))
if (result.error) process.exit(1)
const goal = 2
if (result.markupAgreement.differing.length > 0) {
  console.error('the markup reading differs from the DOM parser on the parts above')
  process.exitCode = 1
}
console.log(
  `ingest over DOM parse, min / median / max of ${result.runs} alternating runs: ` +
    `${result.ratio.min} / ${result.ratio.median} / ${result.ratio.max} (goal: median at most ${goal})`,
)
