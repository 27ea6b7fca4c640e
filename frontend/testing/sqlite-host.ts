// The host's SQL service over a real SQLite file (better-sqlite3), speaking the
// same contract as the native service: "sql:load" {db} → path, "sql:execute"
// {db, query, values} → {rowsAffected, lastInsertId}, "sql:select" → rows keyed
// by column; numbered parameters $1, $2, …; booleans bound as 0/1; foreign keys
// on in every connection; errors reject with the engine's message.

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
  /** Closes every connection and removes the folder. */
  dispose(): void
}

function bindable(values: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  if (!Array.isArray(values)) return out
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

  const pathOf = (url: string) => {
    if (!url.startsWith('sqlite:')) throw `invalid database url: ${url}`
    return join(dir, url.slice('sqlite:'.length))
  }
  const connection = (path: string) => {
    let db = connections.get(path)
    if (!db) {
      db = new Database(path)
      db.pragma('foreign_keys = ON')
      connections.set(path, db)
    }
    return db
  }
  const opened = (args: Record<string, unknown>) => {
    const db = connections.get(String(args.db))
    if (!db) throw `database not loaded: ${String(args.db)}`
    return db
  }
  const prepare = (args: Record<string, unknown>) => {
    const query = String(args.query)
    const values = Array.isArray(args.values) ? args.values : []
    const failure = failures.find((f) => query.startsWith(f.prefix))
    if (failure) throw failure.message
    statements.push({ query, values })
    return opened(args).prepare(query)
  }

  host.on('sql:load', (args) => {
    const path = pathOf(String(args.db))
    connection(path)
    return path
  })
  host.on('sql:execute', (args) => {
    const info = prepare(args).run(bindable(args.values))
    return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) }
  })
  host.on('sql:select', (args) => {
    const statement = prepare(args)
    return statement.reader ? statement.all(bindable(args.values)) : (statement.run(bindable(args.values)), [])
  })

  return {
    host,
    dir,
    pathOf,
    raw: (url = 'sqlite:lumeq.db') => connection(pathOf(url)),
    statements,
    failStatements: (prefix, message) => failures.push({ prefix, message }),
    dispose() {
      for (const db of connections.values()) db.close()
      connections.clear()
      host.uninstall()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
