// The page's persistent storage (the web view's per-user profile) and the installation's
// settings handed over by the desktop program.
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

// Addresses and the hotline are settings of the installation; asked for once, when first needed.
export const settings = reactive({
  login_url: '',
  website_url: '',
  console_url: '',
  help_url: '',
  download_url: '',
  hotline: '',
})

let settingsLoad = null

export function loadSettings() {
  if (!settingsLoad) {
    settingsLoad = api.GetAppSettings().then((s) => {
      for (const key of Object.keys(settings)) {
        if (typeof s[key] === 'string') settings[key] = s[key]
      }
      return settings
    })
  }
  return settingsLoad
}

// for tests
export function resetSettings() {
  settingsLoad = null
  for (const key of Object.keys(settings)) settings[key] = ''
}
