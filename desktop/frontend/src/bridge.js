// The one way from the page into the desktop program.
//
// velmora injects the object `App` before the page's scripts run; `api` offers each operation
// of OPERATIONS with its arguments put into the declared types (ids, pages and page sizes as
// integral numbers, everything else as text). Every operation answers a Promise:
//  - an 'envelope' operation (forwarded to tallyd) resolves with the service's envelope
//    {code, msg, data} as an object, or rejects with a BridgeError whose `kind` tells why:
//    'unreachable' (status 500), 'status' (tallyd answered that HTTP status), 'malformed'
//    (a 200 whose body is no JSON object) or 'refused' (the program refused the call);
//  - a local operation never rejects: a refused call answers the empty value of its kind.
// `window.runtime` offers opening an address in the default browser and quitting.
import { OPERATIONS } from './generated/operations.js'

export class BridgeError extends Error {
  constructor(kind, status, message) {
    super(message || `${kind} (${status})`)
    this.name = 'BridgeError'
    this.kind = kind
    this.status = status
  }
}

export const isBridgeError = (err) => !!err && err.name === 'BridgeError' && typeof err.kind === 'string'

function bound() {
  return typeof window !== 'undefined' ? window.App : undefined
}

// Ids and page numbers go over as integral JS numbers; the program refuses text.
function int(value) {
  const n = Math.trunc(Number(value))
  return Number.isFinite(n) ? n : 0
}

function text(value) {
  return value === undefined || value === null ? '' : String(value)
}

const ARGUMENT = {
  string: text,
  integer: int,
  folders: (list) =>
    (Array.isArray(list) ? list : []).map((f) => ({
      name: text(f.name),
      user_id: int(f.user_id),
      company_id: int(f.company_id),
      watch_folders: (f.watch_folders || []).map(text),
    })),
}

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v)

// What a local operation answers, and answers when its call is refused.
const LOCAL = {
  bool: (v) => v === true,
  string: (v) => text(v),
  settings: (v) => (isObject(v) ? v : {}),
}
const REFUSED_ANSWER = { StorePassword: '记住密码不可用' }

async function call(op, args) {
  const app = bound()
  if (!app || typeof app[op.name] !== 'function') {
    throw new BridgeError('refused', 0, `App.${op.name} is not available`)
  }
  const values = op.args.map((a, i) => ARGUMENT[a.type](args[i]))
  try {
    return await app[op.name](...values)
  } catch (err) {
    if (isBridgeError(err)) throw err
    // the program refused the call (unknown operation, arguments that do not fit)
    throw new BridgeError('refused', 0, String(err && err.message ? err.message : err))
  }
}

function forwarding(op) {
  return async (...args) => {
    const envelope = await call(op, args)
    if (!isObject(envelope)) throw new BridgeError('malformed', 200)
    return envelope
  }
}

function local(op) {
  const shape = LOCAL[op.answer]
  return async (...args) => {
    try {
      return shape(await call(op, args))
    } catch (err) {
      console.error(`App.${op.name} failed:`, err)
      return op.name in REFUSED_ANSWER ? REFUSED_ANSWER[op.name] : shape(undefined)
    }
  }
}

export const api = Object.freeze(
  Object.fromEntries(OPERATIONS.map((op) => [op.name, op.answer === 'envelope' ? forwarding(op) : local(op)])),
)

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
