// The front end's persistence: sessions, atoms and links in "lumeq.db" through
// the host's SQL service. One free function per statement shape; the only
// state is the connection handle, opened and migrated on first use.

import { sqlExecute, sqlOpen, sqlSelect, type SqlDatabase, type SqlValue } from '../host/sql'
import { demoAtomIds, demoAtoms } from './demo'
import type { Atom, AtomColor, PositionUpdate, Session, SessionOrigin, SkiaLink } from './types'

export const databaseUrl = 'sqlite:lumeq.db'

/** Rows per atom insert: 40 rows × 13 columns = 520 bound values. */
export const atomBatchSize = 40
/** Ids per delete statement. */
export const deleteBatchSize = 500
/** Moves per position statement: 160 moves × 3 values = 480 bound values. */
export const positionBatchSize = 160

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
function withDb<T>(work: (db: SqlDatabase) => Promise<T>): Promise<T> {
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
type Statement = [query: string, values: SqlValue[]]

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
function write(statements: Statement[], mode: Write['mode'] = 'whole', keep = true): Promise<void> {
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

const createSessions = `CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  token_count INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL DEFAULT 'internal',
  query TEXT,
  url TEXT
)`

const createAtoms = `CREATE TABLE IF NOT EXISTS atoms (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  parent_id TEXT,
  session_id TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  noise INTEGER NOT NULL DEFAULT 0,
  depth INTEGER NOT NULL DEFAULT 0,
  raw_content TEXT NOT NULL DEFAULT '',
  children_parsed INTEGER NOT NULL DEFAULT 0,
  x REAL,
  y REAL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
)`

const createSkiaLinks = `CREATE TABLE IF NOT EXISTS skia_links (
  id TEXT PRIMARY KEY,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  note TEXT
)`

// Columns that older layouts lack; adding one that exists fails, which is fine.
const columnAdditions = [
  "ALTER TABLE sessions ADD COLUMN origin TEXT NOT NULL DEFAULT 'internal'",
  'ALTER TABLE sessions ADD COLUMN query TEXT',
  'ALTER TABLE sessions ADD COLUMN url TEXT',
  'ALTER TABLE sessions ADD COLUMN subtitle TEXT',
  'ALTER TABLE atoms ADD COLUMN depth INTEGER NOT NULL DEFAULT 0',
  "ALTER TABLE atoms ADD COLUMN raw_content TEXT NOT NULL DEFAULT ''",
  'ALTER TABLE atoms ADD COLUMN children_parsed INTEGER NOT NULL DEFAULT 0',
  'ALTER TABLE atoms ADD COLUMN x REAL',
  'ALTER TABLE atoms ADD COLUMN y REAL',
  'ALTER TABLE atoms ADD COLUMN color TEXT',
]

const legacyTutorialAtoms =
  "DELETE FROM atoms WHERE id IN ('demo-root','demo-navigate','demo-expand','demo-edit','demo-insert','demo-sessions','demo-noise')"

async function ignoringFailure(step: () => Promise<unknown>): Promise<void> {
  try {
    await step()
  } catch {
    // expected on a database that already has this layout or lacks these rows
  }
}

/** Brings any earlier layout to the current one and removes the tutorial, which the seed rewrites. */
export async function migrateSchema(db: SqlDatabase): Promise<void> {
  await sqlExecute(db, createSessions)
  await sqlExecute(db, createAtoms)
  for (const statement of columnAdditions) await ignoringFailure(() => sqlExecute(db, statement))
  await sqlExecute(db, createSkiaLinks)
  await ignoringFailure(() => sqlExecute(db, 'ALTER TABLE skia_links ADD COLUMN note TEXT'))
  await ignoringFailure(() => sqlExecute(db, legacyTutorialAtoms))
  await ignoringFailure(async () => {
    await sqlExecute(db, "DELETE FROM atoms WHERE session_id = 'demo'")
    await sqlExecute(db, "DELETE FROM sessions WHERE id = 'demo'")
  })
}

const sessionColumns = [
  'id',
  'title',
  'created_at',
  'updated_at',
  'pinned',
  'token_count',
  'origin',
  'query',
  'url',
  'subtitle',
] as const

const saveSessionStatement =
  `INSERT INTO sessions (${sessionColumns.join(', ')})\n` +
  `VALUES (${sessionColumns.map((_, i) => `$${i + 1}`).join(', ')})\n` +
  `ON CONFLICT(id) DO UPDATE SET ${sessionColumns
    .slice(1)
    .map((c) => `${c} = excluded.${c}`)
    .join(', ')}`

const flag = (value: boolean | undefined): number => (value ? 1 : 0)

/** Inserts the session or updates its row in place, so its atoms stay. */
export function saveSession(session: Session): Promise<void> {
  return write([sessionUpsert(session)])
}

function sessionUpsert(session: Session): Statement {
  return [
    saveSessionStatement,
    [
      session.id,
      session.title,
      session.created_at,
      session.updated_at,
      flag(session.pinned),
      session.token_count,
      session.origin,
      session.query ?? null,
      session.url ?? null,
      session.subtitle ?? null,
    ],
  ]
}

type Row = Record<string, unknown>

const textOrNull = (value: unknown): string | null => (value == null ? null : String(value))

function sessionFromRow(row: Row): Session {
  return {
    id: String(row.id),
    title: String(row.title),
    created_at: Number(row.created_at),
    updated_at: Number(row.updated_at),
    pinned: row.pinned === 1,
    token_count: Number(row.token_count ?? 0),
    origin: (row.origin ?? 'internal') as SessionOrigin,
    query: textOrNull(row.query),
    url: textOrNull(row.url),
    subtitle: textOrNull(row.subtitle),
  }
}

export function loadSessions(): Promise<Session[]> {
  return withDb(async (db) => {
    const rows = await sqlSelect<Row>(db, 'SELECT * FROM sessions ORDER BY pinned DESC, updated_at DESC')
    return rows.map(sessionFromRow)
  })
}

const atomColumns = [
  'id',
  'title',
  'body',
  'parent_id',
  'session_id',
  'timestamp',
  'noise',
  'depth',
  'raw_content',
  'children_parsed',
  'x',
  'y',
  'color',
] as const

function atomValues(atom: Atom): SqlValue[] {
  return [
    atom.id,
    atom.title ?? '',
    atom.body ?? '',
    atom.parent_id ?? null,
    atom.session_id,
    atom.timestamp,
    flag(atom.noise),
    atom.depth ?? 0,
    atom.raw_content ?? '',
    flag(atom.children_parsed),
    atom.x ?? null,
    atom.y ?? null,
    atom.color ?? null,
  ]
}

function inBatches<T>(items: readonly T[], size: number): T[][] {
  const batches: T[][] = []
  for (let i = 0; i < items.length; i += size) batches.push(items.slice(i, i + size))
  return batches
}

const placeholders = (count: number, first = 1): string =>
  Array.from({ length: count }, (_, i) => `$${first + i}`).join(', ')

/**
 * Writes atoms whole (a row with the same id is replaced), 40 per statement.
 * There is no enclosing transaction: batches written before a failure stay.
 */
export async function saveAtoms(atoms: readonly Atom[]): Promise<void> {
  if (atoms.length === 0) return
  await write(atomInserts(atoms), 'each')
}

function atomInserts(atoms: readonly Atom[]): Statement[] {
  const n = atomColumns.length
  return inBatches(atoms, atomBatchSize).map((batch) => {
    const groups = batch.map((_, r) => `(${placeholders(n, n * r + 1)})`).join(', ')
    return [`INSERT OR REPLACE INTO atoms (${atomColumns.join(', ')})\nVALUES ${groups}`, batch.flatMap(atomValues)]
  })
}

const atomDeletes = (ids: readonly string[]): Statement[] =>
  inBatches(ids, deleteBatchSize).map((batch) => [
    `DELETE FROM atoms WHERE id IN (${placeholders(batch.length)})`,
    [...batch],
  ])

// Both ends name the same numbered values, so a batch binds each id once.
const linkDeletes = (atomIds: readonly string[]): Statement[] =>
  inBatches(atomIds, deleteBatchSize).map((batch) => {
    const ids = placeholders(batch.length)
    return [`DELETE FROM skia_links WHERE from_id IN (${ids}) OR to_id IN (${ids})`, [...batch]]
  })

const savePositionStatement = 'UPDATE atoms SET x = $1, y = $2 WHERE id = $3'
const saveColorStatement = 'UPDATE atoms SET color = $1 WHERE id = $2'

// One move is the single-row statement; more go as rows of one statement per batch.
function positionUpdates(moves: readonly PositionUpdate[]): Statement[] {
  if (moves.length === 1) return [[savePositionStatement, [moves[0]!.x, moves[0]!.y, moves[0]!.id]]]
  return inBatches(moves, positionBatchSize).map((batch) => {
    const rows = batch.map((_, r) => `(${placeholders(3, 3 * r + 1)})`).join(', ')
    return [
      `UPDATE atoms SET x = moved.column2, y = moved.column3\nFROM (VALUES ${rows}) AS moved\nWHERE atoms.id = moved.column1`,
      batch.flatMap((m) => [m.id, m.x, m.y]),
    ]
  })
}

/** One change of atoms as a person makes it: written whole or, when any statement fails, not at all. */
export interface AtomsChange {
  /** Atoms whose links go: every stored link with one of them at either end. */
  unlinked?: readonly string[]
  /** Atoms whose rows go. */
  deleted?: readonly string[]
  /** Atoms written whole (a row with the same id is replaced). */
  saved?: readonly Atom[]
  /** New positions of atoms already stored. */
  moved?: readonly PositionUpdate[]
  /** New colours of atoms already stored. */
  colored?: readonly AtomColor[]
}

/**
 * Writes the change in one transaction; a change of one statement runs alone,
 * which is as whole. A failure reaches the caller with nothing of the change stored.
 */
export async function writeAtomsChange(change: AtomsChange): Promise<void> {
  const statements = [
    ...linkDeletes(change.unlinked ?? []),
    ...atomDeletes(change.deleted ?? []),
    ...atomInserts(change.saved ?? []),
    ...(change.moved && change.moved.length > 0 ? positionUpdates(change.moved) : []),
    ...(change.colored ?? []).map(({ id, color }): Statement => [saveColorStatement, [color, id]]),
  ]
  if (statements.length === 0) return
  await write(statements)
}

/** One statement of a write; its result is not needed. */
const execute = (query: string, values: SqlValue[]): Promise<void> => write([[query, values]])

export function saveAtomPosition(atomId: string, x: number, y: number): Promise<void> {
  return execute(savePositionStatement, [x, y, atomId])
}

/** A null colour clears it. */
export function saveAtomColor(atomId: string, color: string | null): Promise<void> {
  return execute(saveColorStatement, [color, atomId])
}

export function markChildrenParsed(atomId: string): Promise<void> {
  return execute('UPDATE atoms SET children_parsed = 1 WHERE id = $1', [atomId])
}

function atomFromRow(row: Row): Atom {
  const atom: Atom = {
    id: String(row.id),
    title: String(row.title),
    body: String(row.body),
    parent_id: textOrNull(row.parent_id),
    session_id: String(row.session_id),
    timestamp: Number(row.timestamp),
    noise: row.noise === 1,
    depth: row.depth == null ? 0 : Number(row.depth),
    raw_content: row.raw_content == null ? '' : String(row.raw_content),
    children_parsed: row.children_parsed === 1,
  }
  if (row.x != null) atom.x = Number(row.x)
  if (row.y != null) atom.y = Number(row.y)
  if (row.color != null) atom.color = String(row.color)
  return atom
}

/** The session's atoms in timestamp order. */
export function loadAtoms(sessionId: string): Promise<Atom[]> {
  return withDb(async (db) => {
    const query = 'SELECT * FROM atoms WHERE session_id = $1 ORDER BY timestamp ASC'
    return (await sqlSelect<Row>(db, query, [sessionId])).map(atomFromRow)
  })
}

/** Deletes by id, 500 ids per statement; batches before a failure stay applied. */
export async function deleteAtoms(atomIds: readonly string[]): Promise<void> {
  if (atomIds.length === 0) return
  await write(atomDeletes(atomIds), 'each')
}

/** Deletes the session row; its atoms go through the cascade, its links stay. */
export function deleteSession(sessionId: string): Promise<void> {
  return execute('DELETE FROM sessions WHERE id = $1', [sessionId])
}

/**
 * Writes the tutorial session. Rows that already exist are left alone, so a
 * tutorial the schema steps could not delete is not overwritten.
 */
// One commit for the whole tutorial rather than one per row; a failing insert
// still keeps the rows written before it.
export function seedDemoSession(): Promise<void> {
  return write(seedStatements(Date.now()), 'kept')
}

function seedStatements(now: number): Statement[] {
  return [
    [
      "INSERT OR IGNORE INTO sessions (id, title, created_at, updated_at, pinned, token_count, origin)\nVALUES ('demo', 'Lumeq — how it works', $1, $2, 1, 0, 'internal')",
      [now, now],
    ],
    ...demoAtoms.map((atom): Statement => [
      "INSERT OR IGNORE INTO atoms (id, session_id, title, body, parent_id, timestamp, noise, depth, raw_content, children_parsed, x, y)\nVALUES ($1, 'demo', $2, $3, $4, $5, 0, $6, '', 1, $7, $8)",
      [
        demoAtomIds[atom.key],
        atom.title,
        atom.body,
        atom.parent ? demoAtomIds[atom.parent] : null,
        now,
        atom.depth,
        atom.x,
        atom.y,
      ],
    ]),
  ]
}

function linkFromRow(row: Row): SkiaLink {
  const link: SkiaLink = {
    id: String(row.id),
    from_id: String(row.from_id),
    to_id: String(row.to_id),
    session_id: String(row.session_id),
  }
  if (row.note != null) link.note = String(row.note)
  return link
}

/** The session's links in the order the engine returns them. */
export function loadSkiaLinks(sessionId: string): Promise<SkiaLink[]> {
  return withDb(async (db) =>
    (await sqlSelect<Row>(db, 'SELECT * FROM skia_links WHERE session_id = $1', [sessionId])).map(linkFromRow),
  )
}

const saveLinkStatement =
  'INSERT OR REPLACE INTO skia_links (id, from_id, to_id, session_id, note) VALUES ($1, $2, $3, $4, $5)'
const linkValues = (link: SkiaLink): SqlValue[] => [
  link.id,
  link.from_id,
  link.to_id,
  link.session_id,
  link.note ? link.note : null,
]

export function saveSkiaLink(link: SkiaLink): Promise<void> {
  return execute(saveLinkStatement, linkValues(link))
}

/** An empty or absent note is stored as NULL. */
export function updateSkiaLinkNote(linkId: string, note?: string | null): Promise<void> {
  return execute('UPDATE skia_links SET note = $1 WHERE id = $2', [note ? note : null, linkId])
}

const deleteLinkStatement = 'DELETE FROM skia_links WHERE id = $1'

export function deleteSkiaLink(linkId: string): Promise<void> {
  return execute(deleteLinkStatement, [linkId])
}

export function deleteSkiaLinks(sessionId: string): Promise<void> {
  return execute('DELETE FROM skia_links WHERE session_id = $1', [sessionId])
}

/**
 * Stores an imported session with its atoms and links in one transaction:
 * all of it or, on any failure, none. Links whose ends are not both among the
 * atoms are written and removed again (when there are atoms), as opening the
 * session would remove them.
 */
export function storeImportedSession(
  session: Session,
  atoms: readonly Atom[],
  links: readonly SkiaLink[],
): Promise<void> {
  const ids = new Set(atoms.map((a) => a.id))
  const foreign = atoms.length === 0 ? [] : links.filter((l) => !ids.has(l.from_id) || !ids.has(l.to_id))
  // The person is told that the import failed and nothing of it is in memory: it does not wait to be written again.
  return write(
    [
      sessionUpsert(session),
      ...atomInserts(atoms),
      ...links.map((link): Statement => [saveLinkStatement, linkValues(link)]),
      ...foreign.map((link): Statement => [deleteLinkStatement, [link.id]]),
    ],
    'whole',
    false,
  )
}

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
