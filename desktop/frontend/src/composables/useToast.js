// The one toast of the page: a line at the top centre of the window, above every dialog, for
// 2 s; a new message replaces the one shown.
import { readonly } from 'vue'
import { state } from '../store.js'

const SHOW_MS = 2000
export const TOAST_FALLBACK = Object.freeze({ 1: '操作成功', 2: '未知异常', 3: '未知异常' })

let timer = null

export function showToast(type, text) {
  const t = TOAST_FALLBACK[type] ? type : 3
  Object.assign(state.toast, { visible: true, type: t, text: text || TOAST_FALLBACK[t] })
  clearTimeout(timer)
  timer = setTimeout(hideToast, SHOW_MS)
}

export function hideToast() {
  clearTimeout(timer)
  timer = null
  state.toast.visible = false
}

export function useToast() {
  return { toast: readonly(state.toast), show: showToast, hide: hideToast }
}
