// The table "atoms": an atom's row holds the whole record but what is kept in
// memory only; changes made together are written together.

import { sqlSelect } from '../../host/sql'
import { atomFields, columnNames, columnValues, fromRow } from '../fields'
import type { Atom, AtomColor, PositionUpdate } from '../types'
import {
  deleteBatchSize,
  execute,
  inBatches,
  placeholders,
  withDb,
  write,
  type Row,
  type Statement,
} from './connection'
import { linkDeletes } from './links'

/** Rows per atom insert: 40 rows × 13 columns = 520 bound values. */
export const atomBatchSize = 40
/** Moves per position statement: 160 moves × 3 values = 480 bound values. */
export const positionBatchSize = 160

const atomColumns = columnNames(atomFields)

/**
 * Writes atoms whole (a row with the same id is replaced), 40 per statement.
 * There is no enclosing transaction: batches written before a failure stay.
 */
export async function saveAtoms(atoms: readonly Atom[]): Promise<void> {
  if (atoms.length === 0) return
  await write(atomInserts(atoms), 'each')
}

export function atomInserts(atoms: readonly Atom[]): Statement[] {
  const n = atomColumns.length
  return inBatches(atoms, atomBatchSize).map((batch) => {
    const groups = batch.map((_, r) => `(${placeholders(n, n * r + 1)})`).join(', ')
    return [
      `INSERT OR REPLACE INTO atoms (${atomColumns.join(', ')})\nVALUES ${groups}`,
      batch.flatMap((atom) => columnValues(atom, atomFields)),
    ]
  })
}

const atomDeletes = (ids: readonly string[]): Statement[] =>
  inBatches(ids, deleteBatchSize).map((batch) => [
    `DELETE FROM atoms WHERE id IN (${placeholders(batch.length)})`,
    [...batch],
  ])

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

/** The session's atoms in timestamp order. */
export function loadAtoms(sessionId: string): Promise<Atom[]> {
  return withDb(async (db) => {
    const query = 'SELECT * FROM atoms WHERE session_id = $1 ORDER BY timestamp ASC'
    return (await sqlSelect<Row>(db, query, [sessionId])).map((row) => fromRow(row, atomFields))
  })
}

/** Rows per page when a session's atoms are read a page at a time. */
export const atomPageSize = 500

// After the last row read (its timestamp, then its row number for equal
// timestamps; none before the first page): each page goes on where the previous
// one ended, so a write that runs between two pages shifts no row out of the reading.
const atomPageQuery = `SELECT *, rowid AS page_key FROM atoms
WHERE session_id = $1 AND ($2 IS NULL OR timestamp > $2 OR (timestamp = $2 AND rowid > $3))
ORDER BY timestamp ASC, rowid ASC LIMIT ${atomPageSize}`

/**
 * The session's atoms in timestamp order, read a page at a time: each page is
 * an operation of its own, so no one answer holds the page's thread long and
 * other operations run between them. `between` runs before every page after
 * the first; when it answers false the reading stops and answers null. An atom
 * written again between two pages (a new row) is taken once, as last read.
 */
export async function loadAtomsInPages(sessionId: string, between: () => Promise<boolean>): Promise<Atom[] | null> {
  const byId = new Map<string, Atom>()
  let after: [number | null, number] = [null, 0]
  for (let first = true; ; first = false) {
    if (!first && !(await between())) return null
    const rows = await withDb((db) => sqlSelect<Row>(db, atomPageQuery, [sessionId, ...after]))
    for (const row of rows) {
      const atom = fromRow<Atom>(row, atomFields)
      byId.delete(atom.id)
      byId.set(atom.id, atom)
    }
    const last = rows[rows.length - 1]
    if (rows.length < atomPageSize || !last) return [...byId.values()]
    after = [Number(last.timestamp), Number(last.page_key)]
  }
}

/** Deletes by id, 500 ids per statement; batches before a failure stay applied. */
export async function deleteAtoms(atomIds: readonly string[]): Promise<void> {
  if (atomIds.length === 0) return
  await write(atomDeletes(atomIds), 'each')
}
