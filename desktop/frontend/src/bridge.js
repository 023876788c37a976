// The one way from the page into the desktop program.
//
// velmora injects the object `App` before the page's scripts run; every operation answers a
// Promise. Operations that forward to tallyd answer {code, data}: code is the HTTP status (500
// when the service could not be reached) and data the body text, the service's JSON envelope.
// `window.runtime` offers opening an address in the default browser and quitting.
//
// Nothing here throws towards a component: a missing object or a refused call turns into the
// same answer as an unreachable service, so the answer check reports it.

const UNREACHABLE = Object.freeze({ code: 500, data: '' })

function bound() {
  return typeof window !== 'undefined' ? window.App : undefined
}

async function invoke(name, args, fallback) {
  const app = bound()
  if (!app || typeof app[name] !== 'function') {
    console.warn(`App.${name} is not available`)
    return fallback
  }
  try {
    const answer = await app[name](...args)
    return answer === undefined || answer === null ? fallback : answer
  } catch (err) {
    console.error(`App.${name} failed:`, err)
    return fallback
  }
}

// Ids and page numbers go over as integral JS numbers; the program refuses text.
function int(value) {
  const n = Math.trunc(Number(value))
  return Number.isFinite(n) ? n : 0
}

function text(value) {
  return value === undefined || value === null ? '' : String(value)
}

// App now resolves with the envelope object and rejects with a BridgeError; until this page
// takes that up, the answer is turned back into {code, data}.
async function forward(name, args) {
  const app = bound()
  if (!app || typeof app[name] !== 'function') {
    console.warn(`App.${name} is not available`)
    return { ...UNREACHABLE }
  }
  try {
    return { code: 200, data: JSON.stringify(await app[name](...args)) }
  } catch (err) {
    console.error(`App.${name} failed:`, err)
    if (err && err.kind === 'malformed') return { code: 200, data: '' }
    if (err && err.kind === 'status') return { code: err.status, data: '' }
    return { ...UNREACHABLE }
  }
}

export const api = {
  async AppLaunched() {
    return (await invoke('AppLaunched', [], false)) === true
  },
  async GetAppToken() {
    return text(await invoke('GetAppToken', [], ''))
  },
  async SelectDirectory(startFolder) {
    return text(await invoke('SelectDirectory', [text(startFolder)], ''))
  },
  async GetAppSettings() {
    const s = await invoke('GetAppSettings', [], {})
    return typeof s === 'object' && s !== null ? s : {}
  },
  // Remembered passwords live in the user's keyring, never in the page's storage.
  async StorePassword(account, password) {
    return text(await invoke('StorePassword', [text(account), text(password)], '记住密码不可用'))
  },
  async ReadPassword(account) {
    return text(await invoke('ReadPassword', [text(account)], ''))
  },
  async ForgetPassword(account) {
    return text(await invoke('ForgetPassword', [text(account)], ''))
  },
  // A desktop notification that the archive ended with failed uploads (once per archive).
  async NotifyFailures(zipId, archiveName, failed) {
    return (await invoke('NotifyFailures', [int(zipId), text(archiveName), int(failed)], false)) === true
  },

  RpaLogin: (token, name, password) => forward('RpaLogin', [text(token), text(name), text(password)]),
  QueryUserSettings: (token) => forward('QueryUserSettings', [text(token)]),
  GetFolders: (token) => forward('GetFolders', [text(token)]),
  SetFolders: (token, folders) =>
    forward('SetFolders', [
      text(token),
      folders.map((f) => ({
        name: text(f.name),
        user_id: int(f.user_id),
        company_id: int(f.company_id),
        watch_folders: (f.watch_folders || []).map(text),
      })),
    ]),
  IsWatching: (token) => forward('IsWatching', [text(token)]),
  StartWatching: (token) => forward('StartWatching', [text(token)]),
  StopWatching: (token) => forward('StopWatching', [text(token)]),
  CheckAppVersion: (token) => forward('CheckAppVersion', [text(token)]),
  QueryZipFilesNumber: (token) => forward('QueryZipFilesNumber', [text(token)]),
  QueryZipFiles: (token, page, pageSize) =>
    forward('QueryZipFiles', [text(token), int(page), int(pageSize)]),
  QueryUploadFiles: (token, zipId, page, pageSize) =>
    forward('QueryUploadFiles', [text(token), int(zipId), int(page), int(pageSize)]),
  RetryFailedFiles: (token, zipId) => forward('RetryFailedFiles', [text(token), int(zipId)]),
}

export function openUrl(url) {
  if (!url) return
  const rt = typeof window !== 'undefined' ? window.runtime : undefined
  if (rt && typeof rt.BrowserOpenURL === 'function') rt.BrowserOpenURL(url)
  else window.open(url, '_blank', 'noopener')
}

export function quitApp() {
  const rt = typeof window !== 'undefined' ? window.runtime : undefined
  if (rt && typeof rt.Quit === 'function') rt.Quit()
}

export function reloadPage() {
  window.location.reload()
}
