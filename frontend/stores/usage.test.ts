import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { useUsageStore } from './usage'

const stored = () => localStorage.getItem('lumeq_usage')

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('usage store', () => {
  it.each([
    ['absent', null, [0, 0, 0, 0]],
    ['unparsable', '{chatInput', [0, 0, 0, 0]],
    ['not an object', '17', [0, 0, 0, 0]],
    ['missing and non-numeric counters', '{"chatInput":5,"parserOutput":"x"}', [5, 0, 0, 0]],
    ['complete', '{"chatInput":1,"chatOutput":2,"parserInput":3,"parserOutput":4}', [1, 2, 3, 4]],
  ])('loads %s stored counters', (_, text, expected) => {
    if (text !== null) localStorage.setItem('lumeq_usage', text)
    const u = useUsageStore()
    expect([u.lifetimeChatInput, u.lifetimeChatOutput, u.lifetimeParserInput, u.lifetimeParserOutput]).toEqual(expected)
    expect(u.sessionTotal).toBe(0)
  })

  it('adds to the lifetime and run counters and stores the lifetime ones in order', () => {
    localStorage.setItem('lumeq_usage', '{"chatInput":100,"chatOutput":200,"parserInput":0,"parserOutput":0}')
    const u = useUsageStore()
    u.addChatUsage(10, 20)
    u.addParserUsage(3, 4)
    u.addParserUsage(1, 1)
    expect([u.sessionChatInput, u.sessionChatOutput, u.sessionParserInput, u.sessionParserOutput]).toEqual([
      10, 20, 4, 5,
    ])
    expect(u.sessionTotal).toBe(39)
    expect(u.lifetimeTotal).toBe(339)
    expect(stored()).toBe('{"chatInput":110,"chatOutput":220,"parserInput":4,"parserOutput":5}')
  })

  it('resetLifetime zeroes the run counters as well and stores zeros', () => {
    const u = useUsageStore()
    u.addChatUsage(5, 6)
    u.resetLifetime()
    expect([u.sessionTotal, u.lifetimeTotal]).toEqual([0, 0])
    expect(stored()).toBe('{"chatInput":0,"chatOutput":0,"parserInput":0,"parserOutput":0}')
  })
})
