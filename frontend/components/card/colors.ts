// The atom palette and the fading shades that "↓" gives an atom's descendants.
import { childrenIndex, descendantsOf } from '../../data/atom-tree'
import type { Atom } from '../../data/types'

export interface ColorSwatch {
  label: string
  value: string
}

export const atomPalette: readonly ColorSwatch[] = Object.freeze([
  { label: 'Dark red', value: '#7a1a1a' },
  { label: 'Dark blue', value: '#1b3464' },
  { label: 'Terracotta', value: '#b85c38' },
  { label: 'Green', value: '#25d366' },
  { label: 'Ochre', value: '#c8861a' },
  { label: 'Azure', value: '#2b7fd4' },
])

const hexColor = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})/i
const rgbColor = /rgba?\((\d+),\s*(\d+),\s*(\d+)/

/** Red, green and blue of "#rrggbb" or of the first rgb(…)/rgba(…) in the text; null for anything else. */
export function colorChannels(color: string): [number, number, number] | null {
  const match = color.startsWith('#') ? hexColor.exec(color) : rgbColor.exec(color)
  if (!match) return null
  const radix = color.startsWith('#') ? 16 : 10
  return [parseInt(match[1]!, radix), parseInt(match[2]!, radix), parseInt(match[3]!, radix)]
}

/** The shade of a descendant `level` generations below: alpha 0.72 per level, never under 0.12. */
export function fadedShade([r, g, b]: readonly [number, number, number], level: number): string {
  return `rgba(${r},${g},${b},${Math.max(0.12, 0.72 ** level).toFixed(2)})`
}

/**
 * Every descendant of the atom over the whole list (depth first, children in list
 * order, each atom once even where parent links loop) with the colour it gets:
 * the fading shade of the atom's colour, or null when that colour is unset or unreadable.
 */
export function propagatedColors(atoms: readonly Atom[], id: string, color: string | null | undefined) {
  const channels = color ? colorChannels(color) : null
  const levels = new Map([[id, 0]])
  return descendantsOf(childrenIndex(atoms), id).map((atom) => {
    const level = (levels.get(atom.parent_id!) ?? 0) + 1
    levels.set(atom.id, level)
    return { id: atom.id, color: channels ? fadedShade(channels, level) : null }
  })
}
