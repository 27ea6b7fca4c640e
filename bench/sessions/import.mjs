// Time to import a session file of 10,000 atoms in the real program: the
// session list's "↑", the real open dialog (driven with xdotool), then reading,
// checking, re-keying, laying out and storing, until the panel closes. Beside
// it, the sqlite3 tool's time for the same import's statements: the rows the
// program stored, written back as the database layer writes them (one
// transaction, the session, then 40 atoms per statement) into a new file with
// the program's schema and durability.
//   LUMEQ_BINARY=build/lumeq scripts/test-session.sh node bench/sessions/import.mjs [atoms] [body characters]
// (12000 4000 gives a file of about 50 MB.)
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const { driveDialog, launchApp, makeHome, removeHome, sleep, typeLocation } = await import(
  join(root, 'tests/e2e/harness.mjs')
)
const { By, until } = await import('selenium-webdriver')
const { importEnded } = await import(join(root, 'bench/webview.mjs'))

const n = Number(process.argv[2] ?? 10000)
const bodyChars = Number(process.argv[3] ?? 0)
const filler = 'Words of a long page body, as a parsed page would carry them. '
const body = bodyChars > 0 ? filler.repeat(Math.ceil(bodyChars / filler.length)).slice(0, bodyChars) : null
const dir = mkdtempSync(join(tmpdir(), 'lumeq-bench-import-'))
const file = join(dir, 'big.lumeq.json')
// A tree as a long answer parses: ten roots, each child followed by its descendants.
const atoms = Array.from({ length: n }, (_, i) => ({
  id: `old-${i}`,
  title: `Atom ${i}`,
  body: body ?? 'A sentence of body text that a parsed answer would carry.',
  parent_id: i < 10 ? null : `old-${Math.floor((i - 10) / 4)}`,
  session_id: 'old-session',
  timestamp: 1_700_000_000_000 + i,
  noise: false,
  depth: 0,
  raw_content: 'The raw text the atom was cut from.',
  children_parsed: true,
}))
const session = {
  id: 'old-session',
  title: 'Bench',
  created_at: 1,
  updated_at: 1,
  pinned: false,
  token_count: 0,
  origin: 'internal',
}
writeFileSync(file, JSON.stringify({ version: 1, session, atoms, skiaLinks: [] }, null, 2))

