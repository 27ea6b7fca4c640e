import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useSessionsStore } from '../../stores/sessions'
import { useSettingsStore } from '../../stores/settings'
import { useTestDatabase } from '../../testing/database'
import {
  anthropicMessage,
  geminiResponse,
  openaiCompletion,
  textBlock,
  vendorError,
  type PeerReply,
} from '../../testing/peers/ai-peer'
import { useProviderPeers } from '../../testing/peers/provider-peers'
import ExportModal from './ExportModal.vue'
import { chatCounters, deferred, find, get, mountDialog, sessionWith, text } from '../../testing/dialogs'

const sqlite = useTestDatabase()
const peers = useProviderPeers()

const systemPrompt =
  'You are a technical editor. You receive a series of notes (atoms) and must produce a coherent, well-structured document. Do NOT list the atoms verbatim: synthesize the content into logical sections with titles and paragraphs. Use Markdown: # for the main title, ## for sections, plain text for the body. Do not use lists unless the user instruction asks for one; when it does, write one item per line, each starting with "- " (or "1. " for an ordered list), and never merge several items into a single line. LANGUAGE: write the document in the same language as the notes. The wording of these instructions is irrelevant to that choice — match the notes, never this prompt.'

const atoms = [
  { title: 'Sales', body: 'Up 12% in Q3.' },
  { title: 'Costs', body: 'Flat.' },
]
const context = '[ATOM: Sales]\nUp 12% in Q3.\n\n[ATOM: Costs]\nFlat.'

