// Runs in the program's page: the statements of a large save sent one after
// another through the bridge, as the database layer sends them, and the round
// trip of a trivial query. Runs in the bare window too, where the same messages
// go to a handler that answers at once: what WebKit's message path costs alone.
import { sqlExecute, sqlOpen, sqlSelect } from '../../frontend/host/sql'
// @ts-expect-error plain module shared with the runner
import { insertStatement, rowsPerStatement, schema } from './rows.mjs'

type Trip = () => Promise<unknown>

async function timeStatements(
  statements: { query: string; values: unknown[] }[],
  send: (s: (typeof statements)[0]) => Promise<unknown>,
) {
  const started = performance.now()
  for (const s of statements) await send(s)
  return performance.now() - started
}

// The page's clock has a resolution of 1 ms: trips are timed in blocks.
async function tripTimes(roundTrips: number, trip: Trip) {
  for (let i = 0; i < 50; i++) await trip()
  const perBlock = 20
  const blocks: number[] = []
  for (let b = 0; b < roundTrips / perBlock; b++) {
    const t = performance.now()
    for (let i = 0; i < perBlock; i++) await trip()
    blocks.push((performance.now() - t) / perBlock)
  }
  blocks.sort((a, b) => a - b)
  return {
    tripMedianMs: blocks[Math.floor(blocks.length / 2)]!,
    tripP99Ms: blocks[Math.min(blocks.length - 1, Math.floor(blocks.length * 0.99))]!,
  }
}

const prepared = (statements: number) =>
  Array.from({ length: statements }, (_, k) => insertStatement(k * rowsPerStatement))

export async function runBridgeBenchmark(statements: number, roundTrips: number) {
  const db = await sqlOpen('sqlite:bench-bridge.db')
  for (const s of schema as string[]) await sqlExecute(db, s)
  await sqlExecute(db, 'DELETE FROM atoms')
  const insertMs = await timeStatements(prepared(statements), (s) => sqlExecute(db, s.query, s.values))
  const [{ n }] = await sqlSelect<{ n: number }>(db, 'SELECT count(*) AS n FROM atoms')
  if (n !== statements * rowsPerStatement) throw new Error(`${n} rows stored`)
  return { insertMs, ...(await tripTimes(roundTrips, () => sqlSelect(db, 'SELECT 1'))) }
}

/** The same messages as the bridge's (same JSON text), to the bare window's handler "reply". */
export async function runBareBenchmark(statements: number, roundTrips: number) {
  const channel = (window as any).webkit.messageHandlers.reply
  const key = 'x'.repeat(20)
  const post = (cmd: string, args: unknown) => channel.postMessage(JSON.stringify({ key, cmd, binary: false, args }))
  const db = 'sqlite:bench-bridge.db'
  const insertMs = await timeStatements(prepared(statements), (s) => post('sql:execute', { db, ...s }))
  return { insertMs, ...(await tripTimes(roundTrips, () => post('sql:select', { db, query: 'SELECT 1', values: [] }))) }
}
