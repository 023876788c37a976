import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The built page is embedded into velmora and served from the root of its own origin
// (velmora://app/), so every URL is relative and everything lands in one script, one style
// sheet, the pictures and the font. Nothing is fetched from elsewhere at run time.
export default defineConfig({
  base: './',
  plugins: [vue(), tailwindcss()],
  build: {
    target: 'es2020',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
    chunkSizeWarningLimit: 1000,
    rolldownOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
    restoreMocks: true,
  },
})
