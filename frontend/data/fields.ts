// The fields of the stored records, each listed once: the database's columns
// and the session file's keys are both read from these lists, in this order.
// A field's key is the record's, the column's and the file's name alike.

import type { SqlValue } from '../host/sql'
import type { Atom, Session, SkiaLink } from './types'

export interface Field<R> {
  key: keyof R & string
  /** False for a field of memory and the session file that has no column. */
  column: boolean
  /**
   * Without a value it is left out of the file and of a record read from a
   * row. Optional fields come after the others.
   */
  optional: boolean
  /** The column's value for the record's. */
  write: (value: unknown) => SqlValue
  /** The record's value for the column's; an optional field's only when the column has one. */
  read: (value: unknown) => unknown
}

const asIs = (value: unknown): SqlValue => value as SqlValue
const orNull = (value: unknown): SqlValue => (value ?? null) as SqlValue
const orEmpty = (value: unknown): SqlValue => (value ?? '') as SqlValue
const orZero = (value: unknown): SqlValue => (value ?? 0) as SqlValue
const flag = (value: unknown): SqlValue => (value ? 1 : 0)
// An empty text is stored as NULL.
const filledOrNull = (value: unknown): SqlValue => (value ? (value as SqlValue) : null)

const text = (value: unknown): string => String(value)
const number = (value: unknown): number => Number(value)
const isOne = (value: unknown): boolean => value === 1
const textOrNull = (value: unknown): string | null => (value == null ? null : String(value))
const numberOrZero = (value: unknown): number => (value == null ? 0 : Number(value))
const textOrEmpty = (value: unknown): string => (value == null ? '' : String(value))

type Kind = Pick<Field<unknown>, 'write' | 'read'>

function fields<R>(list: [key: keyof R & string, kind: Kind, extra?: Partial<Field<R>>][]): readonly Field<R>[] {
  return list.map(([key, kind, extra]) => ({ key, column: true, optional: false, ...kind, ...extra }))
}

export const sessionFields = fields<Session>([
  ['id', { write: asIs, read: text }],
  ['title', { write: asIs, read: text }],
  ['created_at', { write: asIs, read: number }],
  ['updated_at', { write: asIs, read: number }],
  ['pinned', { write: flag, read: isOne }],
  ['token_count', { write: asIs, read: numberOrZero }],
  ['origin', { write: asIs, read: (value) => value ?? 'internal' }],
  ['query', { write: orNull, read: textOrNull }],
  ['url', { write: orNull, read: textOrNull }],
  ['subtitle', { write: orNull, read: textOrNull }],
  ['parserMode', { write: asIs, read: asIs }, { column: false }],
])

export const atomFields = fields<Atom>([
  ['id', { write: asIs, read: text }],
  ['title', { write: orEmpty, read: text }],
  ['body', { write: orEmpty, read: text }],
  ['parent_id', { write: orNull, read: textOrNull }],
  ['session_id', { write: asIs, read: text }],
  ['timestamp', { write: asIs, read: number }],
  ['noise', { write: flag, read: isOne }],
  ['depth', { write: orZero, read: numberOrZero }],
  ['raw_content', { write: orEmpty, read: textOrEmpty }],
  ['children_parsed', { write: flag, read: isOne }],
  ['x', { write: orNull, read: number }, { optional: true }],
  ['y', { write: orNull, read: number }, { optional: true }],
  ['color', { write: orNull, read: text }, { optional: true }],
])

export const linkFields = fields<SkiaLink>([
  ['id', { write: asIs, read: text }],
  ['from_id', { write: asIs, read: text }],
  ['to_id', { write: asIs, read: text }],
  ['session_id', { write: asIs, read: text }],
  ['note', { write: filledOrNull, read: text }, { optional: true }],
])

/** The names of the fields that have a column, in their order. */
export const columnNames = <R>(list: readonly Field<R>[]): string[] => list.filter((f) => f.column).map((f) => f.key)

/** The record's column values, in the order of `columnNames`. */
export function columnValues<R>(record: R, list: readonly Field<R>[]): SqlValue[] {
  const source = record as Record<string, unknown>
  return list.filter((f) => f.column).map((f) => f.write(source[f.key]))
}

/** The record a row holds; an optional field only when its column has a value. */
export function fromRow<R>(row: Record<string, unknown>, list: readonly Field<R>[]): R {
  const out: Record<string, unknown> = {}
  for (const f of list) {
    if (!f.column || (f.optional && row[f.key] == null)) continue
    out[f.key] = f.read(row[f.key])
  }
  return out as R
}

/**
 * The record as the session file holds it: the keys in their order, absent
 * ones left out, and so are the optional ones without a value.
 */
export function fileEntries<R>(record: R, list: readonly Field<R>[]): Record<string, unknown> {
  const source = record as Record<string, unknown>
  const out: Record<string, unknown> = {}
  for (const { key, optional } of list) {
    const value = source[key]
    if (optional ? value != null && value !== '' : value !== undefined) out[key] = value
  }
  return out
}
