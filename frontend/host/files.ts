import { invokeHost } from './bridge'

// Only paths that the open and save dialogs returned during this run are usable.

/** Reads a whole file as UTF-8 text. */
export function readTextFromPath(path: string): Promise<string> {
  return invokeHost<string>('fs:read_text_file', { path })
}

/** Writes the text as UTF-8, replacing the file whole. */
export async function writeTextToPath(path: string, contents: string): Promise<void> {
  await invokeHost('fs:write_text_file', { path, contents })
}
