// What the window tells the person about the database while it cannot be
// opened or refuses writes: the database layer's status as one notice.
import { computed, onBeforeUnmount, shallowRef, type ComputedRef } from 'vue'
import { databaseStatus, watchDatabaseStatus, type DatabaseStatus } from '../../data/db'

export interface DatabaseNotice {
  title: string
  /** The database's own reason. */
  reason: string
  hint: string
}

export function noticeOf(status: DatabaseStatus): DatabaseNotice | null {
  if (status.openFailure !== null)
    return {
      title: 'The database could not be opened',
      reason: status.openFailure,
      hint: 'The file is left as it is. Changes made now are kept in this window only and are lost when it closes.',
    }
  if (status.writeFailure !== null)
    return {
      title: 'Changes are not being saved',
      reason: status.writeFailure,
      hint: 'They are written as soon as the database takes them again; closing the program before then loses them.',
    }
  return null
}

/** The notice to show now, or null; follows the database layer's status while the component lives. */
export function useDatabaseNotice(): ComputedRef<DatabaseNotice | null> {
  const status = shallowRef(databaseStatus())
  const stop = watchDatabaseStatus((next) => (status.value = next))
  onBeforeUnmount(stop)
  return computed(() => noticeOf(status.value))
}
