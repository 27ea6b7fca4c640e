// Page logic of the ingest benchmark: a syntactic, deep ingest of a 2 MiB page
// with 2,000 headings, timed against the web view's own DOM parser on the same
// text in the same run. Bundled by run.mjs and run inside a WebKitGTK page.

import { createPinia, setActivePinia } from 'pinia'
import { buildAtomsFromItems } from '../../frontend/parser/atoms'
import { blockTextsFromDocument, parseHtmlSections } from '../../frontend/parser/formats'
import { blockTextsFromMarkup } from '../../frontend/parser/html-blocks'
import { ingestText } from '../../frontend/parser/ingest'
import { filterNoise } from '../../frontend/parser/noise'
import { useSettingsStore } from '../../frontend/stores/settings'

export const pageBytes = 2 * 1024 * 1024
export const headingCount = 2000

/** A deterministic page: headings of levels 1 to 3, each with paragraphs, a list and a quote. */
export function makeBenchPage(bytes = pageBytes, headings = headingCount): string {
  const parts: string[] = ['<!doctype html><html><head><title>Bench</title></head><body><article>']
  const perSection = Math.floor(bytes / headings)
  for (let i = 0; i < headings; i++) {
    const level = 1 + (i % 3)
    let section =
      `<h${level} id="s${i}">Section ${i} heading</h${level}>` +
      `<p>Paragraph ${i} opens with <b>bold</b> words &amp; an <a href="#s${i}">anchor</a>.</p>` +
      `<ul><li>First item of ${i}</li><li>Second item of ${i}<ul><li>nested</li></ul></li><li>ok</li></ul>` +
      `<blockquote>Quoted text in section ${i}</blockquote><div><span>Wrapped</span> text <p>Inner paragraph ${i}</p></div>`
    const filler = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '
    while (section.length + filler.length + 7 < perSection) section += `<p>${filler}</p>`
    parts.push(section.padEnd(perSection, ' '))
  }
  parts.push('</article></body></html>')
  return parts.join('')
}

export interface BenchResult {
  engine: string
  bytes: number
  headings: number
  atoms: number
  runs: number
  domParserMs: number
  ingestMs: number
  /** Ingest over DOM parse of the same run, each run apart: min, median, max. */
  ratio: { min: number; median: number; max: number }
  /** Sections whose blocks were read off the markup, and any that the DOM parser reads otherwise. */
  markupAgreement: { read: number; fellBack: number; differing: string[] }
  /** Where the ingest spends its time, one run each. */
  stepsMs: Record<string, number>
}

function timed<T>(steps: Record<string, number>, name: string, work: () => T): T {
  const started = performance.now()
  const result = work()
  steps[name] = Math.round((performance.now() - started) * 10) / 10
  return result
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number

/** Parts of the page and hard cases: where the markup reading answers, it must answer what the DOM parser builds. */
function checkAgreement(html: string): BenchResult['markupAgreement'] {
  const cases = [
    ...html.split(/(?=<h[1-6][\s>])/i),
    '<p>a<p>b</p>',
    '<ul><li>one<li>two</ul>',
    '<p><div>x</div></p>',
    '<b><p>bold</b> rest</p>',
    '<pre>\nline</pre><pre>&#10;ref</pre>',
    '<p>AT&T &amp; &nbsp;x &#x41;&#66; &notit;</p>',
    '<blockquote><p>inner</p> tail</blockquote>',
    '<ul><li>a<ul><li>nested</li></ul></li><div><li>hidden</li></div></ul>',
    '<p>1 < 2 <br/> x</p><p>line\r\nbreak\rok</p>',
    '<a href="x>y"><p>in link</p></a><a href=/x/y>z</a>',
    '<dl><dt>term<dd>def</dl><p>x',
    '<span><li>loose item text</li></span>',
  ]
  let read = 0
  let fellBack = 0
  const differing: string[] = []
  for (const part of cases) {
    const fast = blockTextsFromMarkup(part.trim())
    if (fast === null) {
      fellBack++
      continue
    }
    read++
    if (JSON.stringify(fast) !== JSON.stringify(blockTextsFromDocument(part.trim()))) differing.push(part.slice(0, 200))
  }
  return { read, fellBack, differing }
}

export async function runIngestBenchmark(runs = 9): Promise<BenchResult> {
  setActivePinia(createPinia())
  const settings = useSettingsStore()
  settings.parserMode = 'syntactic'
  settings.syntacticDeep = true
  const html = makeBenchPage()
  const domTimes: number[] = []
  const ingestTimes: number[] = []
  let atoms = 0
  for (let run = 0; run < runs; run++) {
    let started = performance.now()
    const doc = new DOMParser().parseFromString(html, 'text/html')
    // Touch the tree so that a lazy parser cannot skip the work.
    if (doc.body.getElementsByTagName('*').length === 0) throw new Error('empty document')
    domTimes.push(performance.now() - started)
    started = performance.now()
    // A page import in syntactic mode leaves noise out.
    atoms = (await ingestText(html, 'bench', 'Bench page', false)).length
    ingestTimes.push(performance.now() - started)
  }
  const stepsMs: Record<string, number> = {}
  timed(stepsMs, 'filterNoise', () => filterNoise(html))
  timed(stepsMs, 'sectionsShallow', () => parseHtmlSections(html, false))
  const items = timed(stepsMs, 'sectionsDeep', () => parseHtmlSections(html, true))
  timed(stepsMs, 'buildAtoms', () => buildAtomsFromItems(items, 'bench', 'root', 1))
  const domParserMs = median(domTimes)
  const ingestMs = median(ingestTimes)
  const ratios = ingestTimes.map((t, i) => t / (domTimes[i] as number))
  const round2 = (x: number) => Math.round(x * 100) / 100
  return {
    engine: navigator.userAgent,
    bytes: html.length,
    headings: headingCount,
    atoms,
    runs,
    domParserMs: Math.round(domParserMs * 10) / 10,
    ingestMs: Math.round(ingestMs * 10) / 10,
    ratio: { min: round2(Math.min(...ratios)), median: round2(median(ratios)), max: round2(Math.max(...ratios)) },
    markupAgreement: checkAgreement(html),
    stepsMs,
  }
}
