// The two steps of a document export: the chat provider writes a Markdown
// synthesis of the session, then the host writes it as a DOCX or PDF file at a
// path the person picks in the save dialog.
import { sanitizeFileName } from '../../data/session-text'
import { invokeHost } from '../../host/bridge'
import { saveFileDialog } from '../../host/dialogs'
import { chatProviders } from '../../providers/chat'
import type { ProviderId, TokenUsage } from '../../providers/types'

/** Also the file extension. */
export type ExportFormat = 'docx' | 'pdf'

export const exportFormats: readonly { value: ExportFormat; name: string; description: string }[] = [
  { value: 'docx', name: 'DOCX', description: 'editable document' },
  { value: 'pdf', name: 'PDF', description: 'paginated document' },
]

export const exportSystemPrompt = [
  'You are a technical editor.',
  'You receive a series of notes (atoms) and must produce a coherent, well-structured document.',
  'Do NOT list the atoms verbatim: synthesize the content into logical sections with titles and paragraphs.',
  'Use Markdown: # for the main title, ## for sections, plain text for the body.',
  'Do not use lists unless the user instruction asks for one; when it does, write one item per line, each starting with "- " (or "1. " for an ordered list), and never merge several items into a single line.',
  'LANGUAGE: write the document in the same language as the notes.',
  'The wording of these instructions is irrelevant to that choice — match the notes, never this prompt.',
].join(' ')

export const defaultExportName = 'lumeq_export'

/**
 * One request to the provider. The reply's text is returned as the model wrote
 * it: the export commands' block parser reads the Markdown subset it knows and
 * keeps everything else as literal text.
 */
export async function synthesizeDocument(
  providerId: ProviderId,
  atomsText: string,
  instruction: string,
): Promise<{ markdown: string; usage: TokenUsage }> {
  const extra = instruction.trim()
  const content = extra === '' ? atomsText : `${atomsText}\n\nAdditional instruction: ${extra}`
  const reply = await chatProviders[providerId].send([{ role: 'user', content }], exportSystemPrompt)
  return { markdown: reply.text, usage: reply.usage }
}

/** False when the person cancels the save dialog; a rejection of the host command passes through. */
export async function saveDocument(format: ExportFormat, markdown: string, title: string): Promise<boolean> {
  const base = sanitizeFileName(title) || defaultExportName
  const path = await saveFileDialog({
    defaultPath: `${base}.${format}`,
    filters: [{ name: format === 'pdf' ? 'PDF Document' : 'Word Document', extensions: [format] }],
  })
  if (!path) return false
  await invokeHost(format === 'pdf' ? 'export_pdf' : 'export_docx', { markdown, path })
  return true
}
