import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'

vi.mock('../src/bridge.js', async (importOriginal) => ({
  ...(await importOriginal()),
  reloadPage: vi.fn(),
}))

import { reloadPage } from '../src/bridge.js'
import MainView from '../src/components/MainView.vue'
import FolderEditor from '../src/components/FolderEditor.vue'
import { state } from '../src/store.js'
import { installApp, ok, refused, unreachable, envelope, USER, RECORD, freshPage, signedIn, mountWithToast } from './fakeApp.js'

// Company 5 ("A") watches /in/a; company 9 ("B") watches /in/b.
const FOLDERS = [
  { name: '', user_id: 77, company_id: 5, company_name: 'A', watch_folders: ['/in/a'] },
  { name: '', user_id: 77, company_id: 9, company_name: 'B', watch_folders: ['/in/b'] },
]

const ARCHIVE = {
  id: 41,
  create_time: '2024-05-20T09:30:00Z',
  company_name: 'A',
  file_name: '/in/a/.backup/20240520_batch.zip',
  file_number: 3,
  size: 2048,
  status: 1,
  description: '成功2个,无需上传1个',
}

let wrapper
beforeEach(freshPage)
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})

async function open(handlers = {}, record = RECORD) {
  const app = installApp({
    GetFolders: () => ok(FOLDERS),
    IsWatching: () => ok(false),
    QueryZipFiles: () => ok([ARCHIVE]),
    QueryZipFilesNumber: () => ok(1),
    QueryUserSettings: () => ok(USER),
    ...handlers,
  })
  signedIn(record)
  wrapper = mountWithToast(MainView)
  await flushPromises()
  return app
}

const find = (t) => wrapper.find(`[data-test=${t}]`)
const toasts = () => wrapper.findAll('[data-test=toast]').map((t) => t.text())
const click = async (t) => {
  await find(t).trigger('click')
  await flushPromises()
}

describe('main view', () => {
  it('loads folders, watch state and the first archive page with the stored token', async () => {
    const app = await open()
    expect(app.argsOf('GetFolders')).toEqual([['tok-stored']])
    expect(app.argsOf('IsWatching')).toEqual([['tok-stored']])
    expect(app.argsOf('QueryZipFiles')).toEqual([['tok-stored', 1, 10]])
    expect(app.argsOf('QueryZipFilesNumber')).toEqual([['tok-stored']])
    expect(find('folder-count').text()).toBe('2')
    expect(find('company-summary').text()).toBe('将上传到 A（ 公司ID：5 ）等2个公司 中')
    const cells = wrapper.findAll('[data-test=archive-row] td').map((c) => c.text())
    expect(cells.slice(2)).toEqual(['20240520_batch.zip', '3', '2.00K', '成功2个,无需上传1个'])
    expect(find('archive-status').classes()).toContain('status-green')
  })

  it('an empty archive list shows the empty-table notice instead of rows', async () => {
    await open({ QueryZipFiles: () => ok([]), QueryZipFilesNumber: () => ok(0) })
    expect(wrapper.findAll('[data-test=archive-row]')).toHaveLength(0)
    expect(find('empty').text()).toBe('暂无数据')
  })

  it('a user without companies loads nothing and cannot start the watch', async () => {
    const app = await open({}, { ...RECORD, teamList: [] })
    expect(find('no-company').text()).toBe('暂无公司')
    await click('watch-toggle')
    expect(toasts()).toContain('!请先设置文件夹')
    expect(app.names().filter((n) => n !== 'CheckAppVersion')).toEqual([])
  })

  it('"刷新数据" goes back to page 1 with the chosen page size and recounts', async () => {
    const app = await open({ QueryZipFilesNumber: () => ok(95) })
    await wrapper.findAll('[data-test=pager-size] option')[1].setSelected()
    await flushPromises()
    await wrapper.findAll('[data-test=pager-page]').find((b) => b.text() === '3').trigger('click')
    await click('refresh')
    expect(app.argsOf('QueryZipFiles').map((a) => a.slice(1))).toEqual([[1, 10], [1, 30], [3, 30], [1, 30]])
    expect(app.argsOf('QueryZipFilesNumber')).toHaveLength(2)
    expect(wrapper.find('.pager-btn.active').text()).toBe('1')
  })

  it('20102 in any answer clears the stored log-in and reloads', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await open({ GetFolders: () => refused(20102, '用户未登录') })
    expect(localStorage.getItem('token')).toBeNull()
    expect(localStorage.getItem('userInfo')).toBeNull()
    expect(toasts()).toContain('X登录信息异常，请重新登录')
    vi.runAllTimers()
    expect(reloadPage).toHaveBeenCalled()
  })
})

