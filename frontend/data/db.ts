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
  const db = await sqlOpen(databaseUrl)
  // Cached before migrating: a failed schema step is not retried by later calls.
  cachedDb = db
  await migrateSchema(db)
  return db
}

/** Forgets the cached handle so that the next call opens and migrates again. Used by tests. */
export function resetDbHandle(): void {
  cachedDb = null
}

// The host runs one connection's statements one after another, so a
// transaction taken with BEGIN holds every statement sent until COMMIT. While
// one is open, other operations wait for it to end (their writes must not fall
// into it and be rolled back with it); a transaction waits for the operations
// already running to finish before it begins.
let transaction: Promise<void> | null = null
let running = 0
let drained: (() => void)[] = []

async function withDb<T>(work: (db: SqlDatabase) => Promise<T>): Promise<T> {
  while (transaction) await transaction
  running += 1
  try {
    return await work(await getDb())
  } finally {
    running -= 1
    if (running === 0) for (const resolve of drained.splice(0)) resolve()
  }
}

/**
 * Runs the work in one transaction: everything it writes is kept together, or
 * nothing is when it fails (the failure then reaches the caller). With
 * `keepOnFailure` what was written before the failure is committed instead.
 */
export async function inTransaction<T>(
  work: (db: SqlDatabase) => Promise<T>,
  { keepOnFailure = false } = {},
): Promise<T> {
  while (transaction) await transaction
  let release: () => void = () => {}
  transaction = new Promise<void>((resolve) => (release = resolve))
  try {
    if (running > 0) await new Promise<void>((resolve) => drained.push(resolve))
    const db = await getDb()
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
  } finally {
    transaction = null
    release()
  }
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
  return withDb((db) => writeSession(db, session))
}

async function writeSession(db: SqlDatabase, session: Session): Promise<void> {
  await sqlExecute(db, saveSessionStatement, [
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
  ])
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
  await withDb((db) => writeAtoms(db, atoms))
}

async function writeAtoms(db: SqlDatabase, atoms: readonly Atom[]): Promise<void> {
  for (const [query, values] of atomInserts(atoms)) await sqlExecute(db, query, values)
}

/** A statement and its values, built before anything runs. */
type Statement = [query: string, values: SqlValue[]]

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
  if (statements.length === 1) return execute(...statements[0]!)
  await inTransaction(async (db) => {
    for (const [query, values] of statements) await sqlExecute(db, query, values)
  })
}

/** One statement through the shared connection; its result is not needed. */
async function execute(query: string, values: SqlValue[]): Promise<void> {
  await withDb((db) => sqlExecute(db, query, values))
}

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
  await withDb(async (db) => {
    for (const [query, values] of atomDeletes(atomIds)) await sqlExecute(db, query, values)
  })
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
  return inTransaction(seedDemo, { keepOnFailure: true })
}

async function seedDemo(db: SqlDatabase): Promise<void> {
  const now = Date.now()
  await sqlExecute(
    db,
    "INSERT OR IGNORE INTO sessions (id, title, created_at, updated_at, pinned, token_count, origin)\nVALUES ('demo', 'Lumeq — how it works', $1, $2, 1, 0, 'internal')",
    [now, now],
  )
  for (const atom of demoAtoms) {
    await sqlExecute(
      db,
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
    )
  }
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
  return inTransaction(async (db) => {
    await writeSession(db, session)
    if (atoms.length > 0) await writeAtoms(db, atoms)
    for (const link of links) await sqlExecute(db, saveLinkStatement, linkValues(link))
    if (atoms.length === 0) return
    const ids = new Set(atoms.map((a) => a.id))
    for (const link of links) {
      if (!ids.has(link.from_id) || !ids.has(link.to_id)) await sqlExecute(db, deleteLinkStatement, [link.id])
    }
  })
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
