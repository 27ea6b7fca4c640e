import { invokeHost } from './bridge'

/** A handle on a database opened through the host's SQL service. */
export interface SqlDatabase {
  path: string
}

export interface ExecuteResult {
  rowsAffected: number
  lastInsertId: number | null
}

export type SqlValue = string | number | boolean | null

/** Opens (creating when missing) a database by URL, e.g. "sqlite:lumeq.db". */
export async function sqlOpen(url: string): Promise<SqlDatabase> {
  const path = await invokeHost<string>('sql:load', { db: url })
  return { path }
}

/** Runs a statement with numbered parameters $1, $2, … */
export function sqlExecute(db: SqlDatabase, query: string, values: SqlValue[] = []): Promise<ExecuteResult> {
  return invokeHost<ExecuteResult>('sql:execute', { db: db.path, query, values })
}

/** Runs a query; rows come back as objects keyed by column name. */
export function sqlSelect<T = Record<string, unknown>>(
  db: SqlDatabase,
  query: string,
  values: SqlValue[] = [],
): Promise<T[]> {
  return invokeHost<T[]>('sql:select', { db: db.path, query, values })
}
