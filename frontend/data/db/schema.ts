// The layout of "lumeq.db": its tables as a new database gets them, and the
// steps that bring an earlier layout to the current one.

import { sqlExecute, type SqlDatabase } from '../../host/sql'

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

export async function ignoringFailure(step: () => Promise<unknown>): Promise<void> {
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
