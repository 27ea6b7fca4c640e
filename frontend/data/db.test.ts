import { describe, expect, it, vi } from 'vitest'
import { useTestDatabase } from '../testing/database'
import { makeAtom, makeSession } from '../testing/records'
import * as db from './db'
import { demoAtomIds } from './demo'
import type { Atom } from './types'

const sqlite = useTestDatabase()

const columns = (table: string) =>
  (sqlite().raw().prepare(`PRAGMA table_info(${table})`).all() as { name: string }[]).map((c) => c.name)

const statementsLike = (prefix: string) => sqlite().statements.filter((s) => s.query.startsWith(prefix))

async function withSession(overrides = {}) {
  const session = makeSession(overrides)
  await db.saveSession(session)
  return session
}

describe('schema', () => {
  it('creates the final layout on a new database', async () => {
    await db.getDb()
    expect(columns('sessions')).toEqual([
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
    ])
    expect(columns('atoms')).toEqual([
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
    ])
    expect(columns('skia_links')).toEqual(['id', 'from_id', 'to_id', 'session_id', 'note'])
  })

  it('migrates an old-layout database without losing rows', async () => {
    const raw = sqlite().raw()
    raw.exec(`
      CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, token_count INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE atoms (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, parent_id TEXT,
        session_id TEXT NOT NULL, timestamp INTEGER NOT NULL, noise INTEGER NOT NULL DEFAULT 0,
        FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE);
      CREATE TABLE skia_links (id TEXT PRIMARY KEY, from_id TEXT NOT NULL, to_id TEXT NOT NULL, session_id TEXT NOT NULL);
      INSERT INTO sessions VALUES ('s1', 'Old', 10, 20, 1, 55);
      INSERT INTO atoms VALUES ('a1', 'Root', 'Body', NULL, 's1', 5, 1);
      INSERT INTO atoms VALUES ('a2', 'Child', 'B2', 'a1', 's1', 6, 0);
      INSERT INTO skia_links VALUES ('l1', 'a1', 'a2', 's1');
    `)
    expect(await db.loadSessions()).toEqual([
      {
        id: 's1',
        title: 'Old',
        created_at: 10,
        updated_at: 20,
        pinned: true,
        token_count: 55,
        origin: 'internal',
        query: null,
        url: null,
        subtitle: null,
      },
    ])
    expect(await db.loadAtoms('s1')).toEqual([
      {
        id: 'a1',
        title: 'Root',
        body: 'Body',
        parent_id: null,
        session_id: 's1',
        timestamp: 5,
        noise: true,
        depth: 0,
        raw_content: '',
        children_parsed: false,
      },
      {
        id: 'a2',
        title: 'Child',
        body: 'B2',
        parent_id: 'a1',
        session_id: 's1',
        timestamp: 6,
        noise: false,
        depth: 0,
        raw_content: '',
        children_parsed: false,
      },
    ])
    expect(await db.loadSkiaLinks('s1')).toEqual([{ id: 'l1', from_id: 'a1', to_id: 'a2', session_id: 's1' }])
    expect(columns('sessions')).toContain('subtitle')
    expect(columns('atoms')).toContain('color')
    expect(columns('skia_links')).toContain('note')
  })

  it('removes the legacy tutorial atoms of any session and the tutorial session, keeping its links', async () => {
    const raw = sqlite().raw()
    const other = await withSession()
    await db.seedDemoSession()
    await db.saveAtoms([
      makeAtom({ id: 'demo-root', session_id: other.id }),
      makeAtom({ id: 'demo-noise', session_id: other.id }),
      makeAtom({ id: 'kept', session_id: other.id }),
    ])
    await db.saveSkiaLink({ id: 'tl', from_id: demoAtomIds.root, to_id: demoAtomIds.noise, session_id: 'demo' })
    db.resetDbHandle()
    await db.getDb()
    expect(raw.prepare("SELECT COUNT(*) AS n FROM sessions WHERE id = 'demo'").get()).toEqual({ n: 0 })
    expect((await db.loadAtoms(other.id)).map((a) => a.id)).toEqual(['kept'])
    expect(await db.loadAtoms('demo')).toEqual([])
    expect((await db.loadSkiaLinks('demo')).map((l) => l.id)).toEqual(['tl'])
  })

  it.each([
    ['the legacy tutorial atoms', "DELETE FROM atoms WHERE id IN ('demo-root'", true],
    ['the tutorial atoms', "DELETE FROM atoms WHERE session_id = 'demo'", false],
  ])(
    'a failed deletion of %s does not fail the start; the session row goes only after its atoms',
    async (_, prefix, sessionDeleted) => {
      await db.seedDemoSession()
      await db.saveSession({ ...(await db.loadSessions())[0]!, title: 'changed' })
      db.resetDbHandle()
      sqlite().failStatements(prefix, 'database is locked')
      const before = sqlite().statements.length
      await expect(db.seedDemoSession()).resolves.toBeUndefined()
      const ran = sqlite()
        .statements.slice(before)
        .map((s) => s.query)
      expect(ran.includes("DELETE FROM sessions WHERE id = 'demo'")).toBe(sessionDeleted)
      // A tutorial left in place is not overwritten by the seed.
      expect((await db.loadSessions())[0]!.title).toBe(sessionDeleted ? 'Lumeq — how it works' : 'changed')
      expect(await db.loadAtoms('demo')).toHaveLength(7)
    },
  )

  it('rejects the first call when a table cannot be created, and does not migrate again', async () => {
    sqlite().failStatements('CREATE TABLE IF NOT EXISTS atoms', 'database or disk is full')
    await expect(db.loadSessions()).rejects.toBe('database or disk is full')
    // The column additions and everything after the failed step did not run.
    expect(sqlite().statements.some((s) => s.query.includes('ADD COLUMN'))).toBe(false)
    const before = sqlite().statements.length
    await expect(db.loadSessions()).resolves.toEqual([])
    expect(sqlite().statements.length).toBe(before + 1)
  })

  it('opens again after a failed open', async () => {
    const load = sqlite().host.handlers.get('sql:load')!
    sqlite().host.on('sql:load', () => {
      throw 'unable to open database file'
    })
    await expect(db.loadSessions()).rejects.toBe('unable to open database file')
    sqlite().host.on('sql:load', load)
    await expect(db.loadSessions()).resolves.toEqual([])
  })
})

