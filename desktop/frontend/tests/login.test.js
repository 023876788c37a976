import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import LoginView from '../src/components/LoginView.vue'
import { state } from '../src/store.js'
import { installApp, ok, refused, unreachable, USER, RECORD, freshPage, mountWithToast } from './fakeApp.js'

let wrapper
beforeEach(freshPage)
afterEach(() => wrapper?.unmount())

async function open(handlers) {
  const app = installApp(handlers)
  wrapper = mountWithToast(LoginView)
  await flushPromises()
  return app
}

async function fill(account, password, remember = false) {
  await wrapper.find('[data-test=login-account]').setValue(account)
  await wrapper.find('[data-test=login-password]').setValue(password)
  await wrapper.find('[data-test=login-remember]').setValue(remember)
}

async function submit() {
  await wrapper.find('[data-test=login-submit]').trigger('click')
  await flushPromises()
}

const errorOf = (field) => wrapper.find(`[data-test=login-${field}-error]`).text()
const toastText = () => wrapper.find('[data-test=toast]').text()

describe('log-in refusals, in order', () => {
  it.each([
    ['', '', 'account', '请输入手机号码/邮箱地址'],
    ['', '123456', 'account', '请输入手机号码/邮箱地址'],
    ['1380000000', '123456', 'account', '请输入正确的手机号码/邮箱地址'], // ten digits
    ['1380000000', '', 'account', '请输入正确的手机号码/邮箱地址'],
    ['user@localhost', '123456', 'account', '请输入正确的手机号码/邮箱地址'],
    ['13800000000', '', 'password', '请输入密码'],
    ['13800000000', '12345', 'password', '请输入正确的密码'], // five characters
    ['user@example.com', 'x'.repeat(31), 'password', '请输入正确的密码'],
  ])('account %j, password %j: %s error', async (account, password, field, text) => {
    const app = await open()
    await fill(account, password)
    await submit()
    expect(errorOf(field)).toBe(text)
    expect(errorOf(field === 'account' ? 'password' : 'account')).toBe('')
    expect(app.names()).not.toContain('RpaLogin')
    expect(wrapper.find('[data-test=login-form]').exists()).toBe(true)
  })

  it('focusing a field clears its error', async () => {
    await open()
    await submit()
    expect(errorOf('account')).not.toBe('')
    await wrapper.find('[data-test=login-account]').trigger('focus')
    expect(errorOf('account')).toBe('')
  })

  it('both fields take at most 100 characters', async () => {
    await open()
    for (const f of ['account', 'password']) {
      expect(wrapper.find(`[data-test=login-${f}]`).attributes('maxlength')).toBe('100')
    }
  })
})