describe('watch button', () => {
  it('ignores a second click within 500 ms', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const app = await open()
    await click('watch-toggle')
    await click('watch-toggle')
    expect(app.names().filter((n) => /Watching$/.test(n) && n !== 'IsWatching')).toEqual(['StartWatching'])
    expect(find('watch-state').text()).toBe('监控中')
    expect(find('watch-toggle').text()).toBe('停止监控')
    expect(find('lamp-on').exists()).toBe(true)

    vi.advanceTimersByTime(500)
    await click('watch-toggle')
    expect(app.names().filter((n) => /Watching$/.test(n) && n !== 'IsWatching')).toEqual(['StartWatching', 'StopWatching'])
    expect(find('watch-state').text()).toBe('已停止')
  })

  it('shares its guard with "查看/设置"', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const app = await open()
    await click('open-folders')
    await click('watch-toggle')
    expect(app.names()).not.toContain('StartWatching')
  })

  it('a service that is down leaves the lamp off', async () => {
    await open({ StartWatching: unreachable })
    await click('watch-toggle')
    expect(toasts()).toContain('X服务器异常，异常代码：500')
    expect(find('watch-state').text()).toBe('已停止')
    expect(find('lamp-off').exists()).toBe(true)
  })
})

describe('detail dialog', () => {
  it('opens on a row after its first load, and starts again at page 1', async () => {
    const app = await open({
      QueryUploadFiles: () => ok([{ upload_time: '2024-05-20T09:30:00Z', file_name: 'C:\\tmp\\41\\a.pdf', size: 1024, status: 2, description: '上传成功' }]),
      QueryZipFilesNumber: () => ok(1),
    })
    await wrapper.find('[data-test=archive-row]').trigger('click')
    await flushPromises()
    expect(find('dialog-detail').exists()).toBe(true)
    expect(find('detail-file-name').text()).toBe('20240520_batch.zip')
    const row = wrapper.find('[data-test=detail-row]')
    expect(row.findAll('td').map((c) => c.text()).slice(1)).toEqual(['a.pdf', '1.00K', '上传成功'])
    expect(row.findAll('td')[1].attributes('title')).toBe('C:\\tmp\\41\\a.pdf')

    await click('detail-cancel')
    expect(find('dialog-detail').exists()).toBe(false)
    await wrapper.find('[data-test=archive-row]').trigger('click')
    await flushPromises()
    expect(app.argsOf('QueryUploadFiles')).toEqual([['tok-stored', 41, 1, 10], ['tok-stored', 41, 1, 10]])
  })

  it('stays closed when its first load fails, with the toast shown', async () => {
    await open({ QueryUploadFiles: () => refused(10002, '参数有误') })
    await wrapper.find('[data-test=archive-row]').trigger('click')
    await flushPromises()
    expect(find('dialog-detail').exists()).toBe(false)
    expect(toasts()).toContain('X参数有误')
  })
})

