// Values that change on every pointer frame. They live in one reactive object
// whose identity never changes, handed to the layers that draw them, so that a
// drag or a rubber band re-renders the line layer and nothing else.
import { reactive } from 'vue'
import type { Position } from '../../data/types'

export interface LiveState {
  /** Where dragged cards stand while the pointer moves; empty otherwise. */
  dragPositions: Map<string, Position>
  /** Field point the rubber band runs to while a link source is chosen. */
  rubberBandEnd: { x: number; y: number } | null
}

export function createLiveState(): LiveState {
  return reactive({ dragPositions: new Map(), rubberBandEnd: null }) as LiveState
}
