// The table "sessions", the tutorial session and the storing of an imported
// session with its atoms and links.

import { sqlSelect } from '../../host/sql'
import { demoAtomIds, demoAtoms } from '../demo'
import { columnNames, columnValues, fromRow, sessionFields } from '../fields'
import type { Atom, Session, SkiaLink } from '../types'
import { atomInserts } from './atoms'
import { execute, placeholders, withDb, write, type Row, type Statement } from './connection'
import { linkDelete, linkSave } from './links'

const sessionColumns = columnNames(sessionFields)

const saveSessionStatement =
  `INSERT INTO sessions (${sessionColumns.join(', ')})\n` +
  `VALUES (${placeholders(sessionColumns.length)})\n` +
  `ON CONFLICT(id) DO UPDATE SET ${sessionColumns
    .slice(1)
    .map((c) => `${c} = excluded.${c}`)
    .join(', ')}`

/** Inserts the session or updates its row in place, so its atoms stay. */
export function saveSession(session: Session): Promise<void> {
  return write([sessionUpsert(session)])
}

const sessionUpsert = (session: Session): Statement => [saveSessionStatement, columnValues(session, sessionFields)]

export function loadSessions(): Promise<Session[]> {
  return withDb(async (db) => {
    const rows = await sqlSelect<Row>(db, 'SELECT * FROM sessions ORDER BY pinned DESC, updated_at DESC')
    return rows.map((row) => fromRow(row, sessionFields))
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
      ...links.map(linkSave),
      ...foreign.map((link) => linkDelete(link.id)),
    ],
    'whole',
    false,
  )
}
