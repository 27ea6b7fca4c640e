// The front end's persistence: sessions, atoms and links in "lumeq.db" through
// the host's SQL service. Callers import it from here; each table's statements
// live in db/ beside the connection, its queue and the layout's steps.

export {
  databaseStatus,
  databaseUrl,
  deleteBatchSize,
  failureLabels,
  getDb,
  inTransaction,
  isStorageFailure,
  logFailure,
  resetDbHandle,
  retryDelay,
  watchDatabaseStatus,
  withFailureLog,
  type DatabaseStatus,
} from './db/connection'
export { migrateSchema } from './db/schema'
export { seedDemoSession, deleteSession, loadSessions, saveSession, storeImportedSession } from './db/sessions'
export {
  atomBatchSize,
  atomPageSize,
  deleteAtoms,
  loadAtoms,
  loadAtomsInPages,
  markChildrenParsed,
  positionBatchSize,
  saveAtomColor,
  saveAtomPosition,
  saveAtoms,
  writeAtomsChange,
  type AtomsChange,
} from './db/atoms'
export { deleteSkiaLink, deleteSkiaLinks, loadSkiaLinks, saveSkiaLink, updateSkiaLinkNote } from './db/links'
