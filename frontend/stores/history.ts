import { defineStore } from 'pinia'
import { computed, shallowRef, ref } from 'vue'
import type { Atom, PositionMap, Snapshot } from '../data/types'

export const maxSnapshots = 50

/** Field-by-field copies, so later changes to the live records never reach a snapshot. */
function takeSnapshot(atoms: readonly Atom[], positions: Readonly<PositionMap>): Snapshot {
  const copied: PositionMap = {}
  for (const [id, p] of Object.entries(positions)) copied[id] = { x: p.x, y: p.y }
  return { atoms: atoms.map((a) => ({ ...a })), positions: copied }
}

// Undo and redo memory of the canvas; nothing of it is stored.
export const useHistoryStore = defineStore('history', () => {
  // Shallow: snapshots are plain copies and need no deep reactivity.
  const _stack = shallowRef<Snapshot[]>([])
  const _cursor = ref(-1)

  const canUndo = computed(() => _cursor.value > 0)
  const canRedo = computed(() => _cursor.value < _stack.value.length - 1)

  /** Records a new current snapshot, dropping any redo tail and the oldest beyond 50. */
  function push(atoms: readonly Atom[], positions: Readonly<PositionMap>): void {
    const stack = _stack.value.slice(0, _cursor.value + 1)
    stack.push(takeSnapshot(atoms, positions))
    if (stack.length > maxSnapshots) stack.shift()
    _stack.value = stack
    _cursor.value = stack.length - 1
  }

  /** Moves the cursor by delta and returns the stored snapshot there, or null when outside the stack. */
  function travel(delta: number): Snapshot | null {
    const target = _cursor.value + delta
    if (target < 0 || target >= _stack.value.length) return null
    _cursor.value = target
    return _stack.value[target]!
  }

  return { canUndo, canRedo, push, travel, _stack, _cursor }
})
