// Checks and formatting shared by every view, and the one check every answer of the service
// goes through.
import { clearLogin } from '../store.js'
import { reloadPage, isBridgeError } from '../bridge.js'

export function checkPhone(value) {
  return /^1\d{10}$/.test(value || '')
}

export function checkEmail(value) {
  return /^\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*$/.test(value || '')
}

export function checkPassword(value) {
  const n = Array.from(value || '').length
  return n >= 6 && n <= 30
}

const pad2 = (n) => String(n).padStart(2, '0')

// "2023-04-13T10:05:09Z" -> local "2023-04-13 18:05:09"
export function formatTime(value) {
  if (value === undefined || value === null || value === '') return '--'
  const d = value instanceof Date ? value : new Date(value)
  if (Number.isNaN(d.getTime())) return '--'
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  )
}

// keeps digits and blanks only
export function formatNumber(value) {
  return String(value ?? '').replace(/[^\d ]/g, '')
}

export function copyList(value) {
  if (Array.isArray(value)) return value.map(copyList)
  if (value !== null && typeof value === 'object') {
    const out = {}
    for (const [k, v] of Object.entries(value)) out[k] = copyList(v)
    return out
  }
  return value
}

const UNITS = [
  [1024 ** 2, 1024, 'K'],
  [1024 ** 3, 1024 ** 2, 'M'],
  [1024 ** 4, 1024 ** 3, 'G'],
]

export function getFileSize(bytes) {
  const n = Number(bytes)
  if (!bytes || !Number.isFinite(n) || n === 0) return '--'
  if (n < 1024) return `${n}B`
  for (const [below, unit, sign] of UNITS) {
    if (n < below) return `${(n / unit).toFixed(2)}${sign}`
  }
  return ''
}

// An archive still "处理中" (status 0) or "解压缩完成" with files to settle (8).
export function archiveInProgress(a) {
  return !!a && (Number(a.status) === 0 || (Number(a.status) === 8 && Number(a.file_number) > 0))
}

// The main view refreshes itself while something can still change on it: the watch is on, or
// an archive shown is still in progress.
export const LIVE_REFRESH_MS = 3000
export function needsLiveRefresh(watching, archives) {
  return watching || (archives || []).some(archiveInProgress)
}

// The number of failed uploads of an archive with its summary ("成功N个,失败M个"); 0 otherwise.
export function failedCount(a) {
  if (!a || Number(a.status) !== 1) return 0
  const m = /失败(\d+)个/.exec(a.description || '')
  return m ? Number(m[1]) : 0
}

// "重新上传失败文件" is offered for an archive with its summary and failed files.
export function canRetryFailed(a) {
  return failedCount(a) > 0
}

// Follows the archive lists the main view reads, to tell which archives ended with failed
// uploads while the window was open: an archive seen in progress before, or newer than every
// archive of the first list (it arrived since). Each archive is told once; the first list tells
// nothing (what ended before the window opened is no news).
export function failureWatch() {
  let newest = null
  const inProgress = new Set()
  const told = new Set()
  return {
    see(archives) {
      const list = (archives || []).filter((a) => a && a.id !== undefined)
      const ended = list.filter((a) => failedCount(a) > 0 && !told.has(a.id) &&
        (inProgress.has(a.id) || (newest !== null && Number(a.id) > newest)))
      for (const a of list) {
        if (archiveInProgress(a)) inProgress.add(a.id)
        else inProgress.delete(a.id)
      }
      newest = Math.max(newest ?? 0, ...list.map((a) => Number(a.id) || 0))
      for (const a of ended) told.add(a.id)
      return ended
    },
  }
}

// Whether two lists of rows are the same, so that an unchanged refresh renders nothing again.
export function sameRows(a, b) {
  return JSON.stringify(a) === JSON.stringify(b)
}

export function formatUploadStatus(status) {
  if (status === undefined || status === null || status === '') return 'grey'
  switch (Number(status)) {
    case 0:
    case 3:
    case 5:
      return 'grey'
    case 1:
    case 2:
      return 'green'
    case 4:
    case 6:
      return 'red'
    default:
      return 'black'
  }
}

// File names arrive as full paths: Windows ones with backslashes, Linux ones with slashes.
export function baseName(path) {
  if (!path) return '--'
  const cut = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'))
  return path.slice(cut + 1)
}

const TOKEN_REFUSED = 20102
const RELOAD_DELAY_MS = 1500
let reloadPending = false

// What the user is told of a call that brought no envelope, by the kind of its BridgeError.
export function failureText(err) {
  switch (err.kind) {
    case 'unreachable':
    case 'status':
      return '服务器异常，异常代码：' + err.status
    case 'malformed':
      return '' // the toast's own "未知异常"
    default:
      // a call the program refused is, to the user, a service that cannot be reached
      return '服务器异常，异常代码：500'
  }
}

// The answer check every call of the service goes through. `pending` is what a forwarding
// operation answered; `notify(type, text)` tells the user (null: stay quiet).
// Result: {isOk, code, msg, data}; whenever isOk is false the user has already been told.
export async function checkAnswer(pending, notify) {
  const tell = (text) => notify && notify(3, text)
  let envelope
  try {
    envelope = await pending
  } catch (err) {
    if (!isBridgeError(err)) throw err
    tell(failureText(err))
    return { isOk: false, msg: '' }
  }
  const result = { isOk: false, code: envelope.code, msg: envelope.msg || '', data: envelope.data }
  if (envelope.code === TOKEN_REFUSED) {
    clearLogin()
    tell('登录信息异常，请重新登录')
    if (!reloadPending) {
      reloadPending = true
      setTimeout(() => {
        reloadPending = false
        reloadPage()
      }, RELOAD_DELAY_MS)
    }
    return result
  }
  if (envelope.code !== 200) {
    tell(result.msg)
    return result
  }
  result.isOk = true
  return result
}
