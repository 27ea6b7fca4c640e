// The colour theme: kept in web storage, applied as the root's data-theme.

export type Theme = 'dark' | 'light'

const themeStorageKey = 'lumeq-theme'

/** The theme chosen last; dark unless light was chosen. */
export function storedTheme(): Theme {
  return localStorage.getItem(themeStorageKey) === 'light' ? 'light' : 'dark'
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme)
}

/** Applies the theme and keeps it for the next start. */
export function chooseTheme(theme: Theme): void {
  applyTheme(theme)
  localStorage.setItem(themeStorageKey, theme)
}
