// Records shared across the front end. Field names of the stored records are
// the database's column names, so rows and records map one to one.

export type ProviderId = 'claude' | 'gpt' | 'gemini' | 'ollama'

export type ParserMode = 'manual' | 'ai' | 'syntactic' | 'semantic'

export type SessionOrigin = 'internal' | 'extension'

export interface Session {
  id: string
  title: string
  /** Milliseconds since 1970. */
  created_at: number
  /** Milliseconds since 1970. */
  updated_at: number
  pinned: boolean
  token_count: number
  origin: SessionOrigin
  query?: string | null
  url?: string | null
  subtitle?: string | null
  /** Memory and session files only; there is no column for it. */
  parserMode?: ParserMode
}

export interface Atom {
  id: string
  title: string
  body: string
  /** Null for a root. */
  parent_id: string | null
  session_id: string
  /** Milliseconds since 1970; the load order. */
  timestamp: number
  noise: boolean
  depth: number
  /** The text from which children are parsed. */
  raw_content: string
  children_parsed: boolean
  x?: number | null
  y?: number | null
  color?: string | null
  /** Memory only. */
  relevant?: boolean
  /** Memory only. */
  unstructured?: boolean
}

export interface SkiaLink {
  id: string
  from_id: string
  to_id: string
  session_id: string
  note?: string
}

/** A section or block found by a parser; parent_index points into the same list. */
export interface ParsedItem {
  title: string
  raw_content: string
  parent_index?: number | null
}

/** One element of the JSON array a parsing model returns; parent_id is an index into that array. */
export interface AiAtomItem {
  title: string
  body: string
  parent_id: number | null
  noise: boolean
}

export type ChatRole = 'user' | 'assistant'

export interface ChatMessage {
  role: ChatRole
  content: string
}

/** Canvas units; may be negative. */
export interface Position {
  x: number
  y: number
}

export interface PositionUpdate {
  id: string
  x: number
  y: number
}

/** A colour given to one atom; null clears it. */
export interface AtomColor {
  id: string
  color: string | null
}

/** Atom id → where that atom stands on the canvas. */
export type PositionMap = Record<string, Position>

/** One undo step: copies of every atom in memory and of their positions. */
export interface Snapshot {
  atoms: Atom[]
  positions: PositionMap
}

export interface Settings {
  defaultModel: ProviderId
  tokenBudget: number
  noiseDefault: boolean
  accurateNoise: boolean
  parserProvider: ProviderId
  parserModel: string
  parserMode: ParserMode
  claudeChatModel: string
  gptChatModel: string
  geminiChatModel: string
  ollamaChatModel: string
  forceTouch: boolean
  showButtonLabels: boolean
  syntacticDeep: boolean
  showMedia: boolean
  previewDescription: boolean
}

export type SecretKeyName = 'anthropicKey' | 'openaiKey' | 'googleKey'

export interface UsageCounters {
  chatInput: number
  chatOutput: number
  parserInput: number
  parserOutput: number
}

/** A page sent by the browser extension, as the host event "lumeq://extract" carries it. */
export interface ExtractPayload {
  html: string
  source_url?: string | null
  source_title?: string | null
}
