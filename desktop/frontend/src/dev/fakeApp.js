// Stand-in for the desktop program in a plain browser (development only).
//
// It keeps a small service in memory: the demo account 13800000000 / demo123, two companies,
// some processed archives. Options in the address's query string:
//   ?scene=launch      launched with a ticket (logs in without the form)
//   ?scene=update      the log-in answers 10008 (forced update)
//   ?scene=down        every forwarding call is refused as an unreachable service
//   ?scene=nocompany   the user has no companies
//   ?latency=MS        delay of every answer (default 150)

const params = new URLSearchParams(window.location.search)
const scene = params.get('scene') || ''
const latency = Number(params.get('latency') ?? 150)

const ACCOUNT = '13800000000'
const PASSWORD = 'demo123'
const TOKEN = '$2a$10$fake.session.token.for.development.only'
const USER_ID = 880021

const companies = scene === 'nocompany'
  ? null
  : [
      { name: '杭州云帆商贸有限公司', company_id: 5, start_time: '2024-01-01T00:00:00+08:00', end_time: '2026-12-31T00:00:00+08:00' },
      { name: '上海明澜科技有限公司', company_id: 17, start_time: '2024-01-01T00:00:00+08:00', end_time: '2026-12-31T00:00:00+08:00' },
    ]

const folders = new Map([
  [5, ['/home/demo/发票/云帆-进项', '/home/demo/发票/云帆-销项']],
  [17, []],
])
let watching = false
const keyring = new Map()
const existing = new Set(['/home/demo/发票/云帆-进项', '/home/demo/发票/云帆-销项', '/home/demo/发票/明澜', '/home/demo/下载'])

const STATUS = [
  [1, '成功2个,无需上传1个'],
  [1, '成功5个'],
  [1, '成功3个,失败1个'],
  [4, '解压缩失败'],
  [0, '处理中'],
  [8, '解压缩完成'],
]

const archives = Array.from({ length: 95 }, (_, i) => {
  const [status, description] = STATUS[i % STATUS.length]
  const t = new Date(Date.UTC(2024, 4, 20, 9, 30, 0) - i * 3600_000 * 7)
  const company = i % 3 === 2 ? '上海明澜科技有限公司' : '杭州云帆商贸有限公司'
  return {
    id: 1000 - i,
    create_time: t.toISOString(),
    company_name: company,
    file_name: `/home/demo/发票/.backup/20240520_${String(i).padStart(3, '0')}_发票批次${95 - i}号_${company}.zip`,
    file_number: 3 + (i % 5),
    size: 20_000 + i * 48_731,
    status,
    description,
  }
})

