// A fresh real SQLite database behind the host bridge for every test, with the
// front end's database layer pointed at it (its cached handle is dropped).

import { afterEach, beforeEach } from 'vitest'
import { resetDbHandle } from '../data/db'
import { installSqliteHost, type SqliteHost } from './sqlite-host'

export function freshDatabase(): SqliteHost {
  const sqlite = installSqliteHost()
  resetDbHandle()
  return sqlite
}

/**
 * Registers hooks that give each test of the file its own database; call at the
 * top of a test file and read the current one inside a test with the returned function.
 */
export function useTestDatabase(): () => SqliteHost {
  let current: SqliteHost | null = null
  beforeEach(() => {
    current = freshDatabase()
  })
  afterEach(() => {
    current?.dispose()
    current = null
    resetDbHandle()
  })
  return () => {
    if (!current) throw new Error('no test database outside a test')
    return current
  }
}