describe('live refresh', () => {
  const PROCESSING = { ...ARCHIVE, status: 0, description: '处理中' }
  // Only the interval is faked: the answers still arrive as promises.
  const tick = async () => {
    vi.advanceTimersByTime(3000)
    await flushPromises()
  }
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }))

  it('reads the current page again while an archive on it is in progress, until it is done', async () => {
    let answer = [PROCESSING]
    const app = await open({ QueryZipFiles: () => ok(answer), QueryZipFilesNumber: () => ok(11) })
    await wrapper.findAll('[data-test=pager-page]').at(-1)?.trigger('click')
    await flushPromises()
    const before = app.argsOf('QueryZipFiles').length
    const page = app.argsOf('QueryZipFiles').at(-1)[1]
    await tick()
    expect(app.argsOf('QueryZipFiles').length).toBe(before + 1)
    expect(app.argsOf('QueryZipFiles').at(-1)).toEqual(['tok-stored', page, 10])  // the same page
    expect(find('archive-status').text()).toBe('处理中')
    answer = [ARCHIVE]
    await tick()
    expect(find('archive-status').text()).toBe('成功2个,无需上传1个')
    // Done and the watch off: nothing more is asked.
    const settled = app.argsOf('QueryZipFiles').length
    await tick()
    await tick()
    expect(app.argsOf('QueryZipFiles').length).toBe(settled)
  })

  it('goes on while the watch is on, keeps an open dialog and says nothing of a failed turn', async () => {
    let fail = false
    const app = await open({
      IsWatching: () => ok(true),
      QueryZipFiles: () => (fail ? unreachable() : ok([ARCHIVE])),
      QueryUploadFiles: () => ok([{ id: 1, upload_time: '', file_name: '/t/a.pdf', size: 1, status: 2, description: '上传成功' }]),
    })
    await wrapper.find('[data-test=archive-row]').trigger('click')
    await flushPromises()
    const rowBefore = wrapper.find('[data-test=archive-row]').element
    const asked = app.argsOf('QueryZipFiles').length
    await tick()
    expect(app.argsOf('QueryZipFiles').length).toBe(asked + 1)
    expect(find('dialog-detail').exists()).toBe(true)
    // Unchanged rows are not rendered again.
    expect(wrapper.find('[data-test=archive-row]').element).toBe(rowBefore)
    fail = true
    await tick()
    expect(toasts()).toEqual([])
    expect(find('archive-status').text()).toBe('成功2个,无需上传1个')
  })

  it('the detail dialog reads its files again while one is still being sent, and stops once closed', async () => {
    let status = 5
    const app = await open({
      QueryZipFiles: () => ok([PROCESSING]),
      QueryUploadFiles: () => ok([{ id: 1, upload_time: '', file_name: '/t/a.pdf', size: 1, status, description: status === 5 ? '上传中' : '上传成功' }]),
    })
    await wrapper.find('[data-test=archive-row]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-test=detail-row]').text()).toContain('上传中')
    status = 2
    await tick()
    expect(wrapper.find('[data-test=detail-row]').text()).toContain('上传成功')
    await click('detail-cancel')
    const asked = app.argsOf('QueryUploadFiles').length
    await tick()
    expect(app.argsOf('QueryUploadFiles').length).toBe(asked)
  })
})

describe('sending failed files again', () => {
  const FAILED = { ...ARCHIVE, description: '成功1个,失败2个' }
  const SENDING = { ...FAILED, status: 8, description: '解压缩完成' }
  const DONE = { ...FAILED, description: '成功3个,无需上传1个' }
  const file = (status, description) => ({ id: 1, upload_time: '', file_name: '/t/b.pdf', size: 1, status, description })
  const tick = async () => {
    vi.advanceTimersByTime(3000)
    await flushPromises()
  }
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }))

  async function openDetail(archive, handlers = {}) {
    const app = await open({ QueryZipFiles: () => ok([archive]), QueryUploadFiles: () => ok([file(6, '上传失败')]), ...handlers })
    await wrapper.find('[data-test=archive-row]').trigger('click')
    await flushPromises()
    return app
  }

  it.each([
    ['failed files', FAILED, true],
    ['no failed file', ARCHIVE, false],
    ['in progress', { ...ARCHIVE, status: 0, description: '处理中' }, false],
    ['being sent again', SENDING, false],
  ])('the button is offered for an archive with %s: %s', async (_, archive, shown) => {
    await openDetail(archive)
    expect(find('detail-retry').exists()).toBe(shown)
  })

  it('sends them again, says so, follows the files and hides the button until the archive is done', async () => {
    let archive = FAILED
    let files = [file(6, '上传失败')]
    const app = await openDetail(FAILED, {
      QueryZipFiles: () => ok([archive]),
      QueryUploadFiles: () => ok(files),
      RetryFailedFiles: () => {
        archive = SENDING
        files = [file(5, '上传中')]
        return envelope(200, '已开始重新上传2个失败文件', 2)
      },
    })
    expect(find('detail-retry').text()).toBe('重新上传失败文件')
    await click('detail-retry')
    expect(app.argsOf('RetryFailedFiles')).toEqual([['tok-stored', 41]])
    expect(toasts()).toContain('√已开始重新上传2个失败文件')
    expect(find('detail-retry').exists()).toBe(false)
    expect(wrapper.find('[data-test=detail-row]').text()).toContain('上传中')
    expect(find('archive-status').text()).toBe('解压缩完成') // the main view read it again
    archive = DONE
    files = [file(2, '上传成功')]
    await tick()
    expect(wrapper.find('[data-test=detail-row]').text()).toContain('上传成功')
    expect(find('archive-status').text()).toBe('成功3个,无需上传1个')
    expect(find('detail-retry').exists()).toBe(false)
    expect(app.argsOf('NotifyFailures')).toEqual([])
  })

  it('a refusal is shown and changes nothing', async () => {
    await openDetail(FAILED, { RetryFailedFiles: () => refused(500, '压缩包的备份文件已不存在或无法读取，无法重新上传') })
    await click('detail-retry')
    expect(toasts()).toContain('X压缩包的备份文件已不存在或无法读取，无法重新上传')
    expect(find('detail-retry').exists()).toBe(true)
  })

  it('an archive that ends with failures while the window is open is told on the desktop once', async () => {
    let archive = { ...ARCHIVE, status: 0, description: '处理中' }
    const app = await open({ QueryZipFiles: () => ok([archive]) })
    archive = FAILED
    await tick()
    await tick()
    expect(app.argsOf('NotifyFailures')).toEqual([[41, '20240520_batch.zip', 2]])
  })
})