describe('log-in', () => {
  it('stores the session and signs the user in', async () => {
    localStorage.setItem('token', 'tok-old')
    const app = await open({ RpaLogin: () => ok(USER) })
    await fill('13800000000', 'secret1')
    await submit()
    expect(app.argsOf('RpaLogin')).toEqual([['tok-old', '13800000000', 'secret1']])
    expect(localStorage.getItem('token')).toBe('tok-new')
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual(RECORD)
    expect(state.user).toEqual(RECORD)
  })

  it('starts once however often Enter is pressed, and masks the account', async () => {
    let answer
    const app = await open({ RpaLogin: () => new Promise((r) => { answer = r }) })
    await fill('13812345678', 'secret1')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await submit()
    expect(app.argsOf('RpaLogin')).toHaveLength(1)
    const panel = wrapper.find('[data-test=login-progress]')
    expect(panel.text()).toContain('账号')
    expect(wrapper.find('[data-test=login-masked]').text()).toBe('138****5678')
    expect(panel.text()).toContain('正在登录中，请稍后…')
    expect(state.user).toBeNull()
    answer(ok(USER))
    await flushPromises()
    expect(state.user).toEqual(RECORD)
  })

  it('shows the reason of a refusal until "返回登录"', async () => {
    await open({ RpaLogin: () => refused(20103, '账号或密码错误') })
    await fill('user@example.com', 'secret1')
    await submit()
    expect(toastText()).toContain('账号或密码错误')
    const failed = wrapper.find('[data-test=login-failed]')
    expect(failed.text()).toContain('登录失败，失败原因：')
    expect(failed.text()).toContain('账号或密码错误')
    await wrapper.find('[data-test=login-back]').trigger('click')
    expect(wrapper.find('[data-test=login-account]').element.value).toBe('user@example.com')
    expect(wrapper.find('[data-test=login-password]').element.value).toBe('secret1')
    expect(state.user).toBeNull()
  })

  it('an unreachable service leaves the panel waiting with an empty reason', async () => {
    await open({ RpaLogin: unreachable })
    await fill('13800000000', 'secret1')
    await submit()
    expect(toastText()).toContain('服务器异常，异常代码：500')
    expect(wrapper.find('[data-test=login-progress]').text()).toContain('正在登录中，请稍后…')
    expect(wrapper.find('[data-test=login-failed]').exists()).toBe(false)
  })

  it('10008 opens the forced-update notice with the download address restored', async () => {
    const notice = {
      description: '支持RAR5',
      new_version: '1.2.0',
      version: '1.1.0',
      page_url: 'https://download.test/get?app=velmora\\u0026v=1.2.0',
    }
    await open({ RpaLogin: () => refused(10008, '需要升级App,请下载新的安装包并完成安装', notice) })
    await fill('13800000000', 'secret1')
    await submit()
    const box = wrapper.find('[data-test=update-notice]')
    expect(box.text()).toContain('通知')
    expect(box.text()).toContain('当前版本 1.1.0 已废弃；需要升级到 1.2.0 才能正常使用。')
    expect(box.text()).toContain('新版介绍：支持RAR5。')
    expect(box.find('[data-test=update-download]').text()).toBe('下载Velmora机器人')
    expect(box.text()).not.toContain('关闭')
    await box.find('[data-test=update-download]').trigger('click')
    expect(window.runtime.BrowserOpenURL).toHaveBeenCalledWith('https://download.test/get?app=velmora&v=1.2.0')
    expect(wrapper.find('[data-test=login-failed]').text()).toContain('需要升级App')
  })
})

describe('remembered password', () => {
  it('goes to the keyring, never into storage', async () => {
    const app = await open({ RpaLogin: () => ok(USER) })
    await fill('13800000000', 'secret1', true)
    await submit()
    expect(app.argsOf('StorePassword')).toEqual([['13800000000', 'secret1']])
    expect(localStorage.getItem('locaAccount')).toBe('13800000000')
    expect(JSON.stringify({ ...localStorage })).not.toContain('secret1')
  })

  it('a keyring failure warns and the log-in goes on', async () => {
    const app = await open({ StorePassword: () => 'no secret service', RpaLogin: () => ok(USER) })
    await fill('13800000000', 'secret1', true)
    await submit()
    expect(toastText()).toContain('no secret service')
    expect(wrapper.find('[data-test=toast]').attributes('data-type')).toBe('2')
    expect(app.names()).toContain('RpaLogin')
    expect(state.user).toEqual(RECORD)
  })

  it('unticked, a log-in forgets what was remembered', async () => {
    localStorage.setItem('locaAccount', '13800000000')
    localStorage.setItem('locaPassword', 'left over by an old version')
    const app = await open({ ReadPassword: () => 'secret1', RpaLogin: () => ok(USER) })
    await wrapper.find('[data-test=login-remember]').setValue(false)
    await submit()
    expect(app.argsOf('ForgetPassword')).toEqual([['13800000000']])
    expect(app.names()).not.toContain('StorePassword')
    expect(localStorage.getItem('locaAccount')).toBeNull()
    expect(localStorage.getItem('locaPassword')).toBeNull()
  })

  it.each([
    ['a remembered password fills the form', 'secret1', true, '13800000000', 'secret1'],
    ['an account without a password leaves the form empty', '', false, '', ''],
  ])('%s', async (_, stored, ticked, account, password) => {
    localStorage.setItem('locaAccount', '13800000000')
    const app = await open({ ReadPassword: () => stored })
    expect(app.argsOf('ReadPassword')).toEqual([['13800000000']])
    expect(wrapper.find('[data-test=login-remember]').element.checked).toBe(ticked)
    expect(wrapper.find('[data-test=login-account]').element.value).toBe(account)
    expect(wrapper.find('[data-test=login-password]').element.value).toBe(password)
  })
})

describe('links', () => {
  it('"TessalyPC端 >>" opens the web log-in page from the settings', async () => {
    await open()
    await wrapper.find('[data-test=login-web]').trigger('click')
    await flushPromises()
    expect(window.runtime.BrowserOpenURL).toHaveBeenCalledWith('https://login.test/')
  })
})
