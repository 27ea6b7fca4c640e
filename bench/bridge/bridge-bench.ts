// Runs in the program's page: the statements of a large save sent one after
// another through the bridge, as the database layer sends them, and the round
// trip of a trivial query.
import { sqlExecute, sqlOpen, sqlSelect } from '../../frontend/host/sql'
// @ts-expect-error plain module shared with the runner
import { insertStatement, rowsPerStatement, schema } from './rows.mjs'

export async function runBridgeBenchmark(statements: number, roundTrips: number) {
  const db = await sqlOpen('sqlite:bench-bridge.db')
  for (const s of schema as string[]) await sqlExecute(db, s)
  await sqlExecute(db, 'DELETE FROM atoms')
  const prepared = Array.from({ length: statements }, (_, k) => insertStatement(k * rowsPerStatement))
  const started = performance.now()
  for (const { query, values } of prepared) await sqlExecute(db, query, values)
  const insertMs = performance.now() - started
  const [{ n }] = await sqlSelect<{ n: number }>(db, 'SELECT count(*) AS n FROM atoms')
  if (n !== statements * rowsPerStatement) throw new Error(`${n} rows stored`)

  for (let i = 0; i < 50; i++) await sqlSelect(db, 'SELECT 1')
  // The page's clock has a resolution of 1 ms: trips are timed in blocks.
  const perBlock = 20
  const blocks: number[] = []
  for (let b = 0; b < roundTrips / perBlock; b++) {
    const t = performance.now()
    for (let i = 0; i < perBlock; i++) await sqlSelect(db, 'SELECT 1')
    blocks.push((performance.now() - t) / perBlock)
  }
  blocks.sort((a, b) => a - b)
  return {
    insertMs,
    tripMedianMs: blocks[Math.floor(blocks.length / 2)]!,
    tripP99Ms: blocks[Math.min(blocks.length - 1, Math.floor(blocks.length * 0.99))]!,
  }
}
