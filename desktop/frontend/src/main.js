import './style.css'
import { createApp } from 'vue'
import Root from './Root.vue'

function mount() {
  createApp(Root).mount('#app')
}

// In a plain browser during development there is no desktop program: a stand-in takes its
// place. The production build never contains it.
if (import.meta.env.DEV && !window.App) {
  import('./dev/fakeApp.js').then((m) => {
    m.installFakeApp(window)
    mount()
  })
} else {
  mount()
}
