// Expanding an atom cuts its raw content once more into child atoms. The
// expanders return the new atoms only; the atoms store adds and saves them.

import type { Atom } from '../data/types'
import { betterParserModels, runParser } from '../providers/parser'
import { useSettingsStore } from '../stores/settings'
import { buildAtomsFromItems, buildAtomsFromJson, cutTitle, makeAtom } from './atoms'
import {
  cleanAiAnswer,
  detectFormat,
  parseHtmlSections,
  splitMarkdownSections,
  stripTags,
  type ParsedItem,
} from './formats'
import { extractFirstLevelFallback } from './ingest'

export interface ParentContext {
  parentTitle: string
  parentBody: string
  /** At most two titles above the parent, the higher one first. */
  ancestorTitles: string[]
}

export interface ChainNode {
  title: string
  text: string
}

const jsonSchemaLine = 'Schema: [{"title":"...","body":"...","parent_id":null,"noise":false}]'

export const structureExtractorPrompt = [
  'You are a structure extractor. You receive text and return a JSON array of atoms. Do NOT rephrase, summarize, interpret, or invent content.',
  '',
  'HIERARCHY RULES — apply in order:',
  '1. "##" heading → parent_id: null',
  '2. "###" heading → parent_id: index of nearest preceding "##" atom',
  '3. "####" heading → parent_id: index of nearest preceding "###" atom',
  '4. Each "* item", "- item", or "1. item" inside a section → its own atom, parent_id: index of that section\'s atom',
  "5. A standalone paragraph inside a section (not a heading) → its own atom, parent_id: index of that section's atom",
  '6. If no markdown: top-level blocks are roots, indented/nested content are children',
  '',
  'CRITICAL: bullet points and labeled fields MUST each become a separate child atom. Do NOT bundle them into the parent body.',
  '',
  'FIELD RULES:',
  '- title: taken verbatim from the heading or the key part of the item. Max 60 chars.',
  '- body: the original text of that item or section intro, unchanged.',
  '- noise: true ONLY for pure filler (greetings, "let me know", disclaimers).',
  '',
  'Return ONLY a JSON array. No preamble. No markdown fences. No explanation.',
  jsonSchemaLine,
].join('\n')

export function buildChunkPrompt(sectionTitle: string, context?: ParentContext | null): string {
  const lines = [
    `You receive a text chunk belonging to the section titled "${sectionTitle}". Decompose it into atomic conceptual units — each atom is one clear, self-contained idea or fact.`,
    '',
  ]
  if (context) {
    lines.push('CONTEXT (use only to resolve references — do not include in output):')
    if (context.ancestorTitles.length > 0) {
      lines.push(`Ancestor chain (root → parent): ${context.ancestorTitles.join(' → ')}`)
    }
    lines.push(`Parent atom title: "${context.parentTitle}"`)
    if (context.parentBody !== '' && context.parentBody !== context.parentTitle) {
      lines.push(`Parent atom body: "${context.parentBody}"`)
    }
    lines.push('')
  }
  lines.push(
    'RULES:',
    '- Do NOT rephrase, summarize, or invent content',
    '- title: key phrase taken verbatim or near-verbatim from the text, max 60 chars',
    '- body: verbatim text of that idea, unchanged',
    '- parent_id: null for top-level ideas, index of parent atom for nested sub-ideas',
    '- noise: true only for pure filler',
    '',
    'The chunk is already thematically focused — do not re-group by topic, only decompose into atomic units.',
    '',
    'Return ONLY a JSON array. No preamble. No markdown fences.',
    jsonSchemaLine,
  )
  return lines.join('\n')
}

export function buildChainPrompt(ancestors: ChainNode[], node: ChainNode): string {
  const chain = [...ancestors, node].map(
    (n, i) => `[${i}] ${n.title}${n.text !== '' && n.text !== n.title ? `: ${n.text}` : ''}`,
  )
  return [
    'You receive a node from a hierarchical structure. Your task is to decompose the LAST node into its sub-concepts or sub-topics, using the full chain as context to understand its meaning.',
    '',
    'CHAIN (from root to current node):',
    ...chain,
    '',
    `Decompose node [${ancestors.length}] into child atoms. Each child is one clear, self-contained idea or sub-topic derived from that node's content.`,
    '',
    'RULES:',
    '- Use the chain ONLY as context — do not include ancestor content in the output',
    '- title: concise label for the sub-concept, max 60 chars',
    '- body: a brief description or the verbatim relevant text, unchanged',
    '- parent_id: null for top-level children, index of parent atom for nested ones',
    '- noise: false unless pure filler',
    '',
    'Return ONLY a JSON array. No preamble. No markdown fences.',
    jsonSchemaLine,
  ].join('\n')
}

/** The text of an atom's source as a person reads it: without tags, or as it stands when nothing else is left. */
export const readableText = (raw: string): string => stripTags(raw) || raw

