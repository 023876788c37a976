import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'

vi.mock('../src/bridge.js', async (importOriginal) => ({
  ...(await importOriginal()),
  reloadPage: vi.fn(),
}))

import { reloadPage } from '../src/bridge.js'
import {
  checkPhone, checkEmail, checkPassword, formatTime, formatNumber, copyList,
  getFileSize, formatUploadStatus, checkAnswer, failureText, baseName, canRetryFailed, failureWatch,
} from '../src/utils/common.js'
import { envelope, bridgeError } from './fakeApp.js'

describe('checks', () => {
  it.each([
    ['13800000000', true],
    ['19912345678', true],
    ['1380000000', false], // ten digits
    ['138000000000', false], // twelve
    ['23800000000', false], // does not begin with 1
    ['1380000000a', false],
    ['', false],
  ])('checkPhone(%j) is %s', (v, want) => expect(checkPhone(v)).toBe(want))

  it.each([
    ['user@example.com', true],
    ['first.last+tag@mail.example.com.cn', true],
    ['a-b_c@sub-domain.example.org', true],
    ['user@localhost', false], // no dot in the domain
    ['user.@example.com', false],
    ['@example.com', false],
    ['user@@example.com', false],
    ['user example@example.com', false],
    ['', false],
  ])('checkEmail(%j) is %s', (v, want) => expect(checkEmail(v)).toBe(want))

  it.each([
    ['12345', false],
    ['123456', true],
    ['x'.repeat(30), true],
    ['x'.repeat(31), false],
    ['', false],
  ])('checkPassword(%j) is %s', (v, want) => expect(checkPassword(v)).toBe(want))
})

describe('formatting', () => {
  it.each([
    [1023, '1023B'],
    [1024, '1.00K'],
    [1.5 * 1024 ** 2, '1.50M'],
    [3 * 1024 ** 3, '3.00G'],
    [1024 ** 4, ''],
    [0, '--'],
    [undefined, '--'],
  ])('getFileSize(%s) is %j', (v, want) => expect(getFileSize(v)).toBe(want))

  it.each([
    [2, 'green'], [1, 'green'],
    [5, 'grey'], [0, 'grey'], [3, 'grey'], [undefined, 'grey'],
    [4, 'red'], [6, 'red'],
    [7, 'black'], [8, 'black'],
  ])('formatUploadStatus(%s) is %s', (v, want) => expect(formatUploadStatus(v)).toBe(want))

  it('formatTime writes local time with two-digit fields', () => {
    const local = new Date(2023, 3, 13, 8, 5, 9) // 13 April, 08:05:09 local
    expect(formatTime(local.toISOString())).toBe('2023-04-13 08:05:09')
    expect(formatTime('')).toBe('--')
  })

  it('formatNumber keeps digits and blanks', () => {
    expect(formatNumber('1a2 3-4.5')).toBe('12 345')
  })

  it('copyList copies deeply', () => {
    const src = [{ a: [1, { b: 2 }] }]
    const copy = copyList(src)
    copy[0].a[1].b = 3
    expect(src[0].a[1].b).toBe(2)
    expect(copyList(5)).toBe(5)
  })

  it.each([
    ['C:\\Users\\demo\\发票\\a.zip', 'a.zip'],
    ['/home/demo/发票/.backup/b.zip', 'b.zip'],
    ['D:\\mixed/dir\\c.pdf', 'c.pdf'],
    ['plain.ofd', 'plain.ofd'],
    ['', '--'],
  ])('baseName(%j) is %j', (v, want) => expect(baseName(v)).toBe(want))
})