// The host's side of an export: the save dialog answers a path, the export commands record what they got.
let dialogAnswer: () => unknown
let exportAnswer: () => unknown
beforeEach(() => {
  dialogAnswer = () => '/home/me/out.docx'
  exportAnswer = () => null
  const host = sqlite().host
  host.on('dialog:save', () => dialogAnswer())
  host.on('export_docx', () => exportAnswer())
  host.on('export_pdf', () => exportAnswer())
})
afterEach(() => {
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

const hostCalls = (...commands: string[]) =>
  sqlite()
    .host.calls.filter((c) => commands.includes(c.command))
    .map(({ command, args }) => ({ command, args }))
const peerBody = () => peers.cloud.requests[0]!.body as { system: string; messages: { content: string }[] }
const idle = () => vi.waitFor(() => expect(text('.export-modal__generate')).toBe('Generate'), { timeout: 5000 })
const generate = () => get('.export-modal__generate').trigger('click')
const chooseFormat = (value: string) => get(`.export-modal__format-input[value="${value}"]`).setValue(true)
const status = () => find('.export-modal__status')?.text() ?? null

describe('ExportModal layout', () => {
  it.each([
    ['no active session', async () => undefined],
    ['a session without atoms', async () => void useSessionsStore().createSession('Empty', { origin: 'internal' })],
  ])('with %s only the empty text is shown', async (_, arrange) => {
    await arrange()
    mountDialog(ExportModal)
    expect(text('.export-modal__title')).toBe('Export session')
    expect(text('.export-modal__empty')).toBe('This session has no atoms to export.')
    expect(find('.export-modal__generate')).toBeNull()
    expect(find('.export-modal__formats')).toBeNull()
  })

  it('shows the fields in order, DOCX chosen, Generate enabled with an empty instruction', async () => {
    await sessionWith(atoms)
    useSessionsStore().activeModel = 'gemini'
    mountDialog(ExportModal)
    expect(text('.export-modal__provider')).toBe('Gemini')
    expect([...document.querySelectorAll('.export-modal__label')].map((l) => l.textContent?.trim())).toEqual([
      'Format',
      'Instruction (optional)',
    ])
    const options = [...document.querySelectorAll('.export-modal__format')]
    expect(
      options.map((o) => [
        o.querySelector('.export-modal__format-name')?.textContent,
        o.querySelector('.export-modal__format-description')?.textContent,
      ]),
    ).toEqual([
      ['DOCX', 'editable document'],
      ['PDF', 'paginated document'],
    ])
    expect(options.map((o) => o.classList.contains('export-modal__format--chosen'))).toEqual([true, false])
    expect((get('.export-modal__format-input[value="docx"]').element as HTMLInputElement).checked).toBe(true)
    expect(get('.export-modal__instruction').attributes('placeholder')).toBe(
      'e.g. write a report, summarize by theme, recipe format — leave empty to let the model decide',
    )
    expect(text('.export-modal__count')).toBe(`2 atoms · ~${Math.ceil(context.length / 4)} tokens`)
    expect(get('.export-modal__generate').attributes('disabled')).toBeUndefined()
    expect(status()).toBeNull()
  })

  it('counts the instruction as typed, and warns at 80 % of the budget', async () => {
    // 24 units of context
    await sessionWith([{ title: 'T', body: 'x'.repeat(14) }], 'One')
    useSettingsStore().tokenBudget = 10
    mountDialog(ExportModal)
    expect(text('.export-modal__count')).toBe('1 atom · ~6 tokens')
    expect(find('.export-modal__warning')).toBeNull()
    await get('.export-modal__instruction').setValue('  \n  \n')
    expect(text('.export-modal__count')).toBe('1 atom · ~8 tokens')
    expect(text('.export-modal__warning')).toBe(
      'This session is large (~8 tokens, budget 10). The request may be costly or hit model limits.',
    )
  })
})

describe('generateDocument', () => {
  it.each([
    { instruction: '', content: context },
    { instruction: ' \n\t ', content: context },
    { instruction: '  write a report \n', content: `${context}\n\nAdditional instruction: write a report` },
  ])('sends one request for the instruction $instruction', async ({ instruction, content }) => {
    await sessionWith(atoms)
    peers.cloud.reply(anthropicMessage([textBlock('# Doc')]))
    mountDialog(ExportModal)
    await get('.export-modal__instruction').setValue(instruction)
    await generate()
    await idle()
    expect(peers.cloud.requests).toHaveLength(1)
    expect(peerBody().system).toBe(systemPrompt)
    expect(peerBody().messages).toEqual([{ role: 'user', content }])
  })

  it.each([
    { format: 'docx', command: 'export_docx', filter: 'Word Document' },
    { format: 'pdf', command: 'export_pdf', filter: 'PDF Document' },
  ])(
    '$format: proposes the sanitised title, writes the synthesis unchanged and says "Document saved."',
    async ({ format, command, filter }) => {
      await sessionWith(atoms, 'Q3 Report: Sales/Costs')
      const synthesis = '<think>plan</think>\n```md\n# Q3\n```\n  **Sales** up\n\n<b>raw</b>'
      peers.cloud.reply(anthropicMessage([textBlock(synthesis)], { input_tokens: 30, output_tokens: 12 }))
      dialogAnswer = () => `/home/me/report.${format}`
      mountDialog(ExportModal)
      await chooseFormat(format)
      await generate()
      await idle()
      expect(hostCalls('dialog:save', 'export_docx', 'export_pdf')).toEqual([
        {
          command: 'dialog:save',
          args: { defaultPath: `q3_report__sales_costs.${format}`, filters: [{ name: filter, extensions: [format] }] },
        },
        { command, args: { markdown: synthesis, path: `/home/me/report.${format}` } },
      ])
      expect(get('.export-modal__status').classes()).toContain('export-modal__status--saved')
      expect(status()).toBe('Document saved.')
      expect(chatCounters()).toEqual([30, 12, 30, 12])
    },
  )

  it.each([
    ['Отчёт', '_____.docx'],
    ['日本 😀', '_____.docx'],
    ['', 'lumeq_export.docx'],
    ['!!!', '___.docx'],
  ])('the title %j proposes %j', async (title, name) => {
    await sessionWith(atoms, title)
    peers.cloud.reply(anthropicMessage([textBlock('x')]))
    mountDialog(ExportModal)
    await generate()
    await idle()
    expect(hostCalls('dialog:save')[0]!.args.defaultPath).toBe(name)
  })

  it('passes an empty synthesis on to the export command', async () => {
    await sessionWith(atoms)
    useSessionsStore().activeModel = 'gemini'
    peers.cloud.reply(geminiResponse(''))
    mountDialog(ExportModal)
    await generate()
    await idle()
    expect(hostCalls('export_docx')).toEqual([
      { command: 'export_docx', args: { markdown: '', path: '/home/me/out.docx' } },
    ])
    expect(status()).toBe('Document saved.')
  })

  it('a cancelled save dialog writes nothing and shows nothing; the synthesis was counted', async () => {
    await sessionWith(atoms)
    useSessionsStore().activeModel = 'ollama'
    peers.ollama.reply(openaiCompletion('# Doc', { prompt_tokens: 8, completion_tokens: 3 }))
    dialogAnswer = () => null
    mountDialog(ExportModal)
    await generate()
    await idle()
    expect(hostCalls('export_docx', 'export_pdf')).toEqual([])
    expect(status()).toBeNull()
    expect(chatCounters()).toEqual([8, 3, 8, 3])
  })

  it('shows the host rejection unchanged, line breaks kept, after counting the synthesis', async () => {
    await sessionWith(atoms)
    peers.cloud.reply(anthropicMessage([textBlock('# Doc')], { input_tokens: 4, output_tokens: 2 }))
    exportAnswer = () => {
      throw 'cannot create file: /locked/out.docx: Permission denied\n(second line)'
    }
    mountDialog(ExportModal)
    await generate()
    await idle()
    const shown = get('.export-modal__status')
    expect(shown.classes()).toContain('export-modal__status--error')
    expect(shown.element.textContent).toBe('cannot create file: /locked/out.docx: Permission denied\n(second line)')
    expect(chatCounters()).toEqual([4, 2, 4, 2])
  })

  it.each([
    ['a vendor error', () => peers.cloud.reply(vendorError(400, 'prompt is too long')), /prompt is too long/],
    [
      'a missing key',
      () => (useSettingsStore().anthropicKey = ''),
      /^No Anthropic API key configured\. Add it in Settings\.$/,
    ],
  ])('%s ends the run before any dialog, counting nothing', async (_, arrange, message) => {
    await sessionWith(atoms)
    arrange()
    mountDialog(ExportModal)
    await generate()
    await idle()
    expect(status()).toMatch(message)
    expect(hostCalls('dialog:save')).toEqual([])
    expect(chatCounters()).toEqual([0, 0, 0, 0])
  })

  it('a new run clears the previous status', async () => {
    await sessionWith(atoms)
    const second = deferred<PeerReply>()
    peers.cloud.reply(anthropicMessage([textBlock('# Doc')]), () => second.promise)
    mountDialog(ExportModal)
    await generate()
    await idle()
    expect(status()).toBe('Document saved.')
    await generate()
    expect(status()).toBeNull()
    second.resolve(vendorError(400, 'prompt is too long'))
    await idle()
    expect(status()).toMatch(/prompt is too long/)
  })
})

describe('busy and closing', () => {
  it('refuses every control and the closing through both stages, then returns to idle', async () => {
    await sessionWith(atoms)
    const reply = deferred<PeerReply>()
    const path = deferred<string>()
    peers.cloud.reply(() => reply.promise)
    dialogAnswer = () => path.promise
    const wrapper = mountDialog(ExportModal)
    await generate()

    const refusesEverything = async (stage: string) => {
      expect(text('.export-modal__generate')).toBe(stage)
      expect(get('.export-modal__generate').attributes('disabled')).toBeDefined()
      expect(get('.export-modal__instruction').attributes('disabled')).toBeDefined()
      for (const input of document.querySelectorAll('.export-modal__format-input'))
        expect((input as HTMLInputElement).disabled).toBe(true)
      expect(get('.export-modal__format').classes()).toContain('export-modal__format--disabled')
      await get('.export-modal__close').trigger('click')
      await get('.export-overlay').trigger('click')
      await generate()
      expect(wrapper.emitted('close')).toBeUndefined()
    }
    await refusesEverything('Synthesizing…')
    reply.resolve(anthropicMessage([textBlock('# Doc')]))
    await vi.waitFor(() => expect(text('.export-modal__generate')).toBe('Generating file…'), { timeout: 5000 })
    await refusesEverything('Generating file…')
    path.resolve('/home/me/out.docx')
    await idle()
    expect(peers.cloud.requests).toHaveLength(1)
    expect(hostCalls('dialog:save', 'export_docx')).toHaveLength(2)

    await get('.export-modal__close').trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('keeps PDF chosen across a closing and reopening but empties the instruction and the status', async () => {
    await sessionWith(atoms)
    peers.cloud.reply(anthropicMessage([textBlock('# Doc')]))
    const wrapper = mountDialog(ExportModal)
    await chooseFormat('pdf')
    await get('.export-modal__instruction').setValue('as a recipe')
    await generate()
    await idle()
    expect(status()).toBe('Document saved.')
    await get('.export-overlay').trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(1)
    await wrapper.setProps({ open: false })
    expect(find('.export-modal')).toBeNull()
    await wrapper.setProps({ open: true })
    expect((get('.export-modal__format-input[value="pdf"]').element as HTMLInputElement).checked).toBe(true)
    expect(get('.export-modal__format--chosen').text()).toContain('PDF')
    expect((get('.export-modal__instruction').element as HTMLTextAreaElement).value).toBe('')
    expect(status()).toBeNull()
  })

  it('a click inside the dialog does not close it', async () => {
    await sessionWith(atoms)
    const wrapper = mountDialog(ExportModal)
    await get('.export-modal').trigger('click')
    await get('.export-modal__count').trigger('click')
    expect(wrapper.emitted('close')).toBeUndefined()
  })
})
