// The shell's start-up steps for the update check and the installation report.
import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mountApp, resetPage } from './testing/app'
import { useTestDatabase } from './testing/database'

const database = useTestDatabase()
enableAutoUnmount(afterEach)
afterEach(resetPage)

describe('start-up: update check and installation report', () => {
  it('shows the update dialog once the check yields an offer, and Later removes it for this run', async () => {
    const sqlite = database()
    let answer: (v: unknown) => void = () => {}
    sqlite.host.on('updater:check', () => new Promise((resolve) => (answer = resolve)))
    const app = await mountApp(sqlite)
    await app.started()
    // Start-up did not wait for the check.
    expect(app.wrapper.find('.update-overlay').exists()).toBe(false)
    answer({ rid: 1, version: '1.0.7', currentVersion: '1.0.6', body: 'Notes' })
    await flushPromises()
    expect(app.wrapper.find('.update-dialog__version').text()).toBe('Version 1.0.7')
    await app.wrapper.find('.update-dialog__later').trigger('click')
    expect(app.wrapper.find('.update-overlay').exists()).toBe(false)
  })

  it('shows nothing when there is no update or the check fails, and reports the installation', async () => {
    const sqlite = database()
    sqlite.host.on('get_machine_id', () => 'abc')
    sqlite.host.on('get_platform', () => 'linux')
    sqlite.host.on('http:fetch', () => 3)
    sqlite.host.on('http:fetch_send', () => ({ status: 201, statusText: '', url: '', headers: [], rid: 3 }))
    sqlite.host.on('http:fetch_cancel_body', () => null)
    const app = await mountApp(sqlite)
    await app.started()
    await vi.waitFor(() => expect(localStorage.getItem('lumeq-install-confirmed')).toBe('true'))
    const commands = sqlite.host.calls.map((c) => c.command)
    expect(commands).toContain('updater:check')
    expect(commands.filter((c) => c === 'http:fetch')).toHaveLength(1)
    await flushPromises()
    expect(app.wrapper.find('.update-overlay').exists()).toBe(false)
  })
})
