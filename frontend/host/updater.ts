// The host's updater: the check against the maker's update service, and the
// download, signature check and installation of an offered version.
import { invokeHost } from './bridge'
import { appVersion } from './app-info'

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: null }

export interface Update {
  version: string
  currentVersion: string
  /** The release notes; may be empty or absent. */
  body?: string | null
  /** Downloads, verifies and installs the update, reporting progress; the application then restarts. */
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>
}

interface Offered {
  rid: number
  version: string
  currentVersion: string
  body: string | null
}

interface DownloadStep {
  events: DownloadEvent[]
  done: boolean
}

/** Asks the update service; none when it offers nothing newer. Rejects when the check fails. */
export async function checkUpdate(options: { headers?: Record<string, string>; timeout?: number } = {}) {
  const offered = await invokeHost<Offered | null>('updater:check', {
    headers: Object.entries(options.headers ?? {}),
    timeout: options.timeout ?? null,
  })
  if (!offered) return null
  const update: Update = {
    version: offered.version,
    currentVersion: offered.currentVersion,
    body: offered.body,
    async downloadAndInstall(onEvent) {
      for (;;) {
        const step = await invokeHost<DownloadStep>('updater:download_and_install', { rid: offered.rid })
        for (const e of step.events) onEvent?.(e)
        if (step.done) return
      }
    },
  }
  return update
}

/** The update offered for this version, or none; a failed check is none too. */
export async function checkForUpdate(): Promise<Update | null> {
  try {
    return await checkUpdate({ headers: { 'X-App-Version': appVersion } })
  } catch {
    return null
  }
}
