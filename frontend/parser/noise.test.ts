import { describe, expect, it, vi } from 'vitest'
import { useSettingsStore } from '../stores/settings'
import { useUsageStore } from '../stores/usage'
import { anthropicMessage, textBlock, vendorError } from '../testing/peers/ai-peer'
import { useProviderPeers } from '../testing/peers/provider-peers'
import {
  filterNoise,
  noiseModel,
  noiseParagraphPatterns,
  noiseRemovalPrompt,
  noiseTrailingPatterns,
  removeNoiseWithAi,
} from './noise'

describe('filterNoise', () => {
  it.each([
    ['Sure!', ''],
    ['Sure! Here is the plan: first …', 'Sure! Here is the plan: first …'],
    ['Intro\n\nSubscribe to our newsletter for weekly tips and much more.', 'Intro'],
    ['I hope this was helpful!\n\nSpero che questo sia stato utile.\n\nI hope this helps.', 'I hope this helps.'],
    [
      'Restart the service. Let me know if you have any questions.\n\nStep two. Let me know if you have any questions.',
      'Restart the service. Let me know if you have any questions.\n\nStep two.',
    ],
    ['Call support and let me know if you have questions', 'Call support and'],
    ['\n  One\n\n\n\n\nTwo  \n\n', 'One\n\nTwo'],
    ['a\r\n\r\nb', 'a\r\n\r\nb'],
    ["Certo!\n\nDon't forget to like this post\n\nLet me know in the comments", ''],
    ['Text\n\n   \n\nDoes this make sense?', 'Text'],
    ['Done. Does this help? Feel free to ask.', 'Done.'],
    [
      'Keep the inner  spacing \n\nEnd text   fammi sapere se hai altre domande.  ',
      'Keep the inner  spacing \n\nEnd text',
    ],
    ['Absolutely, of course', 'Absolutely, of course'],
    ['questions? let me know if you have questions', 'questions?'],
    ['let me know if you have questions', ''],
    ['', ''],
  ])('%j → %j', (text, filtered) => {
    expect(filterNoise(text)).toBe(filtered)
  })

  it('keeps the literal pattern data', () => {
    expect(noiseParagraphPatterns).toHaveLength(13)
    expect(noiseTrailingPatterns).toHaveLength(6)
    for (const pattern of [...noiseParagraphPatterns, ...noiseTrailingPatterns]) expect(pattern.flags).toBe('i')
  })

  it('trailing patterns behave as their literal expressions on ordinary text', () => {
    const samples = [
      'Try it.\tlet me know if there are more questions.  ',
      'ok feel free to contact me',
      'All set\n\ni hope that is clear.',
      'x  does this help?',
      'leave it. Let me know in the comment',
      'ciao fammi sapere se hai qualche domanda',
      'nothing to trim here',
      'wordlet me know if you have questions',
    ]
    for (const sample of samples) {
      let expected = sample
      for (const pattern of noiseTrailingPatterns) expected = expected.replace(pattern, '').trimEnd()
      expect(filterNoise(sample), sample).toBe(expected.trim())
    }
  })

  it('stays fast on a paragraph of megabytes of white space', () => {
    const text = 'x' + ' '.repeat(2 * 1024 * 1024) + 'y'
    const started = performance.now()
    expect(filterNoise(text)).toBe(text)
    expect(performance.now() - started).toBeLessThan(3000)
  })
})

describe('removeNoiseWithAi', () => {
  const peers = useProviderPeers()

  it('sends the text with the noise prompt and model, and returns the trimmed answer', async () => {
    peers.cloud.reply(anthropicMessage([textBlock('  cleaned text \n')], { input_tokens: 4, output_tokens: 2 }))
    await expect(removeNoiseWithAi('raw text')).resolves.toBe('cleaned text')
    expect(peers.cloud.requests[0]!.body).toMatchObject({
      model: noiseModel,
      system: noiseRemovalPrompt,
      messages: [{ role: 'user', content: 'raw text' }],
    })
    expect(noiseModel).toBe('claude-haiku-4-5-20251001')
    expect(useUsageStore().sessionParserInput).toBe(4)
  })

  it.each([
    ['an empty answer', () => anthropicMessage([textBlock('  ')])],
    ['a vendor error', () => vendorError(401, 'bad key')],
  ])('returns its input after %s', async (_, reply) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    peers.cloud.reply(reply())
    await expect(removeNoiseWithAi('keep me')).resolves.toBe('keep me')
    warn.mockRestore()
  })

  it('warns and returns its input when no key is configured', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    useSettingsStore().anthropicKey = ''
    await expect(removeNoiseWithAi('keep me')).resolves.toBe('keep me')
    expect(warn).toHaveBeenCalledWith(
      '[noise-haiku] failed, returning original text —',
      'No Anthropic API key configured. Add it in Settings.',
    )
    expect(peers.cloud.requests).toHaveLength(0)
    warn.mockRestore()
  })
})

describe('noiseRemovalPrompt', () => {
  it('is the thirteen lines joined by line feeds', () => {
    const lines = noiseRemovalPrompt.split('\n')
    expect(lines).toHaveLength(13)
    expect(lines[3]).toBe(
      '- Multi-sentence AI openers: "Great question! In this response I\'ll...", "Allow me to explain...", "I\'ll help you with that."',
    )
    expect(noiseRemovalPrompt.endsWith('No markdown fences.')).toBe(true)
  })
})
