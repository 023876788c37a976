import { describe, it, expect, beforeEach, vi } from 'vitest'
import { OPERATIONS } from '../src/generated/operations.js'
import { api, isBridgeError } from '../src/bridge.js'
import { fakeApp } from '../src/dev/fakeApp.js'
import { DEFAULTS, installApp, ok, bridgeError } from './fakeApp.js'

const declared = OPERATIONS.map((op) => [op.name, op.args.length])

describe('the stand-ins implement every operation with its declared arguments', () => {
  it.each([
    ['the tests\' App', () => DEFAULTS],
    ['the development page\'s App', () => fakeApp(window)],
  ])('%s', (_, make) => {
    const app = make()
    expect(Object.keys(app).sort()).toEqual(OPERATIONS.map((op) => op.name).sort())
    expect(Object.entries(app).map(([name, fn]) => [name, fn.length]).sort())
      .toEqual([...declared].sort())
  })
})

describe('api', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}))

  it('offers the operations of the table and nothing else', () => {
    expect(Object.keys(api)).toEqual(OPERATIONS.map((op) => op.name))
  })

  it('puts each argument into its declared type', async () => {
    const app = installApp()
    await api.QueryUploadFiles(12, '41', 2.7, 'x')
    await api.SetFolders(null, [{ name: undefined, user_id: '77', company_id: 5, watch_folders: ['/a', 3] }, { company_id: 9 }])
    await api.NotifyFailures('8', undefined, '2')
    expect(app.calls).toEqual([
      { name: 'QueryUploadFiles', args: ['12', 41, 2, 0] },
      {
        name: 'SetFolders',
        args: ['', [
          { name: '', user_id: 77, company_id: 5, watch_folders: ['/a', '3'] },
          { name: '', user_id: 0, company_id: 9, watch_folders: [] },
        ]],
      },
      { name: 'NotifyFailures', args: [8, '', 2] },
    ])
  })

  it('resolves with the envelope as the program parsed it', async () => {
    installApp({ GetFolders: () => ok([{ company_id: 5 }]) })
    await expect(api.GetFolders('t')).resolves.toEqual({ code: 200, msg: 'ok', requestid: 'test@1', data: [{ company_id: 5 }] })
  })

  const rejection = async (pending) => {
    try {
      await pending
    } catch (err) {
      expect(isBridgeError(err)).toBe(true)
      return { kind: err.kind, status: err.status }
    }
    throw new Error('resolved')
  }

  it.each([
    ['passes the program\'s BridgeError on', () => Promise.reject(bridgeError('status', 503)), { kind: 'status', status: 503 }],
    ['takes any other rejection as refused', () => Promise.reject(new Error('App.IsWatching: expects 1 argument(s), got 2')), { kind: 'refused', status: 0 }],
    ['takes an answer that is no object as malformed', () => '{"code":200}', { kind: 'malformed', status: 200 }],
    ['takes a list as malformed', () => [], { kind: 'malformed', status: 200 }],
  ])('%s', async (_, answer, want) => {
    installApp({ IsWatching: answer })
    expect(await rejection(api.IsWatching('t'))).toEqual(want)
  })

  it('refuses a call when the program offers no App', async () => {
    window.App = undefined
    expect(await rejection(api.GetFolders('t'))).toEqual({ kind: 'refused', status: 0 })
  })

  it.each([
    ['AppLaunched', [], false],
    ['GetAppToken', [], ''],
    ['GetAppSettings', [], {}],
    ['ReadPassword', ['a'], ''],
    ['StorePassword', ['a', 'p'], '记住密码不可用'],
  ])('a refused %s answers %j', async (name, args, want) => {
    installApp({ [name]: () => Promise.reject(bridgeError('refused', 0)) })
    await expect(api[name](...args)).resolves.toEqual(want)
  })

  it('local answers keep their kind', async () => {
    installApp({ AppLaunched: () => 'yes', GetAppToken: () => null, GetAppSettings: () => 'x' })
    expect(await api.AppLaunched()).toBe(false)
    expect(await api.GetAppToken()).toBe('')
    expect(await api.GetAppSettings()).toEqual({})
  })
})