describe('sessions', () => {
  it('upserts in place, so an updated session keeps its atoms, and reads back pinned first then newest', async () => {
    const a = await withSession({ updated_at: 100, query: 'what is it?' })
    const b = await withSession({ updated_at: 300, origin: 'extension', url: 'https://example.org/' })
    const c = await withSession({ updated_at: 200, pinned: true })
    await db.saveAtoms([makeAtom({ session_id: a.id })])
    await db.saveSession({ ...a, title: 'Renamed', subtitle: 'Root', parserMode: 'semantic' })
    const loaded = await db.loadSessions()
    expect(loaded.map((s) => s.id)).toEqual([c.id, b.id, a.id])
    expect(loaded[2]).toEqual({ ...a, title: 'Renamed', subtitle: 'Root', url: null })
    expect(loaded[1]).toMatchObject({ origin: 'extension', url: 'https://example.org/', query: null })
    expect(await db.loadAtoms(a.id)).toHaveLength(1)
  })

  it.each([
    [1, true],
    [0, false],
    [2, false],
  ])('a stored pinned of %i reads as %s', async (stored, pinned) => {
    await db.getDb()
    sqlite()
      .raw()
      .prepare("INSERT INTO sessions (id, title, created_at, updated_at, pinned) VALUES ('p', 't', 1, 1, ?)")
      .run(stored)
    expect((await db.loadSessions())[0]!.pinned).toBe(pinned)
  })

  it('deleting a session removes its atoms but not its links', async () => {
    const s = await withSession()
    const keep = await withSession()
    const atoms = [makeAtom({ session_id: s.id }), makeAtom({ session_id: s.id })]
    await db.saveAtoms([...atoms, makeAtom({ session_id: keep.id })])
    await db.saveSkiaLink({ id: 'l', from_id: atoms[0]!.id, to_id: atoms[1]!.id, session_id: s.id })
    await db.deleteSession(s.id)
    expect(await db.loadAtoms(s.id)).toEqual([])
    expect(await db.loadAtoms(keep.id)).toHaveLength(1)
    expect(await db.loadSkiaLinks(s.id)).toHaveLength(1)
    await db.deleteSkiaLinks(s.id)
    expect(await db.loadSkiaLinks(s.id)).toEqual([])
  })
})

