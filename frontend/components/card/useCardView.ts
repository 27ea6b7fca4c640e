// The view state of one card's popup and the editor flow shared by its views.
// The card creates it once and keeps it while it stays mounted, so a popup that
// closes without "×" opens again on the same view with the same typed text.
import { nextTick, reactive, ref } from 'vue'
import { failureLabels, withFailureLog } from '../../data/db'
import type { Atom } from '../../data/types'
import { useAtomsStore } from '../../stores/atoms'
import { focusLost } from '../modal-focus'

export interface CardViewState {
  paletteOpen: boolean
  isEditing: boolean
  isFullscreenEdit: boolean
  confirmingDelete: boolean
  choosingInsert: boolean
  editTitle: string
  editBody: string
}

export type TitleField = 'inline' | 'fullscreen'

export interface CardView {
  state: CardViewState
  /** The popup element while it is shown; its inline place is cleared when the editor changes frame. */
  setPopup: (element: Element | null) => void
  /** The card's own element, which takes the focus back when what had it inside the card is gone. */
  setCard: (element: HTMLElement | null) => void
  /** Once the page is updated: the card takes the focus if it has fallen to the page, or always with `always`. */
  focusCard: (always?: boolean) => void
  /** Bound as a function ref by each editor's title field. */
  setTitleField: (field: TitleField, element: unknown) => void
  startEdit: () => void
  saveEdit: () => Promise<void>
  cancelEdit: () => void
  toggleFullscreenEdit: () => void
  onTitleKey: (event: KeyboardEvent) => void
  onBodyKey: (event: KeyboardEvent) => void
  closePopup: () => void
}

/** Starts a store action without waiting; a failure of its database writes is logged. */
export function inBackground(work: () => Promise<unknown>): void {
  void withFailureLog(failureLabels.saveAtoms, work)
}

/** Clears the popup's inline place, so that it takes its default one below the card. */
export function clearPopupPosition(element: HTMLElement | null): void {
  const style = element?.style
  if (!style) return
  style.left = ''
  style.right = ''
  style.top = ''
  style.bottom = ''
  style.transform = ''
}

export function useCardView(atom: () => Atom): CardView {
  const atomsStore = useAtomsStore()
  const state = reactive<CardViewState>({
    paletteOpen: false,
    isEditing: false,
    isFullscreenEdit: false,
    confirmingDelete: false,
    choosingInsert: false,
    editTitle: '',
    editBody: '',
  })

  const popup = ref<HTMLElement | null>(null)
  let card: HTMLElement | null = null

  function focusCard(always = false): void {
    void nextTick(() => {
      if (card?.isConnected && (always || focusLost())) card.focus({ preventScroll: true })
    })
  }
  const titleFields: Record<TitleField, HTMLInputElement | null> = { inline: null, fullscreen: null }

  function focusTitle(): void {
    void nextTick(() => titleFields[state.isFullscreenEdit ? 'fullscreen' : 'inline']?.focus())
  }

  function startEdit(): void {
    state.editTitle = atom().title ?? ''
    state.editBody = atom().body ?? ''
    state.isEditing = true
    focusTitle()
  }

  async function saveEdit(): Promise<void> {
    const title = state.editTitle.trim()
    const body = state.editBody.trim()
    if (title !== '') await atomsStore.commitAtomEdit(atom().id, title, body)
    state.isEditing = false
    state.isFullscreenEdit = false
  }

  function cancelEdit(): void {
    state.isEditing = false
    state.isFullscreenEdit = false
  }

  function toggleFullscreenEdit(): void {
    state.isFullscreenEdit = !state.isFullscreenEdit
    clearPopupPosition(popup.value)
    focusTitle()
  }

  function onTitleKey(event: KeyboardEvent): void {
    if (event.isComposing) return
    if (event.key === 'Enter') {
      event.preventDefault()
      void saveEdit()
    } else if (event.key === 'Escape') {
      event.preventDefault()
      cancelEdit()
    }
  }

  function onBodyKey(event: KeyboardEvent): void {
    if (event.key === 'Escape' && !event.isComposing) {
      event.preventDefault()
      cancelEdit()
    }
  }

  function closePopup(): void {
    state.isEditing = false
    state.confirmingDelete = false
    state.choosingInsert = false
    state.paletteOpen = false
    atomsStore.setExpanded(null)
    focusCard(true)
  }

  return {
    state,
    setPopup: (element) => {
      popup.value = element as HTMLElement | null
    },
    setCard: (element) => {
      card = element
    },
    focusCard,
    setTitleField: (field, element) => {
      titleFields[field] = element instanceof HTMLInputElement ? element : null
    },
    startEdit,
    saveEdit,
    cancelEdit,
    toggleFullscreenEdit,
    onTitleKey,
    onBodyKey,
    closePopup,
  }
}
