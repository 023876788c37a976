// The page's state: who is logged in, the installation's settings handed over by the desktop
// program, the one toast; and what persists in the web view's per-user profile (the session's
// token and user record, the last launch ticket, the remembered account, the version answer).
// The composables of composables/ are the ways to change it.
import { reactive } from 'vue'
import { api } from './bridge.js'

export const KEYS = Object.freeze({
  token: 'token',
  userInfo: 'userInfo',
  appToken: 'appToken',
  locaAccount: 'locaAccount',
  locaPassword: 'locaPassword',
  appVersionInfo: 'appVersionInfo',
})

export function getItem(key) {
  return window.localStorage.getItem(key) || ''
}

export function setItem(key, value) {
  window.localStorage.setItem(key, value)
}

export function removeItem(key) {
  window.localStorage.removeItem(key)
}

function getJson(key) {
  const raw = getItem(key)
  if (!raw) return null
  try {
    return JSON.parse(raw)
  } catch {
    return null
  }
}

export const getToken = () => getItem(KEYS.token)
export const getUserInfo = () => getJson(KEYS.userInfo)
export const getVersionInfo = () => getJson(KEYS.appVersionInfo)

export function clearLogin() {
  removeItem(KEYS.userInfo)
  removeItem(KEYS.token)
}

// The user record the page keeps, built from the service's user data.
export function buildUserInfo(data) {
  const d = data || {}
  return {
    teamList: Array.isArray(d.CompanyList) ? d.CompanyList : [],
    userId: d.user_id,
    headUrl: d.icon || '',
    userName: d.name || 'Velmora机器人',
  }
}

export function saveUserInfo(record) {
  setItem(KEYS.userInfo, JSON.stringify(record))
}

const SETTINGS = ['login_url', 'website_url', 'console_url', 'help_url', 'download_url', 'hotline']

export const state = reactive({
  // the user record of the session, null on the log-in view
  user: null,
  // addresses and the hotline: settings of the installation, asked for once when first needed
  settings: Object.fromEntries(SETTINGS.map((k) => [k, ''])),
  // the toast: type 1 success, 2 warning, 3 error
  toast: { visible: false, type: 1, text: '' },
})

export const settings = state.settings

let settingsLoad = null

export function loadSettings() {
  if (!settingsLoad) {
    settingsLoad = api.GetAppSettings().then((s) => {
      for (const key of SETTINGS) {
        if (typeof s[key] === 'string') settings[key] = s[key]
      }
      return settings
    })
  }
  return settingsLoad
}

// for tests: the state of a page that has just started
export function resetState() {
  settingsLoad = null
  for (const key of SETTINGS) settings[key] = ''
  state.user = null
  Object.assign(state.toast, { visible: false, type: 1, text: '' })
}
