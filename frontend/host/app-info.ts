// The program's version as the page repeats it, and the addresses the page
// links to. The version equals the one in the compiled configuration.

export const appVersion = '1.0.6'

/** The maker's web site: `makerSiteLabel` is what the page shows of it. */
export const makerSiteUrl = 'https://lumeq.example/'
export const makerSiteLabel = 'lumeq.example'
export const contactEmail = 'feedback@lumeq.example'

/** Where each vendor hands out API keys. */
export const apiKeyPages = Object.freeze({
  anthropic: 'https://console.anthropic.com/settings/keys',
  openai: 'https://platform.openai.com/api-keys',
  google: 'https://aistudio.google.com/app/apikey',
})
