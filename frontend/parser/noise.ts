// Filler removal: a local pattern filter and an optional second pass by a model.

import { runParser } from '../providers/parser'

export const noiseParagraphPatterns: readonly RegExp[] = [
  /^(sure|certainly|of course|absolutely|happy to help|great question|glad you asked|no problem)[!,.]?\s*$/i,
  /^(let me know if (you have|there are) (any |more )?questions?)[.!]?\s*$/i,
  /^(feel free to (reach out|ask|contact( me)?|get in touch))[.!]?\s*$/i,
  /^(i hope (this|that) (was |is )?(helpful|useful|clear|what you (were |were looking for|needed)))[.!]?\s*$/i,
  /^(does this (make sense|help|answer your question))[?.!]?\s*$/i,
  /^(if (you found|you('ve)? enjoyed|you liked) this (article|post|content|helpful))/i,
  /^(don't forget to (like|share|subscribe)|like and subscribe|share this (article|post|content))/i,
  /^(leave a comment (below|down below)|let me know in the comments?)/i,
  /^(subscribe (to|for) (my|the|our)|follow (me|us) on|check out my (blog|channel|newsletter))/i,
  /^(hit the (bell|notification)|click the (like|subscribe))/i,
  /^(certo|certamente|assolutamente|con piacere|figurati)[!,.]?\s*$/i,
  /^(fammi sapere se hai (altre |qualche )?domande?)[.!]?\s*$/i,
  /^(spero (che questo|di essere stato) (ti )?(sia stato |abbia |sia )?(utile|chiaro|d'aiuto))[.!]?\s*$/i,
]

export const noiseTrailingPatterns: readonly RegExp[] = [
  /\s+let me know if (you have|there are) (any |more )?questions?\.?\s*$/i,
  /\s+feel free to (reach out|ask|contact( me)?|get in touch)\.?\s*$/i,
  /\s+i hope (this|that) (was |is )?(helpful|useful|clear)\.?\s*$/i,
  /\s+does this (make sense|help)\??\s*$/i,
  /\s+let me know in the comments?\.?\s*$/i,
  /\s+fammi sapere se hai (altre |qualche )?domande?\.?\s*$/i,
]

export const noiseModel = 'claude-haiku-4-5-20251001'

export const noiseRemovalPrompt = [
  'You receive a text. Remove noise content only. Return the cleaned text verbatim — do not rephrase, summarize, or restructure anything.',
  '',
  'Noise to remove:',
  '- Multi-sentence AI openers: "Great question! In this response I\'ll...", "Allow me to explain...", "I\'ll help you with that."',
  '- Consecutive trailing filler: multiple closing paragraphs with encouragement, follow-up offers, social CTAs.',
  '- Standalone filler phrases anywhere in the text.',
  '',
  'Do NOT remove:',
  '- Any content with factual, analytical, or structural value.',
  '- Titles, headings, or structural markers.',
  '- Content that is part of an argument or explanation, even if conversational in tone.',
  '',
  'Return only the cleaned text. No preamble. No explanation. No markdown fences.',
].join('\n')

// Every trailing phrase ends in a non-space character and is short, so a match
// ends where the text's trailing white space begins and starts within this many
// characters of it.
const trailingPhraseReach = 200

/**
 * Removes the match of one trailing pattern, `\s+PHRASE…\s*$`. The literal
 * expression retries its leading `\s+` at every position of a white-space run,
 * which is quadratic on long runs; here only the short tail is tried.
 */
function removeTrailing(text: string, pattern: RegExp): string {
  const phrase = new RegExp(pattern.source.replace(/^\\s\+/, '^'), pattern.flags)
  const head = text.trimEnd()
  for (let p = Math.max(1, head.length - trailingPhraseReach); p < head.length; p++) {
    if (!/\s/.test(head.charAt(p - 1)) || !phrase.test(head.slice(p))) continue
    let start = p - 1
    while (start > 0 && /\s/.test(head.charAt(start - 1))) start--
    return text.slice(0, start)
  }
  return text
}

export function filterNoise(text: string): string {
  const kept = text.split(/\n{2,}/).filter((paragraph) => {
    const trimmed = paragraph.trim()
    return trimmed !== '' && !noiseParagraphPatterns.some((pattern) => pattern.test(trimmed))
  })
  if (kept.length > 0) {
    let last = kept[kept.length - 1] as string
    for (const pattern of noiseTrailingPatterns) last = removeTrailing(last, pattern).trimEnd()
    kept[kept.length - 1] = last
  }
  return kept.join('\n\n').trim()
}

export async function removeNoiseWithAi(text: string): Promise<string> {
  try {
    const answer = (await runParser(text, noiseRemovalPrompt, noiseModel)).trim()
    return answer !== '' ? answer : text
  } catch (error) {
    console.warn('[noise-haiku] failed, returning original text —', errorMessage(error))
    return text
  }
}

export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}
