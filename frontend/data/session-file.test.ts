import { describe, expect, it } from 'vitest'
import { useTestDatabase } from '../testing/database'
import { installFakeFiles } from '../testing/files'
import { makeAtom, makeSession } from '../testing/records'
import {
  exportSession,
  importSession,
  readSessionFile,
  sessionFileMessages as messages,
  sessionFileText,
} from './session-file'
import type { Atom, Session, SkiaLink } from './types'

const database = useTestDatabase()
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

const fileWith = (fields: Record<string, unknown>) =>
  JSON.stringify({ version: 1, session: { id: 'old-s', title: 'T' }, atoms: [], ...fields })

describe('exportSession', () => {
  it.each([
    ['Café Notes 2024!', 'caf__notes_2024_.lumeq.json'],
    ['', '.lumeq.json'],
  ])('the title %j is offered as %j, with the one session filter', async (title, name) => {
    const files = installFakeFiles(database().host)
    files.savePaths.push('/out/chosen.json')
    await exportSession(makeSession({ title }), [], [])
    expect(files.dialogs).toEqual([
      { kind: 'save', options: { defaultPath: name, filters: [{ name: 'Lumeq Session', extensions: ['json'] }] } },
    ])
    expect(JSON.parse(files.files.get('/out/chosen.json')!).session.title).toBe(title)
  })

  it('writes the keys in order with two spaces, leaving out what a record lacks', () => {
    const session: Session = {
      ...makeSession({ id: 's', title: 'S', query: null, subtitle: 'sub', parserMode: 'semantic' }),
      created_at: 1,
      updated_at: 2,
    }
    const atoms: Atom[] = [
      makeAtom({ id: 'a', session_id: 's', timestamp: 5, x: 0, y: -3, color: '#ff0000' }),
      { ...makeAtom({ id: 'b', session_id: 's', parent_id: 'a', timestamp: 6 }), x: null, relevant: true },
    ]
    const links: SkiaLink[] = [
      { id: 'l1', from_id: 'a', to_id: 'b', session_id: 's', note: 'why' },
      { id: 'l2', from_id: 'b', to_id: 'a', session_id: 's' },
    ]
    const text = sessionFileText(session, atoms, links)
    expect(text).toBe(
      JSON.stringify(
        {
          version: 1,
          session: {
            id: 's',
            title: 'S',
            created_at: 1,
            updated_at: 2,
            pinned: false,
            token_count: 0,
            origin: 'internal',
            query: null,
            subtitle: 'sub',
            parserMode: 'semantic',
          },
          atoms: [{ ...atomFields(atoms[0]!), x: 0, y: -3, color: '#ff0000' }, { ...atomFields(atoms[1]!) }],
          skiaLinks: [
            { id: 'l1', from_id: 'a', to_id: 'b', session_id: 's', note: 'why' },
            { id: 'l2', from_id: 'b', to_id: 'a', session_id: 's' },
          ],
        },
        null,
        2,
      ),
    )
    expect(Object.keys(JSON.parse(text))).toEqual(['version', 'session', 'atoms', 'skiaLinks'])
    expect(text.split('\n')[1]).toBe('  "version": 1,')
  })

  it('writes nothing when the dialog is cancelled, and passes on a failing write', async () => {
    const files = installFakeFiles(database().host)
    await exportSession(makeSession(), [], [])
    expect(files.files.size).toBe(0)
    files.savePaths.push('/locked.json')
    files.failing.set('/locked.json', 'cannot create file: Permission denied')
    await expect(exportSession(makeSession(), [], [])).rejects.toBe('cannot create file: Permission denied')
  })
})

function atomFields(a: Atom) {
  return {
    id: a.id,
    title: a.title,
    body: a.body,
    parent_id: a.parent_id,
    session_id: a.session_id,
    timestamp: a.timestamp,
    noise: a.noise,
    depth: a.depth,
    raw_content: a.raw_content,
    children_parsed: a.children_parsed,
  }
}

