// The connection to "lumeq.db" through the host's SQL service: the handle,
// opened and migrated on first use; the queue every operation runs in, one at
// a time; the writes the database refused for a reason of its own, kept and
// written again; the status the window shows; and the console labels of the
// work nobody waits for.

import { sqlExecute, sqlOpen, type SqlDatabase, type SqlValue } from '../../host/sql'
import { ignoringFailure, migrateSchema } from './schema'

export const databaseUrl = 'sqlite:lumeq.db'

let cachedDb: SqlDatabase | null = null

export async function getDb(): Promise<SqlDatabase> {
  if (cachedDb) return cachedDb
  let db: SqlDatabase
  try {
    db = await sqlOpen(databaseUrl)
  } catch (error) {
    setStatus({ openFailure: String(error) })
    throw error
  }
  setStatus({ openFailure: null })
  // Cached before migrating: a failed schema step is not retried by later calls.
  cachedDb = db
  await migrateSchema(db)
  return db
}

/**
 * Forgets the cached handle, so that the next call opens and migrates again,
 * and the writes that wait, as a new page would. Used by tests.
 */
export function resetDbHandle(): void {
  cachedDb = null
  waiting.length = 0
  if (retryTimer !== null) clearTimeout(retryTimer)
  retryTimer = null
  setStatus({ openFailure: null, waiting: 0 })
}

// Every operation runs alone, in the order asked for: the host runs one
// connection's statements one after another anyway, and a write that waits to
// be written again must stay ahead of the writes that follow it (a session's
// row before its atoms, an older position before a newer one). A transaction
// taken with BEGIN therefore holds nothing but its own statements.
let queue: Promise<unknown> = Promise.resolve()

function inTurn<T>(work: () => Promise<T>): Promise<T> {
  const turn = queue.then(work, work)
  queue = turn.catch(() => {})
  return turn
}

// A read first writes what waits, when the database now takes it, so that it
// reads what the person made.
export function withDb<T>(work: (db: SqlDatabase) => Promise<T>): Promise<T> {
  return inTurn(async () => {
    if (waiting.length > 0) await writeWaiting().catch(() => {})
    return work(await getDb())
  })
}

/**
 * Runs the work in one transaction: everything it writes is kept together, or
 * nothing is when it fails (the failure then reaches the caller). With
 * `keepOnFailure` what was written before the failure is committed instead.
 */
export function inTransaction<T>(work: (db: SqlDatabase) => Promise<T>, { keepOnFailure = false } = {}): Promise<T> {
  return withDb((db) => transaction(db, work, keepOnFailure))
}

async function transaction<T>(
  db: SqlDatabase,
  work: (db: SqlDatabase) => Promise<T>,
  keepOnFailure: boolean,
): Promise<T> {
  await sqlExecute(db, 'BEGIN IMMEDIATE')
  let result: T
  try {
    result = await work(db)
  } catch (error) {
    if (keepOnFailure) await ignoringFailure(() => sqlExecute(db, 'COMMIT'))
    // After a kept failure this only ends a transaction that could not commit.
    await ignoringFailure(() => sqlExecute(db, 'ROLLBACK'))
    throw error
  }
  try {
    await sqlExecute(db, 'COMMIT')
  } catch (error) {
    await ignoringFailure(() => sqlExecute(db, 'ROLLBACK'))
    throw error
  }
  return result
}

/** A statement and its values, built before anything runs. */
export type Statement = [query: string, values: SqlValue[]]

/**
 * One write as a caller asked for it, its values taken when it was asked for:
 * several statements run as one transaction (`whole`), one after another
 * (`each`, what was written before a failure stays) or in one transaction that
 * keeps what was written before a failure (`kept`).
 */
interface Write {
  statements: Statement[]
  mode: 'whole' | 'each' | 'kept'
  /** Set when the write, waiting, was refused for itself and dropped. */
  refused?: { error: unknown }
}

async function runWrite(db: SqlDatabase, write: Write): Promise<void> {
  const all = async () => {
    for (const [query, values] of write.statements) await sqlExecute(db, query, values)
  }
  if (write.statements.length === 1 || write.mode === 'each') await all()
  else await transaction(db, all, write.mode === 'kept')
}

// Writes the database refused for a reason of its own (a full disk, a
// read-only or damaged file), kept in memory in their order and written again,
// all of them before any newer write, at the next write or on the retry timer.
// Every write is an upsert, an update or a delete, so writing one twice is harmless.
const waiting: Write[] = []
/** How long after a refused write the waiting writes are tried again on their own. */
export const retryDelay = 3000
let retryTimer: ReturnType<typeof setTimeout> | null = null

// Texts of SQLite and of the host's SQL service for a database that cannot
// take the write now; any other refusal is the statement's own and would be
// refused again (a constraint, or a statement too large or too slow for the
// service's limits), so it does not wait.
const storageFailures = [
  'database or disk is full',
  'readonly database',
  'disk I/O error',
  'unable to open database file',
  'database is locked',
  'database table is locked',
  'file is not a database',
  'database disk image is malformed',
  'locking protocol',
  'cannot open the database',
  'cannot create the folder',
  'is not loaded',
]