describe('atoms', () => {
  it('writes 41 atoms with two statements of 40 and 1 rows, numbering from $1 in each', async () => {
    const s = await withSession()
    const atoms = Array.from({ length: 41 }, (_, i) => makeAtom({ session_id: s.id, timestamp: 1000 - i }))
    await db.saveAtoms(atoms)
    const inserts = statementsLike('INSERT OR REPLACE INTO atoms')
    expect(inserts.map((s) => s.values.length)).toEqual([520, 13])
    expect(inserts[0]!.query).toContain('\nVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13), ($14,')
    expect(inserts[0]!.query).toContain('$520)')
    expect(inserts[1]!.query.endsWith('VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)')).toBe(true)
    expect((await db.loadAtoms(s.id)).map((a) => a.id)).toEqual(atoms.map((a) => a.id).reverse())
  })

  it('issues nothing for empty lists', async () => {
    await db.getDb()
    const before = sqlite().statements.length
    await db.saveAtoms([])
    await db.deleteAtoms([])
    expect(sqlite().statements.length).toBe(before)
  })

  it('keeps the later of two atoms with one id in the same batch', async () => {
    const s = await withSession()
    await db.saveAtoms([
      makeAtom({ id: 'dup', session_id: s.id, title: 'first' }),
      makeAtom({ id: 'dup', session_id: s.id, title: 'second' }),
    ])
    expect((await db.loadAtoms(s.id)).map((a) => a.title)).toEqual(['second'])
  })

  it('round-trips the stored fields and drops the memory-only ones', async () => {
    const s = await withSession()
    const atoms: Atom[] = [
      makeAtom({
        session_id: s.id,
        x: 0,
        y: -12.5,
        color: 'rgba(1, 2, 3, 0.5)',
        noise: true,
        children_parsed: true,
        depth: 3,
        raw_content: 'raw',
        parent_id: 'p',
        relevant: true,
        unstructured: true,
      }),
      makeAtom({ session_id: s.id }),
    ]
    await db.saveAtoms(atoms)
    const [withPosition, without] = await db.loadAtoms(s.id)
    const { relevant: _r, unstructured: _u, ...stored } = atoms[0]!
    expect(withPosition).toEqual(stored)
    expect(without).toEqual(atoms[1])
    expect(Object.keys(without!)).not.toContain('x')
    expect(Object.keys(without!)).not.toContain('color')
  })

  it('updates position, colour and the parsed flag of one atom', async () => {
    const s = await withSession()
    const atom = makeAtom({ session_id: s.id, color: '#aabbcc' })
    await db.saveAtoms([atom])
    await db.saveAtomPosition(atom.id, -40, 0)
    await db.markChildrenParsed(atom.id)
    await db.saveAtomColor(atom.id, '#112233')
    expect((await db.loadAtoms(s.id))[0]).toEqual({ ...atom, x: -40, y: 0, color: '#112233', children_parsed: true })
    await db.saveAtomColor(atom.id, null)
    expect((await db.loadAtoms(s.id))[0]!.color).toBeUndefined()
  })

  it('refuses an atom of a session that has no row, keeping the batches written before', async () => {
    const s = await withSession()
    const atoms = Array.from({ length: 40 }, () => makeAtom({ session_id: s.id }))
    await expect(db.saveAtoms([...atoms, makeAtom({ session_id: 'missing' })])).rejects.toMatch(/FOREIGN KEY/)
    expect(await db.loadAtoms(s.id)).toHaveLength(40)
  })

  it('deletes 1,001 ids with three statements of 500, 500 and 1', async () => {
    const s = await withSession()
    const atoms = Array.from({ length: 1002 }, () => makeAtom({ session_id: s.id }))
    await db.saveAtoms(atoms)
    await db.deleteAtoms(atoms.slice(1).map((a) => a.id))
    const deletes = statementsLike('DELETE FROM atoms WHERE id IN ($')
    expect(deletes.map((d) => d.values.length)).toEqual([500, 500, 1])
    expect(deletes[2]!.query).toBe('DELETE FROM atoms WHERE id IN ($1)')
    expect((await db.loadAtoms(s.id)).map((a) => a.id)).toEqual([atoms[0]!.id])
  })
})