describe('readSessionFile', () => {
  const atom = { id: 'a', title: 't', body: 'b', session_id: 's', timestamp: 1 }
  it.each([
    ['not JSON at all', '{"version": 1,', messages.notJson],
    ['an empty file', '', messages.notJson],
    ['the text version "1"', fileWith({ version: '1' }), messages.notExport],
    ['version 2, before a malformed session', fileWith({ version: 2, session: { id: 5 } }), messages.notExport],
    ['a top-level list', '[]', messages.notExport],
    ['a top-level null', 'null', messages.notExport],
    ['no session', JSON.stringify({ version: 1, atoms: [] }), messages.notExport],
    ...[null, false, 0, ''].map((s) => [`session ${JSON.stringify(s)}`, fileWith({ session: s }), messages.notExport]),
    ['atoms that are no list', fileWith({ atoms: { a: atom } }), messages.notExport],
    [
      'a numeric session id, before bad atoms',
      fileWith({ session: { id: 1, title: 'T' }, atoms: [5] }),
      messages.session,
    ],
    ['a session without title', fileWith({ session: { id: 'x' } }), messages.session],
    ['a session that is a number', fileWith({ session: 7 }), messages.session],
    ['an atom that is a list, before bad links', fileWith({ atoms: [[atom]], skiaLinks: 5 }), messages.atoms],
    ['an atom that is null', fileWith({ atoms: [atom, null] }), messages.atoms],
    ['an atom without body', fileWith({ atoms: [{ ...atom, body: undefined }] }), messages.atoms],
    ['a numeric atom title', fileWith({ atoms: [{ ...atom, title: 3 }] }), messages.atoms],
    ['a numeric parent_id', fileWith({ atoms: [{ ...atom, parent_id: 4 }] }), messages.atoms],
    ['an atom without timestamp', fileWith({ atoms: [atom, { ...atom, timestamp: undefined }] }), messages.atoms],
    ['a timestamp that is text', fileWith({ atoms: [{ ...atom, timestamp: '1' }] }), messages.atoms],
    ['links that are an object', fileWith({ skiaLinks: {} }), messages.links],
    ['links that are null', fileWith({ skiaLinks: null }), messages.links],
  ])('refuses %s', async (_, text, message) => {
    await expect(readSessionFile(text)).rejects.toThrow(new Error(message))
  })

  it('gives the session, its atoms and its links new ids and keeps every other field', async () => {
    const file = {
      version: 1,
      session: {
        id: 'S',
        title: 'Trip',
        created_at: 1,
        updated_at: 2,
        pinned: true,
        token_count: 40,
        origin: 'extension',
        query: 'q',
        url: 'https://e.example/',
        subtitle: null,
        parserMode: 'syntactic',
        extra: { kept: true },
      },
      atoms: [
        { id: 'R', title: 'root', body: '', parent_id: null, session_id: 'S', timestamp: 1 },
        { id: 'C', title: 'child', body: '', parent_id: 'R', session_id: 'S', timestamp: 2, x: 4, custom: 'x' },
        { id: 'F', title: 'foreign parent', body: '', parent_id: 'elsewhere', session_id: 'other', timestamp: 3 },
        { id: 'E', title: 'empty parent', body: '', parent_id: '', session_id: 'S', timestamp: 4 },
        { id: 'N', title: 'no parent field', body: '', session_id: 'S', timestamp: 5 },
        { id: 'R', title: 'root again', body: '', parent_id: null, session_id: 'S', timestamp: 6 },
      ],
      skiaLinks: [
        { id: 'L1', from_id: 'C', to_id: 'F', session_id: 'S', note: 'dropped', color: 'red' },
        { id: 'L2', from_id: 'C', to_id: 'gone', session_id: 'S' },
        { id: 'L3', from_id: 'C', to_id: 'C', session_id: 'S' },
      ],
    }
    const { session, atoms, skiaLinks } = await readSessionFile(JSON.stringify(file), 1234)
    expect(session.id).toMatch(uuid)
    expect(session).toEqual({
      ...file.session,
      id: session.id,
      created_at: 1234,
      updated_at: 1234,
      pinned: false,
    })
    // A repeated id keeps only its last atom, as the database keeps only the last row; the child follows it.
    expect(atoms.map((a) => a.title)).toEqual([
      'child',
      'foreign parent',
      'empty parent',
      'no parent field',
      'root again',
    ])
    const [c, f, e, n, r2] = atoms
    for (const a of atoms) expect(a.id).toMatch(uuid)
    expect(new Set(atoms.map((a) => a.session_id))).toEqual(new Set([session.id]))
    expect(c!.parent_id).toBe(r2!.id)
    expect([f!.parent_id, e!.parent_id, n!.parent_id, r2!.parent_id]).toEqual([null, null, null, null])
    expect(r2).toMatchObject({ title: 'root again', timestamp: 6 })
    expect(c).toMatchObject({ title: 'child', x: 4, custom: 'x', timestamp: 2 })
    expect(new Set(atoms.map((a) => a.id)).size).toBe(5)

    expect(skiaLinks).toEqual([
      { id: skiaLinks[0]!.id, from_id: c!.id, to_id: f!.id, session_id: session.id },
      { id: skiaLinks[1]!.id, from_id: c!.id, to_id: 'gone', session_id: session.id },
      { id: skiaLinks[2]!.id, from_id: c!.id, to_id: c!.id, session_id: session.id },
    ])
    for (const l of skiaLinks) expect(l.id).toMatch(uuid)
  })

  it('imports a file without links with none, and the same file twice as two disjoint sessions', async () => {
    const text = fileWith({
      atoms: [{ id: 'a', title: 't', body: '', parent_id: null, session_id: 'old-s', timestamp: 1 }],
    })
    const first = await readSessionFile(text)
    const second = await readSessionFile(text)
    expect(first.skiaLinks).toEqual([])
    const ids = (r: typeof first) => [r.session.id, ...r.atoms.map((a) => a.id)]
    expect(ids(first).filter((id) => ids(second).includes(id))).toEqual([])
  })

  it('reads a file that starts with a byte-order mark, with LF or CRLF line ends, as the same file without', async () => {
    const text = JSON.stringify(
      {
        version: 1,
        session: { id: 'S', title: 'Notes\r\nfrom Windows', token_count: 3, origin: 'chat', extra: [1, 'two'] },
        atoms: [
          {
            id: 'A',
            title: '\uFEFFmark kept inside',
            body: 'line one\r\nline two',
            parent_id: null,
            session_id: 'S',
            timestamp: 1,
            x: -4,
          },
          { id: 'B', title: 'child', body: '', parent_id: 'A', session_id: 'S', timestamp: 2 },
        ],
        skiaLinks: [{ id: 'L', from_id: 'B', to_id: 'A', session_id: 'S', color: 'red' }],
      },
      null,
      2,
    )
    // The new ids differ from one import to the next; everything else must not.
    const comparable = async (t: string) => {
      const { session, atoms, skiaLinks } = await readSessionFile(t, 99)
      const ids = new Map([[session.id, 'S'], ...atoms.map((a, i) => [a.id, `atom ${i}`] as [string, string])])
      const named = (v: unknown) => (typeof v === 'string' ? (ids.get(v) ?? v) : v)
      const rename = (r: object) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, named(v)]))
      return {
        session: rename(session),
        atoms: atoms.map(rename),
        links: skiaLinks.map((l) => rename({ ...l, id: 'L' })),
      }
    }
    const plain = await comparable(text)
    expect(plain.atoms.map((a) => a.title)).toEqual(['\uFEFFmark kept inside', 'child'])
    expect(plain.atoms[1]!.parent_id).toBe('atom 0')
    for (const marked of ['\uFEFF' + text, '\uFEFF' + text.replace(/\n/g, '\r\n')]) {
      expect(await comparable(marked)).toEqual(plain)
    }
    // One mark is taken as absent, not more, and nowhere else.
    for (const refused of ['\uFEFF\uFEFF' + text, ' \uFEFF' + text, text + '\uFEFF', '\uFEFF']) {
      await expect(readSessionFile(refused)).rejects.toThrow(new Error(messages.notJson))
    }
  })

  it('leaves out links of every wrong type, which could not be stored', async () => {
    const wrong = [null, 5, 'x', [], { from_id: 3, to_id: { a: 1 } }, { from_id: 'a' }]
    const text = fileWith({ skiaLinks: [...wrong, { from_id: 'a', to_id: 'b' }] })
    const links = (await readSessionFile(text)).skiaLinks
    expect(links.map((l) => [l.from_id, l.to_id])).toEqual([['a', 'b']])
  })
})