export const isStorageFailure = (error: unknown): boolean =>
  storageFailures.some((text) => String(error).includes(text))

/** What the person is told about the database: null while it opens and takes every write. */
export interface DatabaseStatus {
  /** The database could not be opened: the host's text, with the file's path and the reason. */
  openFailure: string | null
  /** Why the last write was refused, while writes wait to be written. */
  writeFailure: string | null
  /** How many writes wait. */
  waiting: number
}

let status: DatabaseStatus = { openFailure: null, writeFailure: null, waiting: 0 }
const statusListeners = new Set<(status: DatabaseStatus) => void>()

export const databaseStatus = (): DatabaseStatus => status

/** Calls the listener with every change of the status, until the returned function is called. */
export function watchDatabaseStatus(listener: (status: DatabaseStatus) => void): () => void {
  statusListeners.add(listener)
  return () => statusListeners.delete(listener)
}

function setStatus(change: Partial<DatabaseStatus>): void {
  const next = { ...status, ...change }
  if (next.waiting === 0) next.writeFailure = null
  if (
    next.openFailure === status.openFailure &&
    next.writeFailure === status.writeFailure &&
    next.waiting === status.waiting
  )
    return
  status = next
  for (const listener of statusListeners) listener(status)
}

function scheduleRetry(): void {
  if (retryTimer !== null || waiting.length === 0) return
  retryTimer = setTimeout(() => {
    retryTimer = null
    inTurn(writeWaiting).catch(() => scheduleRetry())
  }, retryDelay)
}

/**
 * Writes what waits, oldest first; rejects with the database's reason when it
 * still refuses. `asked`: the write of the caller waiting for this, which is told itself.
 */
async function writeWaiting(asked?: Write): Promise<void> {
  while (waiting.length > 0) {
    const next = waiting[0]!
    try {
      await runWrite(await getDb(), next)
    } catch (error) {
      if (isStorageFailure(error)) {
        setStatus({ writeFailure: String(error), waiting: waiting.length })
        scheduleRetry()
        throw error
      }
      // Refused for itself: it would be refused every time. Its caller, if it
      // still waits, is told; an older one was told when the write was first refused.
      next.refused = { error }
      if (next !== asked) console.error('[lumeq:db] waiting write', error)
    }
    waiting.shift()
  }
  setStatus({ waiting: 0 })
}

/**
 * Runs a write in turn. When the database refuses it for its own reason, the
 * write waits (unless `keep` is false) and is written again later; the caller
 * is rejected with the reason either way, so nothing is told as done that is not.
 */
export function write(statements: Statement[], mode: Write['mode'] = 'whole', keep = true): Promise<void> {
  const asked: Write = { statements, mode }
  return inTurn(async () => {
    if (waiting.length > 0) {
      if (keep) waiting.push(asked)
      await writeWaiting(asked)
      if (asked.refused) throw asked.refused.error
      if (keep) return
    }
    try {
      await runWrite(await getDb(), asked)
    } catch (error) {
      if (keep && isStorageFailure(error)) {
        waiting.push(asked)
        setStatus({ writeFailure: String(error), waiting: waiting.length })
        scheduleRetry()
      }
      throw error
    }
  })
}

/** One statement of a write; its result is not needed. */
export const execute = (query: string, values: SqlValue[]): Promise<void> => write([[query, values]])

export type Row = Record<string, unknown>

/** Ids per delete statement. */
export const deleteBatchSize = 500

export function inBatches<T>(items: readonly T[], size: number): T[][] {
  const batches: T[][] = []
  for (let i = 0; i < items.length; i += size) batches.push(items.slice(i, i + size))
  return batches
}

export const placeholders = (count: number, first = 1): string =>
  Array.from({ length: count }, (_, i) => `$${first + i}`).join(', ')

/** Console labels of background database work that no caller passes on. */
export const failureLabels = {
  saveSession: '[lumeq:db] saveSession',
  newSession: '[lumeq:db] newSession',
  saveAtoms: '[lumeq:db] saveAtoms',
  saveAtomsPaste: '[lumeq:db] saveAtoms paste',
  commitAtomEdit: '[lumeq:db] commitAtomEdit',
  saveAtomPosition: '[lumeq:db] saveAtomPosition',
  saveAtomColor: '[lumeq:db] saveAtomColor',
  deleteAtoms: '[lumeq:db] deleteAtoms',
  deleteSession: '[lumeq:db] deleteSession',
  deleteSkiaLinks: '[lumeq:db] deleteSkiaLinks',
  createLink: '[lumeq:skia] createLink',
  deleteLinksForAtom: '[lumeq:skia] deleteLinksForAtom',
  exportSession: '[lumeq:io] exportSession',
  importSession: '[lumeq:io] importSession',
} as const

/**
 * Runs background work whose failure nobody waits for: a rejection is written to
 * the console with its label and the result is undefined.
 */
export async function withFailureLog<T>(label: string, work: () => Promise<T>): Promise<T | undefined> {
  try {
    return await work()
  } catch (error) {
    logFailure(label)(error)
    return undefined
  }
}

/** A rejection handler that writes the label and the error to the console. */
export function logFailure(label: string): (error: unknown) => void {
  return (error) => console.error(label, error)
}