describe('folders', () => {
  async function openEditor(handlers) {
    const app = await open(handlers)
    await click('open-folders')
    await click('edit-5')
    return app
  }

  it('a save refreshes the folder rows and the overview', async () => {
    let stored = FOLDERS
    const app = await openEditor({
      GetFolders: () => ok(stored),
      SelectDirectory: () => '/in/a2',
      SetFolders: (token, list) => {
        stored = [{ ...FOLDERS[0], watch_folders: list[0].watch_folders }, FOLDERS[1]]
        return ok(list[0].watch_folders.map(() => ({ success: true })))
      },
    })
    expect(app.argsOf('QueryUserSettings')).toEqual([['tok-stored']])
    expect(find('dialog-editor').exists()).toBe(true)
    await click('editor-add-1')
    await click('editor-pick-2')
    expect(app.argsOf('SelectDirectory')).toEqual([['']])
    await click('editor-ok')
    expect(app.argsOf('SetFolders')).toEqual([
      ['tok-stored', [{ name: '', user_id: 77, company_id: 5, watch_folders: ['/in/a', '/in/a2'] }]],
    ])
    expect(toasts()).toContain('√操作成功')
    expect(find('dialog-editor').exists()).toBe(false)
    expect(app.argsOf('GetFolders')).toHaveLength(2)
    expect(find('folder-count').text()).toBe('3')
    expect(wrapper.findAll('[data-test=company-5] [data-test=overview-folder]').map((i) => i.element.value))
      .toEqual(['/in/a', '/in/a2'])
  })

  it('"取消" discards the edited rows', async () => {
    await openEditor({ SelectDirectory: () => '/in/other' })
    await click('editor-pick-1')
    expect(find('editor-field-1').element.value).toBe('/in/other')
    await click('editor-cancel')
    await click('edit-5')
    expect(find('editor-field-1').element.value).toBe('/in/a')
  })
})

