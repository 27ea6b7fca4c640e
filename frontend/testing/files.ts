// The native open and save dialogs and the text-file service, over an in-memory
// set of files, for tests of what the front end writes and reads. A dialog
// answers the path queued for it (null = cancelled); writes and reads go to
// `files`; a path in `failing` rejects with its text.

import type { FakeHost } from './fake-host'

export interface FakeFiles {
  files: Map<string, string>
  /** Paths the next dialogs answer, in order; an empty queue answers null. */
  savePaths: (string | null)[]
  openPaths: (string | null)[]
  /** The options each dialog was opened with. */
  dialogs: { kind: 'save' | 'open'; options: Record<string, unknown> }[]
  failing: Map<string, string>
}

export function installFakeFiles(host: FakeHost): FakeFiles {
  const fake: FakeFiles = { files: new Map(), savePaths: [], openPaths: [], dialogs: [], failing: new Map() }
  const guard = (path: string) => {
    const failure = fake.failing.get(path)
    if (failure !== undefined) throw failure
  }
  host.on('dialog:save', (options) => {
    fake.dialogs.push({ kind: 'save', options })
    return fake.savePaths.shift() ?? null
  })
  host.on('dialog:open', (options) => {
    fake.dialogs.push({ kind: 'open', options })
    return fake.openPaths.shift() ?? null
  })
  host.on('fs:write_text_file', ({ path, contents }) => {
    guard(String(path))
    fake.files.set(String(path), String(contents))
    return null
  })
  host.on('fs:read_text_file', ({ path }) => {
    guard(String(path))
    const text = fake.files.get(String(path))
    if (text === undefined) throw `cannot read file ${String(path)}: No such file or directory`
    return text
  })
  return fake
}
