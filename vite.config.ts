import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  root: 'frontend',
  base: '/',
  plugins: [vue()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // One style sheet, read before the first drawing: a lazily loaded view adds
    // no sheet of its own, which would hold back the page's painting until it loads.
    cssCodeSplit: false,
  },
  test: {
    root: '.',
    include: ['frontend/**/*.test.ts'],
    environment: 'happy-dom',
  },
})
