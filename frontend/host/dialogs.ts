import { invokeHost } from './bridge'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

/** The native open dialog for one file: its path, or null when cancelled. */
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | null> {
  return invokeHost<string | null>('dialog:open', { ...options })
}

/** The native save dialog: the chosen path, or null when cancelled. */
export function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeHost<string | null>('dialog:save', { ...options })
}