/** The one child that stands for an atom whose text could not be cut. */
function singleChild(atom: Atom, sessionId: string, title: string, body: string): Atom[] {
  return [
    makeAtom({
      title,
      body,
      raw_content: atom.raw_content,
      parent_id: atom.id,
      session_id: sessionId,
      depth: atom.depth + 1,
    }),
  ]
}

function jsonList(parsed: unknown): unknown[] {
  if (!Array.isArray(parsed)) throw new Error('The parser answer is not a JSON array')
  return parsed
}

export async function retryFirstLevel(atom: Atom, sessionId: string): Promise<Atom[] | null> {
  const settings = useSettingsStore()
  const mode = settings.parserMode
  if (mode === 'manual') return null
  const model = betterParserModels[settings.parserProvider] ?? settings.parserModel
  const items = await extractFirstLevelFallback(atom.raw_content, mode, model)
  if (!items) return null
  return buildAtomsFromItems(items, sessionId, atom.id, 1)
}

export async function deepParseWithAi(atom: Atom, sessionId: string, context?: ParentContext | null): Promise<Atom[]> {
  const settings = useSettingsStore()
  const prompt = settings.parserMode === 'semantic' ? buildChunkPrompt(atom.title, context) : structureExtractorPrompt
  const fallback = () => singleChild(atom, sessionId, 'Raw content', atom.raw_content)
  const request = () => runParser(atom.raw_content, prompt)
  let answer: string
  try {
    answer = await request()
  } catch {
    return fallback()
  }
  let parsed: unknown
  try {
    parsed = JSON.parse(cleanAiAnswer(answer))
  } catch {
    // Only an unparsable answer is asked again; a failed request is not.
    try {
      parsed = JSON.parse(cleanAiAnswer(await request()))
    } catch {
      return fallback()
    }
  }
  return buildAtomsFromJson(jsonList(parsed), sessionId, atom.depth + 1, atom.id)
}

export async function decomposeChain(atom: Atom, ancestors: ChainNode[], sessionId: string): Promise<Atom[]> {
  const nodeText = stripTags(atom.raw_content) || atom.title
  const prompt = buildChainPrompt(ancestors, { title: atom.title, text: nodeText })
  const attempt = async (): Promise<unknown> => JSON.parse(cleanAiAnswer(await runParser(atom.raw_content, prompt)))
  let parsed: unknown
  try {
    parsed = await attempt()
  } catch {
    try {
      parsed = await attempt()
    } catch {
      return singleChild(atom, sessionId, atom.title, nodeText)
    }
  }
  return buildAtomsFromJson(jsonList(parsed), sessionId, atom.depth + 1, atom.id)
}

function headingLevelItems(text: string, level: number): ParsedItem[] {
  const startsHeading = new RegExp(`^#{${level}}\\s`)
  if (!new RegExp(`^#{${level}}\\s`, 'm').test(text)) return []
  return text
    .split(new RegExp(`^(?=#{${level}}\\s)`, 'm'))
    .map((chunk) => chunk.trim())
    .filter((chunk) => startsHeading.test(chunk))
    .map((chunk) => {
      const heading = /^#{2,6}\s+(.+)/.exec(chunk)
      const title = heading ? (heading[1] ?? '').trim() : (chunk.split('\n')[0] ?? '').trim()
      return { title: cutTitle(title), raw_content: chunk }
    })
}

function bulletItems(text: string): ParsedItem[] {
  const marker = /^[ \t]*[-*+]\s+/
  const items: ParsedItem[] = []
  for (const line of text.split('\n')) {
    if (!marker.test(line)) continue
    const rest = line.replace(marker, '').trim()
    const label = /^\*{1,2}([^*:]+)\*{1,2}:?\s*(.*)/.exec(rest)
    if (label) {
      const after = (label[2] ?? '').trim()
      items.push({ title: cutTitle((label[1] ?? '').trim()), raw_content: after !== '' ? after : rest })
    } else {
      items.push({ title: cutTitle(rest), raw_content: rest })
    }
  }
  return items
}

export function expandMarkdown(atom: Atom, sessionId: string): Atom[] {
  const text = atom.raw_content
  const own = /^(#{2,5})\s/.exec(text)
  const ownLevel = own ? (own[1] ?? '').length : 1
  for (let level = Math.min(ownLevel + 1, 6); level <= 6; level++) {
    const items = headingLevelItems(text, level)
    if (items.length > 0) return buildAtomsFromItems(items, sessionId, atom.id, atom.depth + 1)
  }
  return buildAtomsFromItems(bulletItems(text), sessionId, atom.id, atom.depth + 1)
}

export function expandHtml(atom: Atom, sessionId: string): Atom[] {
  const raw = atom.raw_content
  const format = detectFormat(raw)
  const items =
    format === 'html' ? parseHtmlSections(raw, true) : format === 'markdown' ? splitMarkdownSections(raw) : []
  if (items.length > 0) return buildAtomsFromItems(items, sessionId, atom.id, atom.depth + 1)
  return singleChild(atom, sessionId, atom.title, readableText(raw))
}
