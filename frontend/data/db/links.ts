// The table "skia_links": the free links between atoms of one session.

import { sqlSelect } from '../../host/sql'
import { columnNames, columnValues, fromRow, linkFields } from '../fields'
import type { SkiaLink } from '../types'
import { deleteBatchSize, execute, inBatches, placeholders, withDb, type Row, type Statement } from './connection'

// Both ends name the same numbered values, so a batch binds each id once.
export const linkDeletes = (atomIds: readonly string[]): Statement[] =>
  inBatches(atomIds, deleteBatchSize).map((batch) => {
    const ids = placeholders(batch.length)
    return [`DELETE FROM skia_links WHERE from_id IN (${ids}) OR to_id IN (${ids})`, [...batch]]
  })

/** The session's links in the order the engine returns them. */
export function loadSkiaLinks(sessionId: string): Promise<SkiaLink[]> {
  return withDb(async (db) =>
    (await sqlSelect<Row>(db, 'SELECT * FROM skia_links WHERE session_id = $1', [sessionId])).map((row) =>
      fromRow(row, linkFields),
    ),
  )
}

const linkColumns = columnNames(linkFields)
const saveLinkStatement = `INSERT OR REPLACE INTO skia_links (${linkColumns.join(', ')}) VALUES (${placeholders(linkColumns.length)})`

/** Writes the link whole; an empty note is stored as NULL. */
export const linkSave = (link: SkiaLink): Statement => [saveLinkStatement, columnValues(link, linkFields)]

export function saveSkiaLink(link: SkiaLink): Promise<void> {
  return execute(...linkSave(link))
}

/** An empty or absent note is stored as NULL. */
export function updateSkiaLinkNote(linkId: string, note?: string | null): Promise<void> {
  return execute('UPDATE skia_links SET note = $1 WHERE id = $2', [note ? note : null, linkId])
}

export const linkDelete = (linkId: string): Statement => ['DELETE FROM skia_links WHERE id = $1', [linkId]]

export function deleteSkiaLink(linkId: string): Promise<void> {
  return execute(...linkDelete(linkId))
}

export function deleteSkiaLinks(sessionId: string): Promise<void> {
  return execute('DELETE FROM skia_links WHERE session_id = $1', [sessionId])
}
