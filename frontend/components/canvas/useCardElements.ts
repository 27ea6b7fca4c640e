import { onBeforeUnmount, ref, type Ref } from 'vue'

export interface CardElements {
  /** A card wrapper was mounted, or unmounted. */
  attachCard: (id: string, element: HTMLElement) => void
  detachCard: (id: string, element: HTMLElement) => void
  elementOf: (id: string) => HTMLElement | undefined
  /**
   * Height of the rendered card as the observer last reported it, undefined
   * without one. A card just drawn is reported after the layout of the same frame,
   * before it is painted; reading its height sooner would lay the page out in the
   * middle of drawing a large session.
   */
  renderedHeight: (id: string) => number | undefined
  /** Measured now, for the re-layout. */
  measuredHeight: (id: string) => number | undefined
  /** Bumped at every change of the rendered cards or their heights, so that the lines read the heights again. */
  version: Ref<number>
}

/** The rendered card wrappers and their heights, kept by one ResizeObserver. */
export function useCardElements(): CardElements {
  const elements = new Map<string, HTMLElement>()
  const heights = new Map<string, number>()
  const ids = new WeakMap<Element, string>()
  const version = ref(0)
  const observer =
    typeof ResizeObserver === 'undefined'
      ? null
      : new ResizeObserver((entries) => {
          let changed = false
          for (const entry of entries) {
            const id = ids.get(entry.target)
            if (id === undefined || elements.get(id) !== entry.target) continue
            const h = (entry.target as HTMLElement).offsetHeight
            if (heights.get(id) !== h) {
              heights.set(id, h)
              changed = true
            }
          }
          if (changed) version.value += 1
        })
  onBeforeUnmount(() => observer?.disconnect())

  function attachCard(id: string, element: HTMLElement): void {
    elements.set(id, element)
    ids.set(element, id)
    observer?.observe(element)
    version.value += 1
  }

  function detachCard(id: string, element: HTMLElement): void {
    observer?.unobserve(element)
    if (elements.get(id) !== element) return
    elements.delete(id)
    heights.delete(id)
    version.value += 1
  }

  function renderedHeight(id: string): number | undefined {
    const element = elements.get(id)
    if (!element) return undefined
    return heights.get(id) ?? (observer ? undefined : element.offsetHeight)
  }

  return {
    attachCard,
    detachCard,
    elementOf: (id) => elements.get(id),
    renderedHeight,
    measuredHeight: (id) => elements.get(id)?.offsetHeight,
    version,
  }
}