const literal = (v) =>
  v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`
const insert = (table, rows) => {
  const columns = Object.keys(rows[0])
  const values = rows.map((r) => `(${columns.map((c) => literal(r[c])).join(', ')})`).join(', ')
  return `INSERT OR REPLACE INTO ${table} (${columns.join(', ')}) VALUES ${values};`
}

/** The tool's time for the imported session's statements, on a new file beside the program's. */
function sqliteTool(folder) {
  const stored = join(folder, 'lumeq.db')
  const read = (query) =>
    JSON.parse(execFileSync('sqlite3', ['-json', stored, query], { maxBuffer: 1 << 30 }).toString() || '[]')
  const sessions = read("SELECT * FROM sessions WHERE id <> 'demo' ORDER BY rowid")
  const atomRows = read("SELECT * FROM atoms WHERE session_id <> 'demo' ORDER BY rowid")
  const schema = execFileSync('sqlite3', [stored, '.schema']).toString()
  const head = ['PRAGMA journal_mode = WAL;', 'PRAGMA synchronous = FULL;', 'PRAGMA foreign_keys = ON;', schema]
  const statements = ['BEGIN IMMEDIATE;', insert('sessions', sessions)]
  for (let i = 0; i < atomRows.length; i += 40) statements.push(insert('atoms', atomRows.slice(i, i + 40)))
  statements.push('COMMIT;')
  const file = join(folder, 'bench-sqlite3.db')
  const time = (lines) => {
    const script = join(folder, 'bench-sqlite3.sql')
    writeFileSync(script, lines.join('\n'))
    rmSync(file, { force: true })
    rmSync(file + '-wal', { force: true })
    const t = process.hrtime.bigint()
    execFileSync('sh', ['-c', `sqlite3 "${file}" < "${script}" > /dev/null`])
    return Number(process.hrtime.bigint() - t) / 1e6
  }
  return { statements: statements.length - 2, sqlite3Ms: time([...head, ...statements]) - time(head) }
}

const home = makeHome()
const app = await launchApp({ home })
let importMs
try {
  const { driver } = app
  await driver.wait(until.elementLocated(By.css('.app__history-toggle')), 10000)
  await sleep(1000)
  await (await driver.findElement(By.css('.app__history-toggle'))).click()
  await driver.wait(until.elementLocated(By.css('.history-panel__import')), 5000)
  await sleep(500)
  await (await driver.findElement(By.css('.history-panel__import'))).click()
  driveDialog('Open File', ...typeLocation(file))
  await sleep(1000)
  // The page's longest stretch without a frame and without a timer tick, from
  // the moment the file is chosen until the panel has closed: while the file is
  // read, while it is checked, laid out and stored, and from the moment the new
  // session enters memory and is drawn.
  await driver.executeScript(`
    const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
    const sessions = pinia._s.get('sessions')
    const before = sessions.activeSessionId
    const probe = (window.__probe = {
      reading: { frame: 0, tick: 0 },
      road: { frame: 0, tick: 0 },
      drawing: { frame: 0, tick: 0 },
      stop: false,
    })
    // Reading ends once the bridge has decoded the host's answer, the first large JSON text the page parses.
    let read = false
    const parse = JSON.parse
    JSON.parse = (text, reviver) => {
      const value = parse(text, reviver)
      if (typeof text === 'string' && text.length > 1000000) read = true
      return value
    }
    const part = () => (!read ? probe.reading : sessions.activeSessionId === before ? probe.road : probe.drawing)
    let lastFrame = performance.now()
    const frame = () => {
      const now = performance.now()
      const p = part()
      p.frame = Math.max(p.frame, now - lastFrame)
      lastFrame = now
      if (!probe.stop) requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
    let lastTick = performance.now()
    probe.timer = setInterval(() => {
      const now = performance.now()
      const p = part()
      p.tick = Math.max(p.tick, now - lastTick)
      lastTick = now
    }, 5)`)
  const start = Date.now()
  execFileSync('xdotool', ['key', '--clearmodifiers', 'Return'])
  await importEnded(driver, 600000, 'the session file')
  const ms = Date.now() - start
  importMs = ms
  await sleep(500)
  const probe = await driver.executeScript(
    'const p = window.__probe; p.stop = true; clearInterval(p.timer); return { reading: p.reading, road: p.road, drawing: p.drawing }',
  )
  const stored = await app.invoke('sql:select', {
    db: 'sqlite:lumeq.db',
    query: "SELECT count(*) AS n FROM atoms WHERE session_id <> 'demo'",
    values: [],
  })
  console.log(
    JSON.stringify(
      {
        atoms: n,
        fileBytes: statSync(file).size,
        importMs: ms,
        longestGapMs: {
          whileReading: { frame: Math.round(probe.reading.frame), timer: Math.round(probe.reading.tick) },
          whileCheckingLayingOutStoring: { frame: Math.round(probe.road.frame), timer: Math.round(probe.road.tick) },
          whileEnteringMemoryAndDrawing: {
            frame: Math.round(probe.drawing.frame),
            timer: Math.round(probe.drawing.tick),
          },
        },
        stored: stored.ok ? stored.value[0].n : stored.error,
      },
      null,
      2,
    ),
  )
} finally {
  await app.stop()
  rmSync(dir, { recursive: true, force: true })
}
try {
  if (importMs !== undefined) {
    const tool = sqliteTool(join(home.config, 'com.lumeq.app'))
    console.log(JSON.stringify({ sqlite3: tool, importToSqlite3: importMs / tool.sqlite3Ms }, null, 2))
  }
} finally {
  await removeHome(home)
}
