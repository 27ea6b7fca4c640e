// The bridge as the front end meets it: 250 awaited statements of 40 atom rows
// sent from the program's page through sqlExecute, against the sqlite3 tool
// running the same statements on a file beside it with the same durability
// (WAL, synchronous FULL), in the same run; and the round trip of a trivial
// query (median and 99th percentile of blocks of 20 trips: the page's clock is coarse).
// The same messages also go, in the same run, from the page of the bare window of
// bench/startup (sandboxed like the program) to a handler that answers at once: the
// least WebKit's message path costs, whatever the host does. `floorRatio` is the
// tool's time plus that, against the tool's; `toFloor` is the program's time
// against that floor, and `tripToBare` its trivial round trip against the bare window's.
// The program's own start-up (its first session drawn and stored) is left to finish first.
//   scripts/test-session.sh node bench/bridge/run.mjs
//   (LUMEQ_BINARY, default build/lumeq; LUMEQ_BUILD_DIR, default build, for the bare window)
import { execFileSync } from 'node:child_process'
import { rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { bareWindow, bundle, median, runScript, withApp, withDriver } from '../webview.mjs'
import { literalStatement, rowsPerStatement, schema } from './rows.mjs'
import { makeHome, removeHome, sleep } from '../../tests/e2e/harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const statements = 250
const roundTrips = 2000
const runs = Number(process.env.RUNS ?? 3)
const code = await bundle(join(here, 'bridge-bench.ts'), 'LumeqBridgeBench')

/** The tool's time for the statements, its start and the schema taken out. */
function sqliteTool(dir) {
  const file = join(dir, 'bench-sqlite3.db')
  const setup = ['PRAGMA journal_mode = WAL;', 'PRAGMA synchronous = FULL;', 'PRAGMA foreign_keys = ON;']
  const head = [...setup, ...schema.map((s) => s + ';')]
  const inserts = Array.from({ length: statements }, (_, k) => literalStatement(k * rowsPerStatement) + ';')
  const time = (lines) => {
    const script = join(dir, 'bench-sqlite3.sql')
    writeFileSync(script, lines.join('\n'))
    rmSync(file, { force: true })
    const t = process.hrtime.bigint()
    execFileSync('sh', ['-c', `sqlite3 "${file}" < "${script}" > /dev/null`])
    return Number(process.hrtime.bigint() - t) / 1e6
  }
  return time([...head, ...inserts]) - time(head)
}

const rows = []
for (let r = 0; r < runs; r++) {
  const home = makeHome()
  try {
    const script = runScript(code, 'LumeqBridgeBench', 'runBridgeBenchmark')
    const result = await withApp(
      async (app) => {
        await sleep(2000)
        return app.inPage(script, statements, roundTrips)
      },
      { home },
    )
    if (result.error) throw new Error(result.error)
    const toolMs = sqliteTool(join(home.config, 'com.lumeq.app'))
    const bareScript = runScript(code, 'LumeqBridgeBench', 'runBareBenchmark')
    const bare = await withDriver(bareWindow('--sandbox', '--reply'), (driver) =>
      driver.executeAsyncScript(bareScript, statements, roundTrips),
    )
    if (bare.error) throw new Error(bare.error)
    rows.push({
      bridgeMs: result.insertMs,
      sqlite3Ms: toolMs,
      bareMessagesMs: bare.insertMs,
      ratio: result.insertMs / toolMs,
      floorRatio: (toolMs + bare.insertMs) / toolMs,
      toFloor: result.insertMs / (toolMs + bare.insertMs),
      tripMedianMs: result.tripMedianMs,
      tripP99Ms: result.tripP99Ms,
      bareTripMedianMs: bare.tripMedianMs,
      bareTripP99Ms: bare.tripP99Ms,
      tripToBare: result.tripMedianMs / bare.tripMedianMs,
    })
  } finally {
    await removeHome(home)
  }
}
const round = (x) => Math.round(x * 1000) / 1000
const summary = (key) => {
  const v = rows.map((r) => r[key])
  return { min: round(Math.min(...v)), median: round(median(v)), max: round(Math.max(...v)) }
}
const runsOut = rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, round(v)])))
const report = {
  runs: runsOut,
  ratio: summary('ratio'),
  floorRatio: summary('floorRatio'),
  toFloor: summary('toFloor'),
  tripToBare: summary('tripToBare'),
  tripMedianMs: summary('tripMedianMs'),
  tripP99Ms: summary('tripP99Ms'),
  bareTripMedianMs: summary('bareTripMedianMs'),
  bareTripP99Ms: summary('bareTripP99Ms'),
  goals: { toFloor: 1.25, tripToBare: 1.25 },
}
console.log(JSON.stringify(report, null, 2))
