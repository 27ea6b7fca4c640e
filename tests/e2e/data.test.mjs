// The front end's database layer against the program's own SQL service: the
// layer is bundled from its sources and run here, its bridge calls forwarded
// into the running page, and the file the service writes is read back directly.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { pathToFileURL } from 'node:url'
import Database from 'better-sqlite3'
import { build } from 'vite'
import { launchApp, makeHome, removeHome } from './harness.mjs'

let db
let bundleDir
before(async () => {
  bundleDir = mkdtempSync(join(tmpdir(), 'lumeq-e2e-db-'))
  await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      outDir: bundleDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: resolve('frontend/data/db.ts'), formats: ['es'], fileName: () => 'db.mjs' },
    },
  })
  db = await import(pathToFileURL(join(bundleDir, 'db.mjs')).href)
})
after(() => rmSync(bundleDir, { recursive: true, force: true }))

/** Points the layer at a running program: a fresh handle, calls through its page. */
function attach(app) {
  globalThis.window = {
    __LUMEQ__: {
      async invoke(command, args) {
        const r = await app.invoke(command, args)
        if (!r.ok) throw r.error
        return r.value
      },
    },
  }
  db.resetDbHandle()
}

const databaseFile = (home) => join(home.config, 'com.lumeq.app', 'lumeq.db')

function readFile(home, query) {
  const file = new Database(databaseFile(home), { readonly: true })
  try {
    return file.prepare(query).all()
  } finally {
    file.close()
  }
}

const columns = (home, table) => readFile(home, `PRAGMA table_info(${table})`).map((c) => c.name)

async function withApp(home, body) {
  const app = await launchApp({ home })
  try {
    attach(app)
    await body(app)
  } finally {
    await app.stop()
  }
}

test('the schema and the tutorial seed go through the host, and the rows read back match', async () => {
  const home = makeHome()
  try {
    await withApp(home, async () => {
      await db.seedDemoSession()
      const sessions = await db.loadSessions()
      assert.equal(sessions.length, 1)
      assert.equal(sessions[0].id, 'demo')
      assert.equal(sessions[0].title, 'Lumeq — how it works')
      assert.equal(sessions[0].pinned, true)
      const atoms = await db.loadAtoms('demo')
      assert.equal(atoms.length, 7)
      assert.equal(new Set(atoms.map((a) => a.timestamp)).size, 1)
      const root = atoms.find((a) => a.id === '00000001-0000-4000-8000-000000000001')
      assert.deepEqual([root.title, root.parent_id, root.depth, root.x, root.y], ['Lumeq', null, 0, 580, 120])
      const head = atoms.find((a) => a.title === 'Head mode')
      assert.deepEqual([head.x, head.y, head.children_parsed, head.noise], [440, -80, true, false])
      assert.match(head.body, /^Click ◆ on any atom to enter head mode\./)
    })
    assert.deepEqual(columns(home, 'sessions').slice(-4), ['origin', 'query', 'url', 'subtitle'])
    assert.equal(columns(home, 'atoms').at(-1), 'color')
    assert.deepEqual(columns(home, 'skia_links'), ['id', 'from_id', 'to_id', 'session_id', 'note'])
    const rows = readFile(
      home,
      "SELECT title, x, y, raw_content, children_parsed FROM atoms WHERE session_id = 'demo' ORDER BY title",
    )
    assert.deepEqual(
      rows.map((r) => r.title),
      ['Connect', 'Expand', 'Head mode', 'Lumeq', 'Navigate', 'Noise', 'Sessions'],
    )
    assert.ok(rows.every((r) => r.raw_content === '' && r.children_parsed === 1))
    assert.deepEqual(
      readFile(home, 'PRAGMA foreign_key_list(atoms)').map((f) => [f.table, f.on_delete]),
      [['sessions', 'CASCADE']],
    )
  } finally {
    await removeHome(home)
  }
})

