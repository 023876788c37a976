// A stand-in for the desktop program's bound object that records every call.
import { vi } from 'vitest'

export function envelope(code, msg, data) {
  const body = { code, msg, requestid: 'test@1' }
  if (data !== undefined) body.data = data
  return JSON.stringify(body)
}

// What App's forwarding operations settle with: the envelope as an object, or a BridgeError.
export const ok = (data) => JSON.parse(envelope(200, 'ok', data))
export const refused = (code, msg, data) => JSON.parse(envelope(code, msg, data))
export function unreachable() {
  const error = new Error('App: the service could not be reached')
  error.name = 'BridgeError'
  error.kind = 'unreachable'
  error.status = 500
  return Promise.reject(error)
}

const LOCAL = {
  AppLaunched: () => false,
  GetAppToken: () => '',
  SelectDirectory: () => '',
  GetAppSettings: () => ({
    login_url: 'https://login.test/',
    website_url: 'https://www.test/',
    console_url: 'https://console.test/',
    help_url: 'https://help.test/files',
    download_url: 'https://download.test/',
    hotline: '400-100-2000',
  }),
  StorePassword: () => '',
  ReadPassword: () => '',
  ForgetPassword: () => '',
  NotifyFailures: () => true,
}

const FORWARDING = [
  'RpaLogin', 'QueryUserSettings', 'GetFolders', 'SetFolders', 'IsWatching', 'StartWatching',
  'StopWatching', 'CheckAppVersion', 'QueryZipFilesNumber', 'QueryZipFiles', 'QueryUploadFiles', 'RetryFailedFiles',
]

// handlers: operation name -> function(...args) giving the answer (plain or a Promise)
export function installApp(handlers = {}) {
  const calls = []
  const app = {}
  for (const name of [...Object.keys(LOCAL), ...FORWARDING]) {
    const fallback = LOCAL[name] || (() => ok(null))
    app[name] = (...args) => {
      calls.push({ name, args })
      return Promise.resolve((handlers[name] || fallback)(...args))
    }
  }
  window.App = app
  window.runtime = { BrowserOpenURL: vi.fn(), Quit: vi.fn() }
  return {
    calls,
    names: () => calls.map((c) => c.name),
    argsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
  }
}

export const USER = {
  user_id: 77,
  name: '王小明',
  icon: '',
  token: 'tok-new',
  CompanyList: [
    { name: 'A', company_id: 5 },
    { name: 'B', company_id: 9 },
  ],
}

export const RECORD = {
  teamList: USER.CompanyList,
  userId: 77,
  headUrl: '',
  userName: '王小明',
}

export function storeLoggedIn(record = RECORD, token = 'tok-stored') {
  localStorage.setItem('token', token)
  localStorage.setItem('userInfo', JSON.stringify(record))
}

export const mountOptions = { global: { stubs: { teleport: true } } }
