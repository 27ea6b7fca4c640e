import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

// A media query list whose pointer kind the test switches, as the web view does
// when a touch screen becomes the main pointer.
function fakeMediaQuery(initial: boolean) {
  const listeners: ((e: { matches: boolean }) => void)[] = []
  const list = {
    matches: initial,
    media: '',
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.push(l),
    set(matches: boolean) {
      list.matches = matches
      for (const l of listeners) l({ matches })
    },
  }
  return list
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  vi.resetModules()
})

describe('useTouch', () => {
  it('follows the pointer query live while forceTouch is off, and stays true while it is on', async () => {
    const query = fakeMediaQuery(false)
    const matchMedia = vi.fn(() => query)
    vi.stubGlobal('matchMedia', matchMedia)
    const { useTouch } = await import('./touch')
    const { useSettingsStore: settingsStore } = await import('./settings')
    const { isTouch } = useTouch()
    expect(matchMedia).toHaveBeenCalledWith('(pointer: coarse)')
    expect(isTouch.value).toBe(false)
    query.set(true)
    expect(isTouch.value).toBe(true)
    query.set(false)
    expect(isTouch.value).toBe(false)

    settingsStore().forceTouch = true
    expect(isTouch.value).toBe(true)
    query.set(true)
    query.set(false)
    expect(isTouch.value).toBe(true)
    useTouch()
    expect(matchMedia).toHaveBeenCalledTimes(1)
    vi.unstubAllGlobals()
  })

  it('starts from the stored forceTouch setting', async () => {
    localStorage.setItem('lumeq_settings', '{"forceTouch":true}')
    vi.stubGlobal('matchMedia', () => fakeMediaQuery(false))
    const { useTouch } = await import('./touch')
    expect(useTouch().isTouch.value).toBe(true)
    vi.unstubAllGlobals()
  })
})
