// The atom rows and statements of the bridge benchmark, shared by the page and
// the sqlite3 tool's script.
export const schema = [
  `CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,
   updated_at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, token_count INTEGER NOT NULL DEFAULT 0,
   origin TEXT NOT NULL DEFAULT 'internal', query TEXT, url TEXT)`,
  `CREATE TABLE IF NOT EXISTS atoms (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, parent_id TEXT,
   session_id TEXT NOT NULL, timestamp INTEGER NOT NULL, noise INTEGER NOT NULL DEFAULT 0,
   depth INTEGER NOT NULL DEFAULT 0, raw_content TEXT NOT NULL DEFAULT '', children_parsed INTEGER NOT NULL DEFAULT 0,
   x REAL, y REAL, color TEXT, FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)`,
  `INSERT OR REPLACE INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 'Bench', 1, 1)`,
]

export const columns = 13
export const rowsPerStatement = 40

export function atomValues(i) {
  return [
    `atom-${i}`,
    `Atom title ${i}`,
    `A body of an atom with some words in it, as a chat answer gives them. ${i}`,
    i === 0 ? null : `atom-${Math.floor((i - 1) / 4)}`,
    's1',
    1700000000000 + i,
    i % 7 === 0,
    i % 5,
    `## Raw content\n- item ${i}`,
    i % 2 === 0,
    310 * (i % 9),
    72 * Math.floor(i / 9),
    i % 3 === 0 ? '#ff8800' : null,
  ]
}

const head =
  'INSERT OR REPLACE INTO atoms (id, title, body, parent_id, session_id, timestamp, noise, depth, raw_content,' +
  ' children_parsed, x, y, color) VALUES '

/** One statement of `rowsPerStatement` rows from row `first` on, with numbered parameters. */
export function insertStatement(first) {
  const groups = []
  const values = []
  for (let r = 0; r < rowsPerStatement; r++) {
    const base = r * columns
    groups.push(`(${Array.from({ length: columns }, (_, c) => `$${base + c + 1}`).join(', ')})`)
    values.push(...atomValues(first + r))
  }
  return { query: head + groups.join(', '), values }
}

const literal = (v) =>
  v === null
    ? 'NULL'
    : typeof v === 'boolean'
      ? v
        ? '1'
        : '0'
      : typeof v === 'number'
        ? String(v)
        : `'${v.replaceAll("'", "''")}'`

/** The same statement with literal values, for the sqlite3 tool. */
export function literalStatement(first) {
  const groups = []
  for (let r = 0; r < rowsPerStatement; r++)
    groups.push(
      `(${atomValues(first + r)
        .map(literal)
        .join(', ')})`,
    )
  return head + groups.join(', ')
}