describe('importSession', () => {
  it('opens one file with the session filter, and gives null when cancelled', async () => {
    const files = installFakeFiles(database().host)
    await expect(importSession()).resolves.toBeNull()
    files.files.set('/in/a.lumeq.json', fileWith({}))
    files.openPaths.push('/in/a.lumeq.json')
    const imported = await importSession()
    expect(imported?.session.title).toBe('T')
    expect(files.dialogs.map((d) => d.options)).toEqual([
      { filters: [{ name: 'Lumeq Session', extensions: ['json'] }] },
      { filters: [{ name: 'Lumeq Session', extensions: ['json'] }] },
    ])
  })

  it('passes on the service’s error when the file cannot be read', async () => {
    const files = installFakeFiles(database().host)
    files.openPaths.push('/in/bad.json')
    files.failing.set('/in/bad.json', 'cannot read file /in/bad.json: it is not UTF-8 text')
    await expect(importSession()).rejects.toBe('cannot read file /in/bad.json: it is not UTF-8 text')
  })

  it('opens a file that a Windows editor saved with a byte-order mark and CRLF line ends', async () => {
    const files = installFakeFiles(database().host)
    files.files.set(
      '/in/w.lumeq.json',
      '\uFEFF' + JSON.stringify(JSON.parse(fileWith({})), null, 2).replace(/\n/g, '\r\n'),
    )
    files.openPaths.push('/in/w.lumeq.json')
    expect((await importSession())?.session.title).toBe('T')
  })
})
