import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { installFakeHost, type FakeHost } from '../testing/fake-host'
import { checkForUpdate, checkUpdate, type DownloadEvent } from './updater'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
})
afterEach(() => host.uninstall())

const offered = { rid: 4, version: '1.0.7', currentVersion: '1.0.6', body: 'Notes' }

describe('checkForUpdate', () => {
  it('asks the updater with the program version as its one header', async () => {
    host.on('updater:check', () => null)
    expect(await checkForUpdate()).toBeNull()
    expect(host.calls).toEqual([
      { command: 'updater:check', args: { headers: [['X-App-Version', '1.0.6']], timeout: null } },
    ])
  })

  it.each([
    ['the service fails', () => Promise.reject('the update service answered HTTP 500')],
    ['the bridge has no updater', undefined],
  ])('yields none when %s', async (_name, handler) => {
    if (handler) host.on('updater:check', handler)
    expect(await checkForUpdate()).toBeNull()
  })

  it('yields the offer, whose installation reads the progress until it is done', async () => {
    host.on('updater:check', () => offered)
    const steps = [
      { events: [{ event: 'Started', data: { contentLength: 10 } }], done: false },
      {
        events: [
          { event: 'Progress', data: { chunkLength: 4 } },
          { event: 'Progress', data: { chunkLength: 6 } },
        ],
        done: false,
      },
      { events: [{ event: 'Finished', data: null }], done: true },
    ]
    host.on('updater:download_and_install', () => steps.shift())
    const update = await checkForUpdate()
    expect(update).toMatchObject({ version: '1.0.7', currentVersion: '1.0.6', body: 'Notes' })
    const seen: DownloadEvent[] = []
    await update!.downloadAndInstall((e) => seen.push(e))
    expect(seen.map((e) => e.event)).toEqual(['Started', 'Progress', 'Progress', 'Finished'])
    expect(host.calls.slice(1)).toEqual(Array(3).fill({ command: 'updater:download_and_install', args: { rid: 4 } }))
  })

  it('passes a failed installation on', async () => {
    host.on('updater:check', () => offered)
    host.on('updater:download_and_install', () => {
      throw 'the update was refused: the signature does not match the file'
    })
    const update = await checkUpdate()
    await expect(update!.downloadAndInstall()).rejects.toBe(
      'the update was refused: the signature does not match the file',
    )
  })
})
