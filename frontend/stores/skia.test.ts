import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { loadSkiaLinks, saveSkiaLink } from '../data/db'
import type { SkiaLink } from '../data/types'
import { useTestDatabase } from '../testing/database'
import { useSessionsStore } from './sessions'
import { useSkiaStore } from './skia'

const sqlite = useTestDatabase()
beforeEach(() => setActivePinia(createPinia()))

const ends = (links: SkiaLink[]) => links.map((l) => `${l.session_id}:${l.from_id}>${l.to_id}`)
const stored = async (sessionId: string) => ends(await loadSkiaLinks(sessionId))

describe('createLink', () => {
  it.each([
    ['the same atom at both ends', 'A', 'A', 's1'],
    ['an existing link the same way', 'A', 'B', 's1'],
    ['an existing link the other way', 'B', 'A', 's1'],
  ])('refuses %s and writes nothing', async (_, from, to, session) => {
    const skia = useSkiaStore()
    await skia.createLink('A', 'B', 's1')
    await skia.createLink(from, to, session)
    expect(ends(skia.links)).toEqual(['s1:A>B'])
    expect(await stored('s1')).toEqual(['s1:A>B'])
  })

  it('allows the same pair in another session, and a pair stored for a session never loaded', async () => {
    await saveSkiaLink({ id: 'old', from_id: 'A', to_id: 'B', session_id: 's2' })
    const skia = useSkiaStore()
    await skia.createLink('A', 'B', 's1')
    await skia.createLink('B', 'A', 's2')
    expect(ends(skia.links)).toEqual(['s1:A>B', 's2:B>A'])
    expect((await stored('s2')).sort()).toEqual(['s2:A>B', 's2:B>A'])
    expect(skia.links[0]!.id).toMatch(/^[0-9a-f-]{36}$/)
    expect(skia.links[0]!.note).toBeUndefined()
  })

  it('rejects when the write fails, keeping the link in memory', async () => {
    sqlite().failStatements('INSERT OR REPLACE INTO skia_links', 'database is locked')
    const skia = useSkiaStore()
    await expect(skia.createLink('A', 'B', 's1')).rejects.toBe('database is locked')
    expect(ends(skia.links)).toEqual(['s1:A>B'])
  })
})

describe('notes, deletions and the active session', () => {
  it('trims notes, stores an empty one as NULL, and ignores unknown links', async () => {
    const skia = useSkiaStore()
    await skia.createLink('A', 'B', 's1')
    const id = skia.links[0]!.id
    await skia.updateLinkNote(id, '  see also  ')
    expect(skia.links[0]!.note).toBe('see also')
    expect((await loadSkiaLinks('s1'))[0]!.note).toBe('see also')
    await skia.updateLinkNote(id, '   ')
    expect('note' in skia.links[0]!).toBe(false)
    expect(sqlite().raw().prepare('SELECT note FROM skia_links').get()).toEqual({ note: null })
    const before = sqlite().statements.length
    await skia.updateLinkNote('nope', 'x')
    expect(sqlite().statements.length).toBe(before)
  })

  it('deletes one link, and every link of an atom in any session', async () => {
    const skia = useSkiaStore()
    await skia.createLink('A', 'B', 's1')
    await skia.createLink('C', 'A', 's1')
    await skia.createLink('B', 'C', 's1')
    await skia.createLink('A', 'D', 's2')
    await skia.deleteLinksForAtom('A')
    expect(ends(skia.links)).toEqual(['s1:B>C'])
    expect(await stored('s1')).toEqual(['s1:B>C'])
    expect(await stored('s2')).toEqual([])
    await skia.deleteLink(skia.links[0]!.id)
    expect(skia.links).toEqual([])
    expect(await stored('s1')).toEqual([])
  })

  it('sessionLinks follows the active session, and clearSession drops only memory', async () => {
    const sessions = useSessionsStore()
    const skia = useSkiaStore()
    await skia.createLink('A', 'B', 's1')
    await skia.createLink('C', 'D', 's2')
    expect(skia.sessionLinks).toEqual([])
    sessions.setActive('s2')
    expect(ends(skia.sessionLinks)).toEqual(['s2:C>D'])
    skia.clearSession('s2')
    expect(ends(skia.links)).toEqual(['s1:A>B'])
    expect(await stored('s2')).toEqual(['s2:C>D'])
  })

  it('setLinkSource sets and clears the source', () => {
    const skia = useSkiaStore()
    skia.setLinkSource('A')
    expect(skia.linkSourceId).toBe('A')
    skia.setLinkSource(null)
    expect(skia.linkSourceId).toBeNull()
  })
})

describe('loadLinks', () => {
  async function arrange() {
    for (const [id, from, to, session] of [
      ['l1', 'A', 'B', 's1'],
      ['l2', 'B', 'X', 's1'],
      ['l3', 'Y', 'A', 's1'],
      ['l4', 'A', 'B', 's2'],
    ]) {
      await saveSkiaLink({ id: id!, from_id: from!, to_id: to!, session_id: session! })
    }
  }

  it('without atom ids loads every stored link of the session', async () => {
    await arrange()
    const skia = useSkiaStore()
    for (const atomIds of [undefined, []]) {
      await skia.loadLinks('s1', atomIds)
      expect(skia.links.map((l) => l.id).sort()).toEqual(['l1', 'l2', 'l3'])
    }
  })

  it('with atom ids deletes the orphans from the database and replaces only that session', async () => {
    await arrange()
    const skia = useSkiaStore()
    await skia.loadLinks('s2')
    await skia.createLink('P', 'Q', 's1')
    await skia.loadLinks('s1', ['A', 'B'])
    expect(skia.links.map((l) => l.id)).toEqual(['l4', 'l1'])
    expect((await loadSkiaLinks('s1')).map((l) => l.id)).toEqual(['l1'])
  })

  it('leaves memory as it was when reading or an orphan deletion fails', async () => {
    await arrange()
    const skia = useSkiaStore()
    await skia.loadLinks('s1')
    sqlite().failStatements('DELETE FROM skia_links WHERE id', 'disk I/O error')
    await expect(skia.loadLinks('s1', ['A', 'B'])).rejects.toBe('disk I/O error')
    expect(skia.links.map((l) => l.id).sort()).toEqual(['l1', 'l2', 'l3'])

    sqlite().failStatements('SELECT * FROM skia_links', 'no such table: skia_links')
    await expect(skia.loadLinks('s1')).rejects.toBe('no such table: skia_links')
    expect(skia.links).toHaveLength(3)
  })
})
