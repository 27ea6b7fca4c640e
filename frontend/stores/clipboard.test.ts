import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import type { Atom, PositionMap } from '../data/types'
import { subtreeFamily } from '../testing/fixtures'
import { useClipboardStore } from './clipboard'
import { useAtomsStore } from './atoms'

beforeEach(() => setActivePinia(createPinia()))

function arrange(atoms: Atom[], positions: PositionMap) {
  const store = useAtomsStore()
  store.atoms = atoms
  store.positions = positions
  return store
}

const family = () => arrange(...subtreeFamily())

describe('wiring to the atoms store', () => {
  it('copies from the atoms store and pastes at a point or under an atom', () => {
    family()
    const clip = useClipboardStore()
    clip.copy('missing')
    expect(clip.hasContent).toBe(false)
    clip.copy('C1')
    expect(clip.entries[0]!.rootTitle).toBe(useAtomsStore().atoms.find((a: Atom) => a.id === 'C1')!.title)
    expect(clip.buildPasteAtoms(0, 't', 10, 20).map((a) => [a.parent_id === null, a.x, a.y, a.depth])).toEqual([
      [true, 10, 20, 0],
      [false, 5, 150, 1],
    ])
    // R has children at x 0 and 310: the pasted root goes to 620, one row below R.
    const under = clip.pasteAsChild(0, 'R', 't')
    expect(under.map((a) => [a.x, a.y, a.depth])).toEqual([
      [620, 180, 3],
      [615, 310, 4],
    ])
    expect(under[0]!.parent_id).toBe('R')
    expect(clip.pasteAsChild(0, 'missing', 't')).toEqual([])
    expect(clip.buildPasteAtoms(5, 't', 0, 0)).toEqual([])
    expect(clip.entries).toHaveLength(1)
  })
})

describe('entries and the pending drop', () => {
  it.each([
    ['removing an earlier entry moves the pending index down', 2, 0, 1],
    ['removing the pending entry clears it', 1, 1, null],
    ['removing a later entry leaves it', 0, 2, 0],
  ])('%s', (_, pending, removed, after) => {
    family()
    const clip = useClipboardStore()
    for (const id of ['R', 'C1', 'C2']) clip.copy(id)
    clip.startDrop(pending)
    clip.remove(removed)
    expect(clip.entries).toHaveLength(2)
    expect(clip.pendingDropIndex).toBe(after)
  })

  it('cancelDrop clears the pending index and removing the last entry empties the tray', () => {
    family()
    const clip = useClipboardStore()
    clip.copy('C2')
    clip.startDrop(0)
    clip.cancelDrop()
    expect(clip.pendingDropIndex).toBeNull()
    clip.remove(0)
    expect(clip.hasContent).toBe(false)
  })
})
