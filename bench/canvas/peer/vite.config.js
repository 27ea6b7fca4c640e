// One classic script (a global `CanvasPeer`) and one style sheet, put into the
// program's page by the bench: the page's own policy lets no other script in.
import { defineConfig } from 'vite'

export default defineConfig({
  logLevel: 'warn',
  // The flags a Vue application build sets, as the program's own build has them.
  define: {
    'process.env.NODE_ENV': '"production"',
    __VUE_OPTIONS_API__: 'true',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    lib: { entry: 'main.js', formats: ['iife'], name: 'CanvasPeer', fileName: () => 'peer.js', cssFileName: 'peer' },
  },
})
