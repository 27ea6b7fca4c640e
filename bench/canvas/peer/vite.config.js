// One classic script (a global `CanvasPeer`) and one style sheet, put into the
// program's page by the bench: the page's own policy lets no other script in.
import { defineConfig } from 'vite'

export default defineConfig({
  logLevel: 'warn',
  define: { 'process.env.NODE_ENV': '"production"' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    lib: { entry: 'main.js', formats: ['iife'], name: 'CanvasPeer', fileName: () => 'peer.js', cssFileName: 'peer' },
  },
})