describe('answer check', () => {
  let notify
  beforeEach(() => {
    vi.useFakeTimers()
    reloadPage.mockClear()
    notify = vi.fn()
    localStorage.clear()
    localStorage.setItem('token', 't')
    localStorage.setItem('userInfo', '{"userId":1}')
    localStorage.setItem('locaAccount', 'kept')
  })
  afterEach(() => vi.useRealTimers())

  it.each([
    ['an unreachable service', bridgeError('unreachable', 500), '服务器异常，异常代码：500'],
    ['another HTTP status', bridgeError('status', 502), '服务器异常，异常代码：502'],
    ['a body that is no envelope', bridgeError('malformed', 200), ''],
    ['a call the program refused', bridgeError('refused', 0), '服务器异常，异常代码：500'],
  ])('tells %s by its kind', async (_, err, text) => {
    const res = await checkAnswer(Promise.reject(err), notify)
    expect(res).toEqual({ isOk: false, msg: '' })
    expect(notify).toHaveBeenCalledWith(3, text)
    expect(failureText(err)).toBe(text)
    expect(localStorage.getItem('token')).toBe('t')
  })

  it('lets an error that is not the bridge\'s through', async () => {
    await expect(checkAnswer(Promise.reject(new TypeError('bug')), notify)).rejects.toThrow('bug')
    expect(notify).not.toHaveBeenCalled()
  })

  it.each([
    ['told', true],
    ['quiet', false],
  ])('drops the log-in state and reloads on 20102 (%s)', async (_, told) => {
    const res = await checkAnswer(Promise.resolve(envelope(20102, '用户未登录')), told ? notify : null)
    expect(res.isOk).toBe(false)
    expect(res.code).toBe(20102)
    if (told) expect(notify).toHaveBeenCalledWith(3, '登录信息异常，请重新登录')
    expect(localStorage.getItem('token')).toBeNull()
    expect(localStorage.getItem('userInfo')).toBeNull()
    expect(localStorage.getItem('locaAccount')).toBe('kept')
    expect(reloadPage).not.toHaveBeenCalled()
    vi.runAllTimers()
    expect(reloadPage).toHaveBeenCalledTimes(1)
  })

  it("shows the service's message for any other code", async () => {
    const res = await checkAnswer(Promise.resolve(envelope(10006, '系统内部错误', { x: 1 })), notify)
    expect(res).toEqual({ isOk: false, code: 10006, msg: '系统内部错误', data: { x: 1 } })
    expect(notify).toHaveBeenCalledWith(3, '系统内部错误')
    expect(localStorage.getItem('token')).toBe('t')
  })

  it('passes a success through without a toast', async () => {
    const res = await checkAnswer(Promise.resolve(envelope(200, 'ok', false)), notify)
    expect(res).toEqual({ isOk: true, code: 200, msg: 'ok', data: false })
    expect(notify).not.toHaveBeenCalled()
  })
})

describe('failed uploads of an archive', () => {
  it.each([
    [{ status: 1, description: '成功1个,失败2个' }, true],
    [{ status: 1, description: '成功0个,失败1个' }, true],
    [{ status: 1, description: '成功3个,无需上传1个' }, false],
    [{ status: 1, description: '成功3个' }, false],
    [{ status: 8, file_number: 4, description: '解压缩完成' }, false], // being sent again
    [{ status: 0, description: '处理中' }, false],
    [{ status: 4, description: '解压缩失败' }, false],
    [null, false],
  ])('canRetryFailed(%j) is %s', (archive, want) => expect(canRetryFailed(archive)).toBe(want))

  const arc = (id, status, description, fileNumber = 2) => ({ id, status, description, file_number: fileNumber })

  it('tells an archive that ended with failures while the window watched, once', () => {
    const watch = failureWatch()
    // The first list is what the window opens on: an old failure is no news.
    expect(watch.see([arc(3, 0, '处理中'), arc(2, 1, '成功0个,失败1个')])).toEqual([])
    // 3 ends with failures; 4 arrived and ended between two reads; 1 is an older archive of
    // another page.
    const next = [arc(4, 1, '成功1个,失败1个'), arc(3, 1, '成功1个,失败2个'), arc(1, 1, '成功0个,失败2个')]
    expect(watch.see(next).map((a) => a.id)).toEqual([4, 3])
    expect(watch.see(next)).toEqual([])
    // 2 is sent again and fails again: it was not told before, so it is now; 3 is not told twice.
    expect(watch.see([arc(3, 8, '解压缩完成'), arc(2, 8, '解压缩完成')])).toEqual([])
    expect(watch.see([arc(3, 1, '成功1个,失败1个'), arc(2, 1, '成功0个,失败1个')]).map((a) => a.id)).toEqual([2])
  })

  it('tells nothing of archives that end without failures or never were seen in progress', () => {
    const watch = failureWatch()
    expect(watch.see([])).toEqual([]) // no archive yet: the next ones are new
    expect(watch.see([arc(1, 1, '成功2个')])).toEqual([])
    expect(watch.see([arc(2, 0, '处理中'), arc(1, 1, '成功2个')])).toEqual([])
    expect(watch.see([arc(2, 1, '成功1个,无需上传1个'), arc(1, 1, '成功2个')])).toEqual([])
    expect(watch.see([arc(5, 1, '成功0个,失败1个')]).map((a) => a.id)).toEqual([5])
  })
})
