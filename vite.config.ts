import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  root: 'frontend',
  base: '/',
  plugins: [vue()],
  // Every component is written with the composition API: the runtime's code for
  // the options API, the devtools hook and hydration details is left out of the
  // page's script, which is parsed and run before the first paint.
  define: {
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    root: '.',
    include: ['frontend/**/*.test.ts'],
    environment: 'happy-dom',
  },
})
