// The bridge as the front end meets it: 250 awaited statements of 40 atom rows
// sent from the program's page through sqlExecute, against the sqlite3 tool
// running the same statements on a file beside it with the same durability
// (WAL, synchronous FULL), in the same run; and the round trip of a trivial
// query (median and 99th percentile).
//   scripts/test-session.sh node bench/bridge/run.mjs     (LUMEQ_BINARY, default build/lumeq)
import { execFileSync } from 'node:child_process'
import { rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { bundle, median, percentile, runScript, withApp } from '../webview.mjs'
import { literalStatement, rowsPerStatement, schema } from './rows.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const statements = 250
const roundTrips = 2000
const runs = Number(process.env.RUNS ?? 3)
const code = await bundle(join(here, 'bridge-bench.ts'), 'LumeqBridgeBench')

function sqliteTool(dir) {
  const file = join(dir, 'bench-sqlite3.db')
  const script = join(dir, 'bench-sqlite3.sql')
  rmSync(file, { force: true })
  const setup = ['PRAGMA journal_mode = WAL;', 'PRAGMA synchronous = FULL;', 'PRAGMA foreign_keys = ON;']
  const lines = [...setup, ...schema.map((s) => s + ';')]
  for (let k = 0; k < statements; k++) lines.push(literalStatement(k * rowsPerStatement) + ';')
  writeFileSync(script, lines.join('\n'))
  // The schema alone, to take the tool's start and schema out of the time.
  writeFileSync(script + '.empty', [...setup, ...schema.map((s) => s + ';')].join('\n'))
  const time = (f) => {
    rmSync(file, { force: true })
    const t = process.hrtime.bigint()
    execFileSync('sh', ['-c', `sqlite3 "${file}" < "${f}" > /dev/null`])
    return Number(process.hrtime.bigint() - t) / 1e6
  }
  return time(script) - time(script + '.empty')
}

const rows = []
for (let r = 0; r < runs; r++) {
  const result = await withApp((app) =>
    app.inPage(runScript(code, 'LumeqBridgeBench', 'runBridgeBenchmark'), statements, roundTrips),
  )
  if (result.error) throw new Error(result.error)
  const toolMs = sqliteTool(dirname(result.path))
  rows.push({
    bridgeMs: result.insertMs,
    sqlite3Ms: toolMs,
    ratio: result.insertMs / toolMs,
    tripMedianMs: median(result.trips),
    tripP99Ms: percentile(result.trips, 99),
  })
}
const round = (x) => Math.round(x * 1000) / 1000
const summary = (key) => {
  const v = rows.map((r) => r[key])
  return { min: round(Math.min(...v)), median: round(median(v)), max: round(Math.max(...v)) }
}
console.log(
  JSON.stringify(
    {
      runs: rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, round(v)]))),
      ratio: summary('ratio'),
      tripMedianMs: summary('tripMedianMs'),
      tripP99Ms: summary('tripP99Ms'),
      goals: { ratio: 1.5, tripMs: 0.2 },
    },
    null,
    2,
  ),
)
