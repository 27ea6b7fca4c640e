import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import * as db from '../../data/db'
import { useTestDatabase } from '../../testing/database'
import { makeSession } from '../../testing/records'
import DatabaseNotice from './DatabaseNotice.vue'

const sqlite = useTestDatabase()

const texts = (w: ReturnType<typeof mount>) =>
  ['title', 'reason'].map((part) => w.find(`.database-notice__${part}`).text())

describe('DatabaseNotice', () => {
  it('shows while writes are refused, with the reason, and goes once a write is taken', async () => {
    const w = mount(DatabaseNotice)
    await db.saveSession(makeSession())
    expect(w.find('.database-notice').exists()).toBe(false)
    sqlite().raw().pragma('query_only = ON')
    await expect(db.saveSession(makeSession({ id: 'refused' }))).rejects.toMatch('readonly')
    await flushPromises()
    expect(w.find('.database-notice').attributes('role')).toBe('alert')
    expect(texts(w)).toEqual([
      'Changes are not being saved',
      expect.stringContaining('attempt to write a readonly database'),
    ])
    sqlite().raw().pragma('query_only = OFF')
    await db.saveAtomPosition('nothing', 1, 1)
    await flushPromises()
    expect(w.find('.database-notice').exists()).toBe(false)
    expect(sqlite().raw().prepare("SELECT id FROM sessions WHERE id = 'refused'").all()).toHaveLength(1)
    w.unmount()
  })

  it('tells that the database could not be opened, with its path and the reason', async () => {
    const reason = 'cannot open the database /home/p/.config/com.lumeq.app/lumeq.db: file is not a database'
    sqlite().host.on('sql:load', () => {
      throw reason
    })
    await expect(db.seedDemoSession()).rejects.toBe(reason)
    // Mounted after the failure: it shows what holds now.
    const w = mount(DatabaseNotice)
    expect(texts(w)).toEqual(['The database could not be opened', reason])
    w.unmount()
  })
})
