import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import Root from '../src/Root.vue'
import { installApp, ok, unreachable, USER, RECORD, storeLoggedIn, freshPage, mountOptions } from './fakeApp.js'

const SERVICE_FOR_MAIN_VIEW = ['CheckAppVersion', 'GetFolders', 'IsWatching', 'QueryZipFiles', 'QueryZipFilesNumber']

async function start() {
  const w = mount(Root, mountOptions)
  await flushPromises()
  await new Promise((r) => setTimeout(r, 0)) // the restore runs after a zero-delay timer
  await flushPromises()
  return w
}

const onMainView = (w) => w.find('[data-test=archive-table]').exists()
const onLogin = (w) => w.find('[data-test=login-form]').exists()

let wrapper
beforeEach(freshPage)
afterEach(() => wrapper?.unmount())

describe('start-up', () => {
  it('first start with empty storage asks only for the instance and the ticket', async () => {
    const app = installApp()
    wrapper = await start()
    expect(app.names()).toEqual(['AppLaunched', 'GetAppToken'])
    expect(onLogin(wrapper)).toBe(true)
  })

  it('a second instance quits', async () => {
    const app = installApp({ AppLaunched: () => true })
    wrapper = await start()
    expect(window.runtime.Quit).toHaveBeenCalledTimes(1)
    expect(app.names()).toEqual(['AppLaunched'])
  })

  it('takes a new launch ticket over once', async () => {
    let app = installApp({ GetAppToken: () => 'ticket-1', QueryUserSettings: () => ok(USER) })
    wrapper = await start()
    expect(app.argsOf('QueryUserSettings')).toEqual([['ticket-1']])
    expect(localStorage.getItem('appToken')).toBe('ticket-1')
    expect(localStorage.getItem('token')).toBe('ticket-1')
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual(RECORD)
    expect(onMainView(wrapper)).toBe(true)
    wrapper.unmount()

    // The next start hands over the same ticket: it is ignored and the stored record is used.
    app = installApp({ GetAppToken: () => 'ticket-1', QueryUserSettings: () => ok(USER) })
    wrapper = await start()
    expect(app.names()).not.toContain('QueryUserSettings')
    expect(onMainView(wrapper)).toBe(true)
  })

  it('a new ticket wins over a stored session', async () => {
    storeLoggedIn()
    localStorage.setItem('appToken', 'ticket-old')
    const app = installApp({ GetAppToken: () => 'ticket-2', QueryUserSettings: () => ok(USER) })
    wrapper = await start()
    expect(app.argsOf('QueryUserSettings')).toEqual([['ticket-2']])
    expect(localStorage.getItem('token')).toBe('ticket-2')
  })

  it('a stored user record opens the main view without asking the service', async () => {
    storeLoggedIn()
    const app = installApp()
    wrapper = await start()
    await flushPromises()
    expect(onMainView(wrapper)).toBe(true)
    // only the main view's own loads follow; nothing restores the user
    const names = app.names()
    expect(names.slice(0, 2)).toEqual(['AppLaunched', 'GetAppToken'])
    expect(names.slice(2).sort()).toEqual([...SERVICE_FOR_MAIN_VIEW].sort())
  })

  it('a stored token without a record asks the service with it', async () => {
    localStorage.setItem('token', 'tok-stored')
    const app = installApp({ QueryUserSettings: () => ok({ ...USER, name: '', CompanyList: null }) })
    wrapper = await start()
    expect(app.argsOf('QueryUserSettings')).toEqual([['tok-stored']])
    expect(JSON.parse(localStorage.getItem('userInfo'))).toEqual({
      teamList: [], userId: 77, headUrl: '', userName: 'Velmora机器人',
    })
    expect(onMainView(wrapper)).toBe(true)
    expect(wrapper.text()).toContain('暂无公司')
  })

  it('a stored token that fails leaves the log-in view with a toast', async () => {
    localStorage.setItem('token', 'tok-stored')
    installApp({ QueryUserSettings: unreachable })
    wrapper = await start()
    expect(onLogin(wrapper)).toBe(true)
    expect(wrapper.find('[data-test=toast]').text()).toContain('服务器异常，异常代码：500')
  })
})
