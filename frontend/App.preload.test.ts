// The chat provider's client library is read once start-up has settled, not
// during it and not only when the first answer is asked for.
import { enableAutoUnmount } from '@vue/test-utils'
import { afterEach, expect, it, vi } from 'vitest'
import { mountApp, resetPage } from './testing/app'
import { useTestDatabase } from './testing/database'

const read = vi.hoisted(() => [] as string[])
vi.mock('@anthropic-ai/sdk', async (original) => {
  read.push('@anthropic-ai/sdk')
  return original()
})
vi.mock('openai', async (original) => {
  read.push('openai')
  return original()
})

const database = useTestDatabase()
enableAutoUnmount(afterEach)
afterEach(resetPage)

it('reads the default chat provider’s library after start-up has settled, with no turn asked', async () => {
  const app = await mountApp(database())
  await app.started()
  expect(read).toEqual([])
  await vi.waitFor(() => expect(read).toEqual(['@anthropic-ai/sdk']), { timeout: 6000, interval: 50 })
  expect(database().host.calls.some((c) => c.command === 'http:fetch')).toBe(false)
}, 15000)
