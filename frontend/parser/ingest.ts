// One incoming text (a chat answer or a page) becomes a root atom and its
// first level of children, found by the global parser mode.

import type { Atom, ParsedItem, ParserMode } from '../data/types'
import { runParser } from '../providers/parser'
import { useSettingsStore } from '../stores/settings'
import { answerText } from '../data/answer-text'
import { buildAtomsFromItems, buildRootAtom, isAnswerItem } from './atoms'
import {
  findFirstHeading,
  cleanAiAnswer,
  detectFormat,
  parseHtmlSections,
  splitChatTurns,
  splitMarkdownSections,
  stripTags,
} from './formats'
import { errorMessage, filterNoise, removeNoiseWithAi } from './noise'
import { bigText, yieldToFrame } from '../data/yield'

export const preamblePattern =
  /^(ecco|here is|here's|certo|sure|of course|ok|okay|this is|questo è|di seguito|below you|certainly|absolutely)/i

export const firstLevelPrompt = [
  'You receive a text that may have implicit structure (numbered sections, bold titles, paragraph breaks, capitalized headings, etc.).',
  '',
  'Identify ONLY the TOP-LEVEL sections — major divisions, not sub-items.',
  'A numbered list (1. 2. 3.) inside a section is NOT top-level structure.',
  'Bold ingredient names inside "Ingredients" are NOT top-level structure.',
  '',
  'Extract titles verbatim or near-verbatim. Return [] if no clear top-level structure exists.',
  '',
  'Return a JSON array of 3 to 8 items: "title" (max 60 chars) and "raw_content" (verbatim text of that section, exact copy).',
  'No preamble. No markdown fences. No explanation.',
  'Schema: [{"title":"...","raw_content":"..."}]',
].join('\n')

export const semanticFirstLevelPrompt = [
  'You receive a block of text. Identify 3 to 8 TOP-LEVEL macro-sections by topic — the highest level of organization, not sub-details.',
  '',
  'Think: if this were a document, what would be the chapter titles?',
  'NOT paragraph titles, NOT item labels — chapters.',
  '',
  'For a recipe: "Ingredients" and "Procedure" are top-level.',
  '"Guanciale preparation" is a sub-step inside Procedure — do NOT include it.',
  '',
  'TITLE RULE: if the text already contains an explicit title or heading for a section, use it verbatim. Rephrase or invent a title only where no explicit title exists.',
  '',
  'Return a JSON array. Each item: "title" (max 60 chars) and "raw_content" (verbatim text of that section, exact copy from input).',
  'No preamble. No markdown fences. No explanation.',
  'Schema: [{"title":"...","raw_content":"..."}]',
].join('\n')

export function deriveTitle(text: string, fallback: string): string {
  const heading = /^#{1,2}\s+(.+)/m.exec(text)
  if (heading) return (heading[1] ?? '').trim()
  const h1 = findFirstHeading(text, '1')
  if (h1) return stripTags(h1.inner)
  for (const line of text.split('\n')) {
    const cleaned = line.replace(/[#*_`<>]/g, '').trim()
    if (cleaned.length > 8 && !preamblePattern.test(cleaned)) return cleaned
  }
  return fallback
}

/** An AI first-level parse; null when it fails or finds nothing. */
export async function extractFirstLevelFallback(
  text: string,
  mode: ParserMode,
  model?: string | null,
): Promise<ParsedItem[] | null> {
  const prompt = mode === 'semantic' ? semanticFirstLevelPrompt : firstLevelPrompt
  try {
    const parsed: unknown = JSON.parse(cleanAiAnswer(await runParser(text, prompt, model)))
    if (!Array.isArray(parsed)) return null
    const items = parsed
      .filter(isAnswerItem)
      .map((element) => ({ title: answerText(element.title), raw_content: answerText(element.raw_content) }))
    return items.length === 0 ? null : items
  } catch (error) {
    console.error('[atom-parser] extractFirstLevelFallback failed —', errorMessage(error))
    return null
  }
}

function syntacticItems(text: string, deep: boolean): ParsedItem[] {
  switch (detectFormat(text)) {
    case 'html':
      return parseHtmlSections(text, deep)
    case 'chat':
      return splitChatTurns(text)
    case 'markdown':
      return splitMarkdownSections(text)
    default:
      return []
  }
}

export async function ingestText(
  text: string,
  sessionId: string,
  fallbackTitle: string,
  includeNoise: boolean,
): Promise<Atom[]> {
  const settings = useSettingsStore()
  const mode = settings.parserMode
  // A big text takes a while: a frame is drawn between finding the items and
  // building their atoms. (The pattern filter before the split is short.)
  const step = text.length >= bigText ? yieldToFrame : async () => {}
  let current = text
  if (!includeNoise) {
    current = filterNoise(current)
    if (settings.accurateNoise) current = await removeNoiseWithAi(current)
  }
  if (mode === 'semantic' && detectFormat(current) === 'html') current = stripTags(current)
  const title = mode === 'syntactic' ? fallbackTitle : deriveTitle(current, fallbackTitle)
  const root = buildRootAtom(title, current, sessionId, '')

  let items: ParsedItem[] | null = null
  if (mode === 'ai') items = splitMarkdownSections(current)
  else if (mode === 'syntactic') items = syntacticItems(current, settings.syntacticDeep)
  else if (mode === 'semantic') items = await extractFirstLevelFallback(current, 'semantic')
  await step()

  if (!items || items.length === 0) {
    root.unstructured = true
    return [root]
  }
  const children = buildAtomsFromItems(items, sessionId, root.id, 1)
  root.children_parsed = true
  return [root, ...children]
}