function filesOf(zip) {
  return Array.from({ length: zip.file_number }, (_, i) => {
    const txt = i === zip.file_number - 1
    return {
      id: zip.id * 100 + i,
      upload_time: zip.create_time,
      file_name: `/home/demo/发票/.tmp/${zip.id}/${txt ? '说明.txt' : `dzfp_24332000000${100 + i}_杭州云帆商贸有限公司.${i % 2 ? 'ofd' : 'pdf'}`}`,
      size: txt ? 812 : 95_000 + i * 3_200,
      status: txt ? 3 : zip.status === 4 ? 6 : 2,
      description: txt ? '非发票原文件类型，无需上传' : zip.status === 4 ? '上传失败' : '上传成功',
    }
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Forwarding operations answer the service's envelope as an object, or reject the way the
// program does: an Error named BridgeError with its kind and status.
function envelope(code, msg, data) {
  const body = { code, msg, requestid: 'dev@' + Math.floor(Math.random() * 1e9) }
  if (data !== undefined) body.data = data
  return body
}

function bridgeError(kind, status) {
  return Object.assign(new Error(`${kind} (${status})`), { name: 'BridgeError', kind, status })
}

async function answer(token, fn) {
  await sleep(latency)
  if (scene === 'down') throw bridgeError('unreachable', 500)
  if (token !== null && token !== TOKEN) return envelope(20102, '用户未登录')
  return fn()
}

const ok = (data) => envelope(200, 'ok', data)

function userData() {
  return {
    user_id: USER_ID,
    name: '陈晓明',
    username: 'chenxm',
    icon: '',
    telephone: ACCOUNT,
    emailbox: 'chenxm@example.com',
    token: TOKEN,
    CompanyList: companies,
  }
}

// The stand-in's operations, each taking the arguments OPERATIONS declares.
export function fakeApp(w) {
  return {
    AppLaunched: async () => false,
    GetAppToken: async () => (scene === 'launch' ? TOKEN : ''),
    SelectDirectory: async (start) => {
      await sleep(latency)
      if (start && !existing.has(start)) return `err default directory '${start}' does not exist!`
      const pick = w.prompt('选择文件夹（开发替身）', start || '/home/demo/发票/明澜')
      return pick ?? ''
    },
    GetAppSettings: async () => ({
      login_url: 'https://example.com/login',
      website_url: 'https://example.com',
      console_url: 'https://console.example.com',
      help_url: 'https://example.com/help/files',
      download_url: 'https://example.com/download',
      hotline: '400-000-0000',
    }),
    StorePassword: async (account, password) => {
      keyring.set(account, password)
      return ''
    },
    ReadPassword: async (account) => keyring.get(account) || '',
    ForgetPassword: async (account) => {
      keyring.delete(account)
      return ''
    },
    NotifyFailures: async (zipId, archiveName, failed) => {
      console.info('[dev] desktop notification:', zipId, archiveName, failed)
      return true
    },

    RpaLogin: (token, name, password) =>
      answer(null, () => {
        if (scene === 'update') {
          return envelope(10008, '需要升级App,请下载新的安装包并完成安装', {
            description: '支持RAR5压缩包，上传速度提升一倍',
            new_version: '1.2.0',
            version: '1.1.0',
            page_url: 'https://example.com/download?app=velmora\\u0026v=1.2.0',
          })
        }
        if (name !== ACCOUNT || password !== PASSWORD) return envelope(20103, '账号或密码错误')
        return ok(userData())
      }),
    QueryUserSettings: (token) => answer(token, () => ok(userData())),
    RetryFailedFiles: (token, zipId) => answer(token, () => envelope(500, '该压缩包没有上传失败的文件')),
    GetFolders: (token) =>
      answer(token, () =>
        ok((companies || []).map((c) => ({
          name: '',
          user_id: USER_ID,
          company_id: c.company_id,
          company_name: c.name,
          watch_folders: folders.get(c.company_id)?.length ? folders.get(c.company_id) : undefined,
        }))),
      ),
    SetFolders: (token, list) =>
      answer(token, () => {
        const results = []
        for (const item of list) {
          const kept = []
          for (const f of item.watch_folders) {
            const good = existing.has(f)
            if (good) kept.push(f)
            results.push({ company_id: item.company_id, watch_folder: f, success: good })
          }
          folders.set(item.company_id, kept)
        }
        return ok(results)
      }),
    IsWatching: (token) => answer(token, () => ok(watching)),
    StartWatching: (token) =>
      answer(token, () => {
        watching = true
        return ok()
      }),
    StopWatching: (token) =>
      answer(token, () => {
        watching = false
        return ok()
      }),
    CheckAppVersion: (token) =>
      answer(token, () => ok({ description: '支持RAR5压缩包', new_version: '1.2.0', version: '1.1.0', page_url: 'https://example.com/download' })),
    QueryZipFilesNumber: (token) => answer(token, () => ok(archives.length)),
    QueryZipFiles: (token, page, pageSize) =>
      answer(token, () => {
        const rows = archives.slice((page - 1) * pageSize, page * pageSize)
        return ok(rows.length ? rows : null)
      }),
    QueryUploadFiles: (token, zipId, page, pageSize) =>
      answer(token, () => {
        const zip = archives.find((a) => a.id === zipId)
        const rows = zip ? filesOf(zip).slice((page - 1) * pageSize, page * pageSize) : []
        return ok(rows.length ? rows : null)
      }),
  }
}

export function installFakeApp(w) {
  w.App = fakeApp(w)
  w.runtime = {
    BrowserOpenURL: (url) => console.info('[dev] open in browser:', url),
    Quit: () => console.info('[dev] quit'),
  }
  console.info('[dev] stand-in App installed; demo account', ACCOUNT, PASSWORD)
}