describe('atoms read a page at a time', () => {
  const page = db.atomPageSize
  const ids = (list: readonly Atom[] | null) => list?.map((a) => a.id)

  it('reads every atom once in timestamp order, equal timestamps across page ends included', async () => {
    const s = await withSession()
    const other = await withSession()
    // Runs of equal timestamps, one of them over the end of the first page.
    const atoms = Array.from({ length: 2 * page + 5 }, (_, i) =>
      makeAtom({ session_id: s.id, timestamp: 5000 + Math.floor((i + 3) / 7) }),
    )
    await db.saveAtoms([...atoms].reverse().filter((_, i) => i % 2 === 0))
    await db.saveAtoms([...atoms].reverse().filter((_, i) => i % 2 === 1))
    await db.saveAtoms([makeAtom({ session_id: other.id })])
    const reads: number[] = []
    const read = await db.loadAtomsInPages(s.id, async () => {
      reads.push(reads.length)
      return true
    })
    expect(read?.length).toBe(atoms.length)
    expect(new Set(ids(read)).size).toBe(atoms.length)
    expect(read!.map((a) => a.timestamp)).toEqual(atoms.map((a) => a.timestamp))
    expect(ids(read)!.sort()).toEqual(ids(atoms)!.sort())
    expect(reads).toEqual([0, 1])
  })

  it('takes an atom written again between two pages once, in its place', async () => {
    const s = await withSession()
    const atoms = Array.from({ length: page + 10 }, (_, i) => makeAtom({ session_id: s.id, timestamp: 7000 + i }))
    await db.saveAtoms(atoms)
    const read = await db.loadAtomsInPages(s.id, async () => {
      // Written whole again, each row gets a new row number: the first page's
      // last row is then after where the reading stands, and read again.
      await db.saveAtoms([
        { ...atoms[page - 1]!, title: 'Written again' },
        { ...atoms[page + 2]!, title: 'Later too' },
      ])
      return true
    })
    expect(ids(read)).toEqual(ids(atoms))
    expect(read![page - 1]!.title).toBe('Written again')
    expect(read![page + 2]!.title).toBe('Later too')
  })

  it('stops when told to, answering null', async () => {
    const s = await withSession()
    await db.saveAtoms(Array.from({ length: page + 1 }, () => makeAtom({ session_id: s.id })))
    expect(await db.loadAtomsInPages(s.id, async () => false)).toBeNull()
    expect(ids(await db.loadAtomsInPages(s.id, async () => true))).toHaveLength(page + 1)
  })
})

describe('links', () => {
  it('stores notes, empty or absent notes as NULL, and deletes one link', async () => {
    await db.saveSkiaLink({ id: 'l1', from_id: 'a', to_id: 'b', session_id: 's', note: 'why' })
    await db.saveSkiaLink({ id: 'l2', from_id: 'b', to_id: 'c', session_id: 's', note: '' })
    await db.saveSkiaLink({ id: 'l3', from_id: 'c', to_id: 'a', session_id: 'other' })
    await db.updateSkiaLinkNote('l1', '')
    expect(sqlite().raw().prepare('SELECT id, note FROM skia_links ORDER BY id').all()).toEqual([
      { id: 'l1', note: null },
      { id: 'l2', note: null },
      { id: 'l3', note: null },
    ])
    await db.updateSkiaLinkNote('l2', 'see also')
    await db.deleteSkiaLink('l3')
    const links = await db.loadSkiaLinks('s')
    expect(links.find((l) => l.id === 'l1')).toEqual({ id: 'l1', from_id: 'a', to_id: 'b', session_id: 's' })
    expect(links.find((l) => l.id === 'l2')!.note).toBe('see also')
    expect(await db.loadSkiaLinks('other')).toEqual([])
  })
})

