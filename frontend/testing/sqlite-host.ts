// The host's SQL service over a real SQLite file (better-sqlite3), speaking the
// same contract as the native service: "sql:load" {db: url} → the url, which
// then names the connection; "sql:execute" {db, query, values} → {rowsAffected,
// lastInsertId}; "sql:select" → rows keyed by column; numbered parameters $1,
// $2, … (values[N-1] binds $N wherever it stands); booleans bound as 0/1;
// foreign keys on in every connection; errors reject with a message text.

import Database from 'better-sqlite3'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { installFakeHost, type FakeHost } from './fake-host'

export interface SqliteHost {
  host: FakeHost
  /** Folder that holds the database files of this host. */
  dir: string
  /** Path of the file that a URL such as "sqlite:lumeq.db" resolves to. */
  pathOf(url: string): string
  /** A direct connection to a database file, for arranging and checking rows. */
  raw(url?: string): Database.Database
  /** Every statement run through "sql:execute" and "sql:select", in order. */
  statements: { query: string; values: unknown[] }[]
  /** Makes every later statement that begins with the prefix reject with the message. */
  failStatements(prefix: string, message: string): void
  /**
   * Makes the k-th statement from now on reject with the message, once; with
   * `from`, counting starts at the first statement that begins with it (which is
   * the first). Statements that reject are not run and are not recorded.
   */
  failNthStatement(k: number, message: string, from?: string): void
  /** Ends the failures arranged above: statements run again. */
  clearFailures(): void
  /** Closes every connection and removes the folder. */
  dispose(): void
}

// better-sqlite3 takes "$N" as a named parameter and binds it from the key "N".
function bindable(statement: Database.Statement, values: unknown[]): Record<string, unknown> {
  const highest = Math.max(0, ...[...statement.source.matchAll(/\$(\d+)/g)].map((m) => Number(m[1])))
  if (highest > values.length) {
    const given = values.length === 1 ? '1 value was' : `${values.length} values were`
    throw `the statement uses parameter $${highest} but ${given} given`
  }
  const out: Record<string, unknown> = {}
  values.forEach((v, i) => {
    out[String(i + 1)] = typeof v === 'boolean' ? (v ? 1 : 0) : v === undefined ? null : v
  })
  return out
}

export function installSqliteHost(host: FakeHost = installFakeHost()): SqliteHost {
  const dir = mkdtempSync(join(tmpdir(), 'lumeq-sql-'))
  const connections = new Map<string, Database.Database>()
  const statements: SqliteHost['statements'] = []
  const failures: { prefix: string; message: string }[] = []
  let countdown: { left: number; message: string; from?: string } | null = null

  const pathOf = (url: string) => {
    if (!url.startsWith('sqlite:')) throw `invalid database url: ${url}`
    return join(dir, url.slice('sqlite:'.length))
  }
  // Connections by url, as the native service keeps them.
  const connection = (url: string) => {
    let db = connections.get(url)
    if (!db) {
      db = new Database(pathOf(url))
      db.pragma('foreign_keys = ON')
      connections.set(url, db)
    }
    return db
  }
  const run = (args: Record<string, unknown>, select: boolean) => {
    const db = connections.get(String(args.db))
    if (!db) throw `database ${String(args.db)} is not loaded`
    const query = String(args.query)
    const values = Array.isArray(args.values) ? args.values : []
    const failure = failures.find((f) => query.startsWith(f.prefix))
    if (failure) throw failure.message
    if (countdown && (countdown.from === undefined || query.startsWith(countdown.from))) {
      countdown.from = undefined
      if (--countdown.left === 0) {
        const { message } = countdown
        countdown = null
        throw message
      }
    }
    statements.push({ query, values })
    const statement = db.prepare(query)
    const bound = bindable(statement, values)
    if (select) return statement.reader ? statement.all(bound) : (statement.run(bound), [])
    const info = statement.run(bound)
    return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) }
  }

  host.on('sql:load', (args) => {
    const url = String(args.db)
    connection(url)
    return url
  })
  host.on('sql:execute', (args) => run(args, false))
  host.on('sql:select', (args) => run(args, true))

  return {
    host,
    dir,
    pathOf,
    raw: (url = 'sqlite:lumeq.db') => connection(url),
    statements,
    failStatements: (prefix, message) => failures.push({ prefix, message }),
    failNthStatement: (k, message, from) => {
      countdown = { left: k, message, from }
    },
    clearFailures() {
      failures.length = 0
      countdown = null
    },
    dispose() {
      for (const db of connections.values()) db.close()
      connections.clear()
      host.uninstall()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