test('batches, booleans, foreign keys and the restart rebuild of the tutorial through the host', async () => {
  const home = makeHome()
  try {
    const session = {
      id: 's1',
      title: 'Batch',
      created_at: 1,
      updated_at: 2,
      pinned: false,
      token_count: 0,
      origin: 'internal',
    }
    const atoms = Array.from({ length: 41 }, (_, i) => ({
      id: `a${i}`,
      title: `t${i}`,
      body: '',
      parent_id: null,
      session_id: 's1',
      timestamp: i,
      noise: i === 0,
      depth: 0,
      raw_content: '',
      children_parsed: false,
      x: i === 1 ? 0 : undefined,
    }))
    await withApp(home, async () => {
      await db.seedDemoSession()
      await db.saveSession(session)
      await db.saveAtoms(atoms)
      const loaded = await db.loadAtoms('s1')
      assert.equal(loaded.length, 41)
      assert.equal(loaded[0].noise, true)
      assert.equal(loaded[1].x, 0)
      assert.equal('x' in loaded[2], false)
      await assert.rejects(db.saveAtoms([{ ...atoms[0], id: 'orphan', session_id: 'missing' }]), /FOREIGN KEY/)
      await db.deleteAtoms([...atoms.slice(1).map((a) => a.id), ...Array.from({ length: 960 }, (_, i) => `none${i}`)])
      assert.deepEqual(
        (await db.loadAtoms('s1')).map((a) => a.id),
        ['a0'],
      )
      // The person edits the tutorial and links two of its atoms.
      await db.saveAtomPosition('00000001-0000-4000-8000-000000000001', 5, 5)
      await db.saveSession({ ...(await db.loadSessions())[0], title: 'Mine', pinned: false })
      await db.saveSkiaLink({
        id: 'l1',
        from_id: '00000001-0000-4000-8000-000000000002',
        to_id: '00000001-0000-4000-8000-000000000003',
        session_id: 'demo',
      })
      await db.updateSkiaLinkNote('l1', '')
    })
    await withApp(home, async () => {
      await db.seedDemoSession()
      const [first, second] = await db.loadSessions()
      assert.deepEqual([first.id, first.title, first.pinned, second.id], ['demo', 'Lumeq — how it works', true, 's1'])
      const root = (await db.loadAtoms('demo')).find((a) => a.title === 'Lumeq')
      assert.deepEqual([root.x, root.y], [580, 120])
      assert.deepEqual(await db.loadSkiaLinks('demo'), [
        {
          id: 'l1',
          from_id: '00000001-0000-4000-8000-000000000002',
          to_id: '00000001-0000-4000-8000-000000000003',
          session_id: 'demo',
        },
      ])
    })
  } finally {
    await removeHome(home)
  }
})

test('a database of an older layout is migrated by the host without loss', async () => {
  const home = makeHome()
  try {
    mkdirSync(join(home.config, 'com.lumeq.app'), { recursive: true })
    const old = new Database(databaseFile(home))
    old.exec(`
      CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, token_count INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE atoms (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, parent_id TEXT,
        session_id TEXT NOT NULL, timestamp INTEGER NOT NULL, noise INTEGER NOT NULL DEFAULT 0,
        FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);
      INSERT INTO sessions VALUES ('old', 'Old one', 10, 20, 0, 7);
      INSERT INTO atoms VALUES ('x1', 'Kept', 'body', NULL, 'old', 3, 0);
      INSERT INTO atoms VALUES ('demo-root', 'Legacy tutorial', '', NULL, 'old', 4, 0);
    `)
    old.close()
    await withApp(home, async () => {
      await db.seedDemoSession()
      const old = (await db.loadSessions()).find((s) => s.id === 'old')
      assert.deepEqual([old.title, old.token_count, old.origin, old.subtitle], ['Old one', 7, 'internal', null])
      const atoms = await db.loadAtoms('old')
      assert.deepEqual(
        atoms.map((a) => [a.id, a.depth, a.raw_content, a.children_parsed]),
        [['x1', 0, '', false]],
      )
    })
  } finally {
    await removeHome(home)
  }
})