describe('an imported session', () => {
  const imported = () => {
    const session = makeSession({ id: 'imp', title: 'Imported' })
    const atoms = Array.from({ length: 41 }, (_, i) => makeAtom({ id: `i${i}`, session_id: 'imp' }))
    const links = [
      { id: 'in', from_id: 'i0', to_id: 'i1', session_id: 'imp' },
      { id: 'out', from_id: 'i0', to_id: 'elsewhere', session_id: 'imp' },
    ]
    return [session, atoms, links] as const
  }
  const count = (table: string) => {
    const key = table === 'sessions' ? 'id' : 'session_id'
    const query = `SELECT count(*) AS n FROM ${table} WHERE ${key} = 'imp'`
    return (sqlite().raw().prepare(query).get() as { n: number }).n
  }

  it('is stored whole in one transaction, its links to other atoms removed again', async () => {
    await db.storeImportedSession(...imported())
    expect([count('sessions'), count('atoms')]).toEqual([1, 41])
    expect((await db.loadSkiaLinks('imp')).map((l) => l.id)).toEqual(['in'])
    expect(
      sqlite()
        .statements.map((s) => s.query.split(/\s/)[0])
        .filter((w) => /^(BEGIN|COMMIT)$/.test(w)),
    ).toEqual(['BEGIN', 'COMMIT'])
  })

  it('leaves nothing behind when a late write fails, and the writes started meanwhile stay', async () => {
    await withSession({ id: 'home' })
    await db.saveAtoms([makeAtom({ id: 'h', session_id: 'home', x: 1, y: 1 })])
    sqlite().failStatements('INSERT OR REPLACE INTO skia_links', 'disk I/O error')
    const storing = db.storeImportedSession(...imported())
    // Started while the import's transaction is open: it must not be rolled back with it.
    const moving = db.saveAtomPosition('h', 9, 8)
    await expect(storing).rejects.toBe('disk I/O error')
    await moving
    expect([count('sessions'), count('atoms'), count('skia_links')]).toEqual([0, 0, 0])
    expect((await db.loadAtoms('home')).map((a) => [a.x, a.y])).toEqual([[9, 8]])
    // The connection is usable again, outside any transaction.
    await db.storeImportedSession(makeSession({ id: 'imp' }), [], [])
    expect(count('sessions')).toBe(1)
  })
})

