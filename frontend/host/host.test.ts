import { afterEach, describe, expect, it, vi } from 'vitest'
import type { HostBridge } from './bridge'
import { openFileDialog, saveFileDialog } from './dialogs'
import { readTextFromPath, writeTextToPath } from './files'
import { sqlExecute, sqlOpen, sqlSelect } from './sql'

function installHost(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = []
  const handlers = new Map<string, (p: unknown) => void>()
  const bridge: HostBridge = {
    async invoke(cmd, args = {}) {
      calls.push([cmd, args])
      return answer(cmd, args)
    },
    async listen(event, handler) {
      handlers.set(event, handler)
      return async () => {
        handlers.delete(event)
      }
    },
  }
  Object.defineProperty(window, '__LUMEQ__', { value: bridge, configurable: true })
  return { calls, handlers }
}

afterEach(() => {
  Object.defineProperty(window, '__LUMEQ__', { value: undefined, configurable: true })
  vi.restoreAllMocks()
})

describe('host modules', () => {
  it('name the service operations and their arguments', async () => {
    const { calls } = installHost((cmd) =>
      cmd === 'sql:load' ? 'sqlite:lumeq.db' : cmd.startsWith('dialog') ? '/tmp/a.json' : null,
    )
    const db = await sqlOpen('sqlite:lumeq.db')
    await sqlExecute(db, 'UPDATE atoms SET x = $1 WHERE id = $2', [1.5, 'a'])
    await sqlSelect(db, 'SELECT 1')
    const filters = [{ name: 'Lumeq Session', extensions: ['json'] }]
    expect(await openFileDialog({ filters })).toBe('/tmp/a.json')
    await saveFileDialog({ defaultPath: 'x.lumeq.json', filters })
    await readTextFromPath('/tmp/a.json')
    await writeTextToPath('/tmp/a.json', 'text')
    expect(calls).toEqual([
      ['sql:load', { db: 'sqlite:lumeq.db' }],
      ['sql:execute', { db: 'sqlite:lumeq.db', query: 'UPDATE atoms SET x = $1 WHERE id = $2', values: [1.5, 'a'] }],
      ['sql:select', { db: 'sqlite:lumeq.db', query: 'SELECT 1', values: [] }],
      ['dialog:open', { filters }],
      ['dialog:save', { defaultPath: 'x.lumeq.json', filters }],
      ['fs:read_text_file', { path: '/tmp/a.json' }],
      ['fs:write_text_file', { path: '/tmp/a.json', contents: 'text' }],
    ])
  })

  it('load the opener and the event binding on demand', async () => {
    const { calls, handlers } = installHost(() => null)
    const { hostOpenUrl } = await import('./opener')
    await hostOpenUrl('https://example.org/')
    expect(calls).toEqual([['opener:open_url', { url: 'https://example.org/' }]])

    const { listenHostEvent } = await import('./events')
    const seen: unknown[] = []
    const unlisten = await listenHostEvent<{ html: string }>('lumeq://extract', (p) => seen.push(p.html))
    handlers.get('lumeq://extract')!({ html: '<p>x</p>' })
    await unlisten()
    expect(seen).toEqual(['<p>x</p>'])
    expect(handlers.size).toBe(0)
  })

  it('reject without a bridge', async () => {
    await expect(readTextFromPath('/x')).rejects.toBe('the host bridge is not available')
  })
})

describe('openExternalUrl', () => {
  it('goes to the host opener, and the web view does not open the URL itself', async () => {
    const { calls } = installHost(() => null)
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const { openExternalUrl } = await import('./opener')
    await openExternalUrl('https://example.org/a')
    expect(calls).toEqual([['opener:open_url', { url: 'https://example.org/a' }]])
    expect(open).not.toHaveBeenCalled()
  })

  // Schemes compare as the URL parser reads them: in any case, with tabs and line breaks dropped.
  it.each([
    ['https://example.org/', true],
    ['HTTP://example.org/', true],
    ['mailto:someone@example.org', true],
    ['tel:+3100000000', false],
    ['javascript:alert(1)', false],
    ['JaVaScRiPt:alert(1)', false],
    ['java\tscript:alert(1)', false],
    [' java\nscript:alert(1)', false],
    ['data:text/html,<script>alert(1)</script>', false],
    ['file:///etc/passwd', false],
    ['page.html', false],
  ])('when the host refuses %j, the web view opens it: %s', async (url, opened) => {
    installHost(() => {
      throw 'not allowed'
    })
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const { openExternalUrl } = await import('./opener')
    await openExternalUrl(url)
    expect(open.mock.calls).toEqual(opened ? [[url, '_blank']] : [])
  })

  it('falls back without a bridge as well, for the same schemes only', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null)
    const { openExternalUrl } = await import('./opener')
    await openExternalUrl('JAVASCRIPT:alert(1)')
    await openExternalUrl('https://example.org/b')
    expect(open.mock.calls).toEqual([['https://example.org/b', '_blank']])
  })
})
