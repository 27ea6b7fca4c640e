import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { installFakeHost, type FakeHost } from '../../testing/fake-host'
import { checkUpdate, type Update } from '../../host/updater'
import UpdateDialog from './UpdateDialog.vue'

const MB = 1024 * 1024

let host: FakeHost
// Each call of the download operation waits for the test to answer it.
let pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]
let wrapper: VueWrapper | undefined

beforeEach(() => {
  host = installFakeHost()
  pending = []
  host.on('updater:download_and_install', () => new Promise((resolve, reject) => pending.push({ resolve, reject })))
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  host.uninstall()
})

async function offer(body: string | null = 'Faster canvas.\nFewer crashes.'): Promise<Update> {
  host.on('updater:check', () => ({ rid: 1, version: '1.0.7', currentVersion: '1.0.6', body }))
  return (await checkUpdate())!
}

async function open(update: Update) {
  wrapper = mount(UpdateDialog, { props: { visible: true, update }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

/** Answers the waiting download call with these events. */
async function step(events: unknown[], done = false) {
  await flushPromises()
  pending.shift()!.resolve({ events, done })
  await flushPromises()
}

const text = (w: VueWrapper, cls: string) => w.find(cls).text()
const percent = (w: VueWrapper) => (w.find('.update-dialog__bar').element as HTMLElement).style.width

describe('UpdateDialog', () => {
  it('shows the offer as plain text with both buttons usable', async () => {
    const w = await open(await offer('<b>bold</b>\nsecond line'))
    expect(text(w, '.update-dialog__title')).toBe('Update available')
    expect(text(w, '.update-dialog__version')).toBe('Version 1.0.7')
    expect(w.find('.update-dialog__notes').text()).toBe('<b>bold</b>\nsecond line')
    expect(w.find('.update-dialog__notes b').exists()).toBe(false)
    expect(w.find('.update-dialog__progress-label').exists()).toBe(false)
    expect(w.find('.update-dialog__track').exists()).toBe(false)
    expect(text(w, '.update-dialog__install')).toBe('Install & Restart')
    expect(w.findAll('button').map((b) => b.attributes('disabled'))).toEqual([undefined, undefined, undefined])
    // In place in the layout, not moved into the body.
    expect(w.element.classList.contains('update-overlay')).toBe(true)
    expect(w.find('.update-overlay > .update-dialog').exists()).toBe(true)
  })

  it.each([[''], [null]])('has no notes paragraph when the notes are %j', async (body) => {
    const w = await open(await offer(body))
    expect(w.find('.update-dialog__notes').exists()).toBe(false)
  })

  it.each(['.update-dialog__close', '.update-dialog__later', '.update-overlay'])(
    'is dismissed with %s',
    async (target) => {
      const w = await open(await offer())
      await w.find('.update-dialog').trigger('click')
      expect(w.emitted('dismiss')).toBeUndefined()
      await w.find(target).trigger('click')
      expect(w.emitted('dismiss')).toHaveLength(1)
    },
  )

  it('counts pieces of 1 MB of a 3 MB package as 33, 67 and 100 % and cannot be closed meanwhile', async () => {
    const w = await open(await offer())
    await w.find('.update-dialog__install').trigger('click')
    expect(text(w, '.update-dialog__progress-label')).toBe('Downloading…')
    expect(text(w, '.update-dialog__install')).toBe('Installing…')
    expect(w.findAll('button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
    expect(percent(w)).toBe('0%')

    await step([{ event: 'Started', data: { contentLength: 3 * MB } }])
    const seen = []
    for (let i = 0; i < 3; i++) {
      await step([{ event: 'Progress', data: { chunkLength: MB } }])
      seen.push(percent(w))
    }
    expect(seen).toEqual(['33%', '67%', '100%'])
    for (const target of ['.update-overlay', '.update-dialog__close', '.update-dialog__later'])
      await w.find(target).trigger('click')
    expect(w.emitted('dismiss')).toBeUndefined()

    await step([{ event: 'Finished', data: null }], true)
    expect(text(w, '.update-dialog__progress-label')).toBe('Restarting…')
    expect(percent(w)).toBe('100%')
    // Succeeded: the host restarts the program; the dialog stays as it is.
    expect(text(w, '.update-dialog__install')).toBe('Installing…')
    expect(w.findAll('button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
  })

  it('rounds halves up and keeps the bar at 0 % without a length until the end', async () => {
    const w = await open(await offer())
    await w.find('.update-dialog__install').trigger('click')
    await step([
      { event: 'Started', data: { contentLength: 200 } },
      { event: 'Progress', data: { chunkLength: 1 } },
    ])
    expect(percent(w)).toBe('1%')
    pending.shift()!.reject('stopped')
    await flushPromises()

    await w.find('.update-dialog__install').trigger('click')
    await step([
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: MB } },
    ])
    expect(percent(w)).toBe('0%')
    await step([{ event: 'Finished', data: null }], true)
    expect(percent(w)).toBe('100%')
  })

  it('shows a failure with usable buttons, and a new attempt starts again from the beginning', async () => {
    const w = await open(await offer())
    await w.find('.update-dialog__install').trigger('click')
    await step([
      { event: 'Started', data: { contentLength: 100 } },
      { event: 'Progress', data: { chunkLength: 50 } },
    ])
    expect(percent(w)).toBe('50%')
    pending.shift()!.reject('the update was refused: the signature does not match the file')
    await flushPromises()
    expect(text(w, '.update-dialog__progress-label')).toBe('Install failed. Try again.')
    expect(w.find('.update-dialog__track').exists()).toBe(false)
    expect(text(w, '.update-dialog__install')).toBe('Install & Restart')
    expect(w.findAll('button').map((b) => b.attributes('disabled'))).toEqual([undefined, undefined, undefined])

    await w.find('.update-dialog__install').trigger('click')
    expect(text(w, '.update-dialog__progress-label')).toBe('Downloading…')
    expect(percent(w)).toBe('0%')
    await step([{ event: 'Started', data: { contentLength: 100 } }])
    expect(percent(w)).toBe('0%')

    pending.shift()!.reject('failed again')
    await flushPromises()
    await w.find('.update-dialog__later').trigger('click')
    expect(w.emitted('dismiss')).toHaveLength(1)
  })
})