describe('tutorial seed', () => {
  // A restart: a new page opens the database again and seeds before anything else.
  async function restart() {
    db.resetDbHandle()
    await db.seedDemoSession()
  }

  it('writes the pinned tutorial with seven atoms of one timestamp', async () => {
    const before = Date.now()
    await db.seedDemoSession()
    const [session] = await db.loadSessions()
    expect(session).toMatchObject({
      id: 'demo',
      title: 'Lumeq — how it works',
      pinned: true,
      token_count: 0,
      origin: 'internal',
      query: null,
      url: null,
      subtitle: null,
    })
    expect(session!.created_at).toBe(session!.updated_at)
    expect(session!.created_at).toBeGreaterThanOrEqual(before)
    const atoms = await db.loadAtoms('demo')
    expect(new Set(atoms.map((a) => a.timestamp))).toEqual(new Set([session!.created_at]))
    const byId = Object.fromEntries(atoms.map((a) => [a.id, a]))
    const expected: [string, string, string | null, number, number, number][] = [
      [demoAtomIds.root, 'Lumeq', null, 0, 580, 120],
      [demoAtomIds.navigate, 'Navigate', demoAtomIds.root, 1, 50, 0],
      [demoAtomIds.expand, 'Expand', demoAtomIds.root, 1, 50, 300],
      [demoAtomIds.head, 'Head mode', demoAtomIds.root, 1, 440, -80],
      [demoAtomIds.connect, 'Connect', demoAtomIds.root, 1, 540, 380],
      [demoAtomIds.sessions, 'Sessions', demoAtomIds.root, 1, 980, 300],
      [demoAtomIds.noise, 'Noise', demoAtomIds.root, 1, 940, 0],
    ]
    expect(atoms).toHaveLength(7)
    for (const [id, title, parent_id, depth, x, y] of expected) {
      expect(byId[id]).toMatchObject({
        title,
        parent_id,
        depth,
        x,
        y,
        noise: false,
        children_parsed: true,
        raw_content: '',
      })
      expect(byId[id]!.color).toBeUndefined()
    }
    // Written out here rather than imported, so that an edit of a text shows.
    const bodies: Record<keyof typeof demoAtomIds, string> = {
      root: 'This is an atom. Click to open it, click again to collapse it. Everything else shadows — not deleted, just suppressed. Drag the canvas to explore.',
      navigate:
        'Drag any empty area to pan. Scroll to zoom toward the cursor. Double-click the canvas to fit all atoms in view. Shift-drag an atom to move it with all its descendants.',
      head: 'Click ◆ on any atom to enter head mode. Only that atom and its descendants stay visible — everything else hides. A breadcrumb appears above. Click ↩ to return to the full view.',
      noise:
        'This atom existed. It was: "I hope this guide was helpful! Let me know if you have questions :)". The noise filter removed it automatically. You can disable filtering in the session header.',
      expand:
        'Click + on any atom to deep-parse it. In syntactic mode: HTML structure is extracted without AI. In semantic mode: Haiku decomposes the content into child atoms. The method depends on the session parser mode.',
      connect:
        'Click SKIA in the header to enter link mode. Drag from one atom to another to create a cross-connection — a bond outside the parent-child tree. Useful for linking related concepts across branches.',
      sessions:
        'Click ≡ to open the session panel. Sessions are persistent — your canvas survives restarts. Pin sessions to keep them on top. Export any session as a .lumeq.json file to back it up or share it.',
    }
    for (const [key, body] of Object.entries(bodies)) {
      expect(byId[demoAtomIds[key as keyof typeof demoAtomIds]]!.body).toBe(body)
    }
    const inserts = statementsLike('INSERT OR IGNORE INTO atoms').map((s) => s.values[1])
    expect(inserts).toEqual(['Lumeq', 'Navigate', 'Head mode', 'Noise', 'Expand', 'Connect', 'Sessions'])
  })

  it('is rebuilt in its initial state at every start, and its links survive', async () => {
    await db.seedDemoSession()
    const [initial] = await db.loadSessions()
    const initialAtoms = await db.loadAtoms('demo')
    await db.saveSession({ ...initial!, title: 'Mine now', pinned: false })
    await db.saveAtomPosition(demoAtomIds.root, 1, 2)
    await db.saveAtoms([
      { ...initialAtoms[0]!, body: 'edited', color: '#ff0000' },
      makeAtom({ id: 'extra', session_id: 'demo' }),
    ])
    await db.saveSkiaLink({
      id: 'tl',
      from_id: demoAtomIds.head,
      to_id: demoAtomIds.noise,
      session_id: 'demo',
      note: 'n',
    })

    await restart()
    const [session] = await db.loadSessions()
    expect(session).toMatchObject({ id: 'demo', title: 'Lumeq — how it works', pinned: true })
    const atoms = await db.loadAtoms('demo')
    const strip = (list: Atom[]) =>
      list.map(({ timestamp: _t, ...rest }) => rest).sort((a, b) => a.id.localeCompare(b.id))
    expect(strip(atoms)).toEqual(strip(initialAtoms))
    expect(await db.loadSkiaLinks('demo')).toEqual([
      { id: 'tl', from_id: demoAtomIds.head, to_id: demoAtomIds.noise, session_id: 'demo', note: 'n' },
    ])
  })

  it('rejects at the first failing insert, keeping the rows written before it, and frees the database', async () => {
    await db.getDb()
    // The fourth atom insert ("Noise") fails.
    sqlite().failNthStatement(4, 'database or disk is full', 'INSERT OR IGNORE INTO atoms')
    await expect(db.seedDemoSession()).rejects.toBe('database or disk is full')
    const raw = sqlite().raw()
    const titles = raw.prepare("SELECT title FROM atoms WHERE session_id = 'demo' ORDER BY title").all()
    expect(titles.map((r) => (r as { title: string }).title)).toEqual(['Head mode', 'Lumeq', 'Navigate'])
    // Nothing stays open: another connection reads the same rows, and later writes are not held back.
    expect(raw.prepare("SELECT COUNT(*) AS n FROM atoms WHERE session_id = 'demo'").get()).toEqual({ n: 3 })
    await db.saveAtoms([makeAtom({ id: 'later', session_id: 'demo' })])
    expect(raw.prepare("SELECT COUNT(*) AS n FROM atoms WHERE id = 'later'").get()).toEqual({ n: 1 })
  })

  it('leaves rows that the schema steps could not delete as they are', async () => {
    await db.seedDemoSession()
    const raw = sqlite().raw()
    raw.exec(`UPDATE sessions SET title = 'kept' WHERE id = 'demo'`)
    await db.seedDemoSession()
    expect((await db.loadSessions())[0]!.title).toBe('kept')
    expect(await db.loadAtoms('demo')).toHaveLength(7)
  })
})

