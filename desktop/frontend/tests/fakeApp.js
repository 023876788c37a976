// A stand-in for the desktop program's bound object that records every call and answers as
// the program does: forwarding operations with the service's envelope as an object, or a
// rejection (an Error named BridgeError with its kind and status); a call whose arguments do
// not fit the operation's declared count is refused, as the program refuses it.
import { h } from 'vue'
import { vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { OPERATIONS } from '../src/generated/operations.js'
import { resetState, state } from '../src/store.js'
import AppToast from '../src/components/AppToast.vue'

export function envelope(code, msg, data) {
  const body = { code, msg, requestid: 'test@1' }
  if (data !== undefined) body.data = data
  return body
}

export function bridgeError(kind, status) {
  return Object.assign(new Error(`${kind} (${status})`), { name: 'BridgeError', kind, status })
}

export const ok = (data) => envelope(200, 'ok', data)
export const refused = (code, msg, data) => envelope(code, msg, data)
// A handler's answer that rejects: returned as a rejected promise.
export const unreachable = () => Promise.reject(bridgeError('unreachable', 500))
export const httpStatus = (status) => () => Promise.reject(bridgeError('status', status))
export const malformed = () => Promise.reject(bridgeError('malformed', 200))

// What every operation answers unless a test says otherwise; each takes the arguments the
// operation declares.
export const DEFAULTS = {
  AppLaunched: () => false,
  GetAppToken: () => '',
  SelectDirectory: (folder) => '',
  GetAppSettings: () => ({
    login_url: 'https://login.test/',
    website_url: 'https://www.test/',
    console_url: 'https://console.test/',
    help_url: 'https://help.test/files',
    download_url: 'https://download.test/',
    hotline: '400-100-2000',
  }),
  StorePassword: (account, password) => '',
  ReadPassword: (account) => '',
  ForgetPassword: (account) => '',
  NotifyFailures: (zipId, archiveName, failed) => true,
  RpaLogin: (token, name, password) => ok(null),
  QueryUserSettings: (token) => ok(null),
  GetFolders: (token) => ok(null),
  SetFolders: (token, folders) => ok(null),
  IsWatching: (token) => ok(null),
  StartWatching: (token) => ok(null),
  StopWatching: (token) => ok(null),
  CheckAppVersion: (token) => ok(null),
  QueryZipFilesNumber: (token) => ok(null),
  QueryZipFiles: (token, page, pageSize) => ok(null),
  QueryUploadFiles: (token, zipId, page, pageSize) => ok(null),
  RetryFailedFiles: (token, zipId) => ok(null),
}

const ARITY = Object.fromEntries(OPERATIONS.map((op) => [op.name, op.args.length]))

// handlers: operation name -> function(...args) giving the answer (plain or a Promise)
export function installApp(handlers = {}) {
  const calls = []
  const app = {}
  for (const [name, fallback] of Object.entries(DEFAULTS)) {
    app[name] = (...args) => {
      calls.push({ name, args })
      if (args.length !== ARITY[name]) return Promise.reject(bridgeError('refused', 0))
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

// A fresh page: empty state and storage.
export function freshPage() {
  resetState()
  localStorage.clear()
}

// The session's user, as the page has it after a log-in or a restore.
export function signedIn(record = RECORD) {
  storeLoggedIn(record)
  state.user = record
}

export const mountOptions = { global: { stubs: { teleport: true } } }

// Mounts a view with the page's one toast beside it, as the root has it.
export function mountWithToast(component, props = {}) {
  return mount({ render: () => [h(component, props), h(AppToast)] }, mountOptions)
}