describe('folder editor', () => {
  // rows of company 5 as the editor gets them; the full list also holds company 9's /in/b
  async function editor(folders, handlers = {}) {
    const app = installApp({ SetFolders: (t, list) => ok(list[0].watch_folders.map(() => ({ success: true }))), ...handlers })
    signedIn()
    const rows = folders.map((f) => ({ company_id: 5, watch_folder: f }))
    wrapper = mountWithToast(FolderEditor, { companyId: 5, rows, allRows: [...rows, { company_id: 9, watch_folder: '/in/b' }] })
    await flushPromises()
    return app
  }

  it.each([
    ['the same folder twice', ['/in/a', '/in/a'], '第2个文件夹重复'],
    ['an empty row between counts', ['/in/a', '', '/in/a'], '第3个文件夹重复'],
    ["another company's folder", ['/in/a', '/in/b'], '第2个文件夹与其他公司重复'],
    ["another company's folder after empty rows", ['', '', '/in/b'], '第3个文件夹与其他公司重复'],
  ])('refuses %s before sending', async (_, folders, text) => {
    const app = await editor(folders)
    await click('editor-ok')
    expect(toasts()).toEqual(['!' + text])
    expect(app.names()).not.toContain('SetFolders')
    expect(find('dialog-editor').exists()).toBe(true)
  })

  it('sends the non-empty folders in row order', async () => {
    const app = await editor(['', '/in/c', '', '/in/a'])
    await click('editor-ok')
    expect(app.argsOf('SetFolders')[0][1]).toEqual([{ name: '', user_id: 77, company_id: 5, watch_folders: ['/in/c', '/in/a'] }])
    expect(wrapper.findComponent(FolderEditor).emitted('saved')).toHaveLength(1)
    expect(wrapper.findComponent(FolderEditor).emitted('close')).toHaveLength(1)
  })

  it('names the first folder the service cannot use, and stays open', async () => {
    await editor(['/in/a', '/gone'], { SetFolders: () => ok([{ success: true }, { success: false }]) })
    await click('editor-ok')
    expect(toasts()).toEqual(['X第2个文件夹不存在'])
    expect(wrapper.findComponent(FolderEditor).emitted()).not.toHaveProperty('saved')
    expect(wrapper.findComponent(FolderEditor).emitted()).not.toHaveProperty('close')
  })

  it('ignores "确定" for 1000 ms after a save began', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const app = await editor(['/gone'], { SetFolders: () => ok([{ success: false }]) })
    await click('editor-ok')
    vi.advanceTimersByTime(999)
    await click('editor-ok')
    expect(app.argsOf('SetFolders')).toHaveLength(1)
    vi.advanceTimersByTime(1)
    await click('editor-ok')
    expect(app.argsOf('SetFolders')).toHaveLength(2)
  })

  it('holds at most five rows', async () => {
    await editor(['/1', '/2', '/3', '/4', '/5'])
    const adds = () => wrapper.findAll('[data-test^=editor-add-]')
    expect(adds().map((b) => b.attributes('disabled'))).toEqual(Array(5).fill(''))
    await click('editor-remove-2')
    expect(wrapper.findAll('[data-test=editor-row]')).toHaveLength(4)
    expect(adds().every((b) => b.attributes('disabled') === undefined)).toBe(true)
    await click('editor-add-1')
    expect(wrapper.findAll('[data-test=editor-row]')).toHaveLength(5)
    expect(find('editor-pick-5').text()).toBe('选择文件夹')
    expect(find('editor-pick-1').text()).toBe('打开文件夹')
  })

  it('without rows offers "增加"', async () => {
    await editor([])
    expect(find('editor-empty').text()).toBe('暂无监控文件夹，请增加')
    await click('editor-add-first')
    expect(wrapper.findAll('[data-test=editor-row]')).toHaveLength(1)
  })

  it.each([
    ['a gone start folder asks again from the default', ["err default directory '/in/a' does not exist!", '/in/new'], [['/in/a'], ['']], '/in/new'],
    ['a cancelled picker keeps the folder', [''], [['/in/a']], '/in/a'],
    ['another picker error keeps the folder', ['err cannot open dialog!'], [['/in/a']], '/in/a'],
  ])('%s', async (_, answers, asked, want) => {
    const queue = [...answers]
    const app = await editor(['/in/a'], { SelectDirectory: () => queue.shift() })
    await click('editor-field-1')
    expect(app.argsOf('SelectDirectory')).toEqual(asked)
    expect(find('editor-field-1').element.value).toBe(want)
  })
})

describe('header', () => {
  const VERSION = { version: '1.1.0', new_version: '1.2.0', description: '支持RAR5', page_url: '' }

  it('marks a newer version, and "关于软件" opens with it and the settings until closed', async () => {
    await open({ CheckAppVersion: () => ok(VERSION) })
    expect(find('header-new-version').exists()).toBe(true)
    await click('user-menu')
    await click('menu-about')
    expect(find('dialog-about').exists()).toBe(true)
    expect(find('about-version').text()).toBe('当前版本：1.1.0')
    expect(find('dialog-about').text()).toContain('客服热线：400-100-2000')
    // no download address of its own: the console's
    await click('about-download')
    expect(window.runtime.BrowserOpenURL).toHaveBeenCalledWith('https://console.test/')
    expect(find('about-download').text()).toBe('Velmora机器人（1.2.0）')
    await click('about-close')
    expect(find('dialog-about').exists()).toBe(false)
  })

  it('"退出登录" ends the session', async () => {
    await open()
    await click('menu-logout')
    expect(state.user).toBeNull()
    expect(localStorage.getItem('token')).toBeNull()
    expect(localStorage.getItem('userInfo')).toBeNull()
  })
})