describe('writes the database refuses', () => {
  const full = 'database or disk is full'
  /** The real engine's own refusal: no page may be added to the file. */
  function fillDisk(): void {
    const raw = sqlite().raw()
    raw.pragma(`max_page_count = ${raw.pragma('page_count', { simple: true }) as number}`)
  }
  const freeDisk = () => sqlite().raw().pragma('max_page_count = 1073741823')
  // Rows too long for the pages there are: each needs pages of its own.
  const long = 'x'.repeat(6000)
  const storedIds = (table: string) =>
    (sqlite().raw().prepare(`SELECT id FROM ${table} ORDER BY id`).all() as { id: string }[]).map((r) => r.id)

  it('keeps a session made on a full disk with its atoms and writes them, row first, once space returns', async () => {
    await db.getDb()
    fillDisk()
    const s = makeSession({ id: 'made-while-full', title: long })
    const a = makeAtom({ id: 'a', session_id: s.id, body: long })
    const b = makeAtom({ id: 'b', session_id: s.id, body: long })
    await expect(db.saveSession(s)).rejects.toMatch(full)
    await expect(db.writeAtomsChange({ saved: [a, b] })).rejects.toMatch(full)
    await expect(db.saveAtomPosition('a', 7, -3)).rejects.toMatch(full)
    expect(db.databaseStatus()).toEqual({ openFailure: null, writeFailure: expect.stringContaining(full), waiting: 3 })
    expect(storedIds('sessions')).toEqual([])
    // Still full: a read gives what is stored, and everything keeps waiting.
    expect(await db.loadAtoms(s.id)).toEqual([])
    expect(db.databaseStatus().waiting).toBe(3)

    freeDisk()
    const before = sqlite().statements.length
    // The next write, of an atom of that session, first writes what waits, in its order.
    await db.saveAtomColor('b', '#123456')
    const ran = sqlite()
      .statements.slice(before)
      .map((st) => st.query.split(/\s/).slice(0, 3).join(' '))
    expect(ran).toEqual(['INSERT INTO sessions', 'INSERT OR REPLACE', 'UPDATE atoms SET', 'UPDATE atoms SET'])
    expect(db.databaseStatus()).toEqual({ openFailure: null, writeFailure: null, waiting: 0 })
    expect((await db.loadAtoms(s.id)).map((atom) => [atom.id, atom.x, atom.y, atom.color])).toEqual([
      ['a', 7, -3, undefined],
      ['b', undefined, undefined, '#123456'],
    ])
    // Written once: the next writes run alone.
    const after = sqlite().statements.length
    await db.saveAtomPosition('b', 1, 1)
    expect(sqlite().statements.length).toBe(after + 1)
  })

  it('writes what waits before a read once the database takes writes again', async () => {
    await db.getDb()
    sqlite().raw().pragma('query_only = ON')
    const s = makeSession({ id: 'read-after' })
    await expect(db.saveSession(s)).rejects.toMatch('readonly')
    await expect(db.saveAtoms([makeAtom({ id: 'r1', session_id: s.id })])).rejects.toMatch('readonly')
    sqlite().raw().pragma('query_only = OFF')
    expect((await db.loadAtoms(s.id)).map((a) => a.id)).toEqual(['r1'])
    expect(db.databaseStatus().waiting).toBe(0)
  })

  it('writes what waits on its own once the database takes writes again, and the status follows', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      await db.getDb()
      const seen: (string | null)[] = []
      const stop = db.watchDatabaseStatus((status) => seen.push(status.writeFailure))
      sqlite().raw().pragma('query_only = ON')
      await expect(db.saveSession(makeSession({ id: 'kept' }))).rejects.toMatch('readonly database')
      // Still refused at the first retry: it keeps waiting.
      await vi.advanceTimersByTimeAsync(db.retryDelay)
      expect(db.databaseStatus().waiting).toBe(1)
      sqlite().raw().pragma('query_only = OFF')
      await vi.advanceTimersByTimeAsync(db.retryDelay)
      expect(storedIds('sessions')).toEqual(['kept'])
      expect(db.databaseStatus().waiting).toBe(0)
      expect(seen[0]).toMatch('attempt to write a readonly database')
      expect(seen.at(-1)).toBeNull()
      stop()
    } finally {
      vi.useRealTimers()
    }
  })

  it('drops a waiting write that is refused for itself and writes the others', async () => {
    await db.getDb()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    sqlite().raw().pragma('query_only = ON')
    // An atom whose session never had a row: refused for itself once the file takes writes.
    await expect(db.saveAtoms([makeAtom({ id: 'orphan', session_id: 'none' })])).rejects.toMatch('readonly')
    await expect(db.saveSession(makeSession({ id: 'fine' }))).rejects.toMatch('readonly')
    sqlite().raw().pragma('query_only = OFF')
    const own = db.saveAtoms([makeAtom({ id: 'own-orphan', session_id: 'none' })])
    await expect(own).rejects.toMatch(/FOREIGN KEY/)
    expect(storedIds('sessions')).toEqual(['fine'])
    expect(storedIds('atoms')).toEqual([])
    expect(error.mock.calls.map((call) => call[0])).toEqual(['[lumeq:db] waiting write'])
    expect(db.databaseStatus().waiting).toBe(0)
  })

  it('tells that the database could not be opened, and forgets it once it opens', async () => {
    const load = sqlite().host.handlers.get('sql:load')!
    sqlite().host.on('sql:load', () => {
      throw 'cannot open the database /home/p/lumeq.db: file is not a database'
    })
    await expect(db.saveSession(makeSession({ id: 'later' }))).rejects.toMatch('file is not a database')
    expect(db.databaseStatus()).toEqual({
      openFailure: 'cannot open the database /home/p/lumeq.db: file is not a database',
      writeFailure: 'cannot open the database /home/p/lumeq.db: file is not a database',
      waiting: 1,
    })
    sqlite().host.on('sql:load', load)
    await db.loadSessions()
    expect(db.databaseStatus().openFailure).toBeNull()
    await db.deleteSkiaLinks('x')
    expect(storedIds('sessions')).toEqual(['later'])
  })

  it('does not keep a failed import, which is told as failed and is not in memory', async () => {
    await db.getDb()
    sqlite().raw().pragma('query_only = ON')
    await expect(db.storeImportedSession(makeSession({ id: 'imp' }), [], [])).rejects.toMatch('readonly')
    expect(db.databaseStatus().waiting).toBe(0)
    sqlite().raw().pragma('query_only = OFF')
    await db.deleteSkiaLinks('x')
    expect(storedIds('sessions')).toEqual([])
  })
})
