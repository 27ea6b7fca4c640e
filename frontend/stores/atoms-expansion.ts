// The atoms store's expansions: an atom's raw text cut once more into child
// atoms by one of the expanders, under one frame (guard, run, add, store,
// record), and the retry of a root whose structure was not found.

import { markChildrenParsed } from '../data/db'
import type { Atom } from '../data/types'
import type { ChainNode, ParentContext } from '../parser/expanders'
import type { AtomEdits } from './atoms-edits'
import { sameText } from './atoms-layout'
import { withMember, withoutMember, type AtomsState } from './atoms-state'
import { atomChanged } from './history'

// The expanders, with the parsers and provider clients under them, are read on
// the first expansion rather than with the page's first script.
const loadExpanders = () => import('../parser/expanders')

export const retryFailedBody = 'Sonnet could not detect structure either. Use Explore to parse manually.'

/** Called once inside the store's setup, over its state and edits. */
export function createAtomExpansions(state: AtomsState, edits: AtomEdits) {
  const { deepParsingIds, retryingIds, lastDeepParseParentId, lightningTarget, addAtoms, getAncestors } = state.exposed
  const { find } = state
  const { save, pushSnapshot } = edits

  /**
   * The frame shared by the expansions: guard, mark as parsing, run, add and
   * save the children, store the parsed mark, record one history step.
   */
  async function expand(id: string, needsUnparsed: boolean, run: (atom: Atom) => Promise<Atom[]> | Atom[]) {
    const atom = find(id)
    if (!atom || deepParsingIds.value.has(id)) return
    if (needsUnparsed && (atom.children_parsed || atom.raw_content === '')) return
    deepParsingIds.value = withMember(deepParsingIds.value, id)
    try {
      const children = await run(atom)
      atom.children_parsed = true
      atomChanged(atom)
      if (children.length > 0) {
        addAtoms(children)
        await save(children)
        lastDeepParseParentId.value = atom.id
      } else if (atom.body.trim() === '' && atom.raw_content.trim() !== '') {
        // Nothing to cut: the "+" goes, so the text it would have opened is shown in the card itself.
        atom.body = (await loadExpanders()).readableText(atom.raw_content)
        atomChanged(atom)
        await save([atom])
      }
      await markChildrenParsed(atom.id)
      pushSnapshot()
    } finally {
      deepParsingIds.value = withoutMember(deepParsingIds.value, id)
    }
  }

  function buildParentContext(atom: Atom): ParentContext | null {
    const parent = find(atom.parent_id)
    if (!parent) return null
    const ancestorTitles: string[] = []
    let current = parent
    while (ancestorTitles.length < 2 && current.parent_id !== null) {
      const up = find(current.parent_id)
      if (!up) break
      ancestorTitles.unshift(up.title)
      current = up
    }
    return { parentTitle: parent.title, parentBody: parent.body, ancestorTitles }
  }

  function deepParseAtom(id: string): Promise<void> {
    return expand(id, true, async (atom) => {
      const { deepParseWithAi } = await loadExpanders()
      const children = await deepParseWithAi(atom, atom.session_id, buildParentContext(atom))
      const whole = children.length === 1 && sameText(children[0]!.raw_content, atom.raw_content)
      return whole ? [] : children
    })
  }

  const exploreSemantic = deepParseAtom

  function exploreSyntactic(id: string): Promise<void> {
    return expand(id, false, async (atom) => {
      lightningTarget.value = { atomId: atom.id, tick: Date.now() }
      const chain: ChainNode[] = getAncestors(atom.id).map((a) => ({ title: a.title, text: a.body || a.title }))
      const { decomposeChain } = await loadExpanders()
      return decomposeChain(atom, chain, atom.session_id)
    })
  }

  function expandAtomMarkdown(id: string): Promise<void> {
    return expand(id, true, async (atom) => (await loadExpanders()).expandMarkdown(atom, atom.session_id))
  }

  function expandAtomHtml(id: string): Promise<void> {
    return expand(id, true, async (atom) => {
      const result = (await loadExpanders()).expandHtml(atom, atom.session_id)
      const first = result[0]
      if (!first || !sameText(first.raw_content, atom.raw_content)) return result
      const rest = result.slice(1)
      for (const child of rest) if (child.parent_id === first.id) child.parent_id = atom.id
      return rest
    })
  }

  async function retryUnstructured(id: string): Promise<void> {
    const atom = find(id)
    if (!atom || !atom.unstructured || retryingIds.value.has(id)) return
    retryingIds.value = withMember(retryingIds.value, id)
    try {
      const { retryFirstLevel } = await loadExpanders()
      const children = await retryFirstLevel(atom, atom.session_id)
      if (!children) {
        atom.body = retryFailedBody
        atomChanged(atom)
        return
      }
      atom.unstructured = false
      atom.body = ''
      atom.children_parsed = true
      atomChanged(atom)
      addAtoms(children)
      await save(children)
      await markChildrenParsed(atom.id)
      pushSnapshot()
    } finally {
      retryingIds.value = withoutMember(retryingIds.value, id)
    }
  }

  function dismissUnstructured(id: string): void {
    const atom = find(id)
    if (!atom) return
    atom.unstructured = false
    atom.body = ''
    atomChanged(atom)
  }

  return {
    deepParseAtom,
    exploreSemantic,
    exploreSyntactic,
    expandAtomMarkdown,
    expandAtomHtml,
    retryUnstructured,
    dismissUnstructured,
    buildParentContext,
  }
}
