import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import AppToast from '../src/components/AppToast.vue'
import { showToast } from '../src/composables/useToast.js'
import { freshPage, mountOptions } from './fakeApp.js'

let wrapper
beforeEach(() => {
  freshPage()
  vi.useFakeTimers()
  wrapper = mount(AppToast, mountOptions)
})
afterEach(() => {
  wrapper.unmount()
  vi.useRealTimers()
})

const shown = () => wrapper.findAll('[data-test=toast]').map((t) => [t.attributes('data-type'), t.text()])

describe('the one toast', () => {
  it.each([
    [1, '', '1', '√操作成功'],
    [2, '', '2', '!未知异常'],
    [3, '', '3', 'X未知异常'],
    [7, 'x', '3', 'Xx'], // an unknown type is an error
  ])('type %i with %j shows as type %s: %s', async (type, text, shownType, want) => {
    showToast(type, text)
    await wrapper.vm.$nextTick()
    expect(shown()).toEqual([[shownType, want]])
  })

  it('a new message replaces the one shown and is shown its own 2 s', async () => {
    showToast(3, 'first')
    vi.advanceTimersByTime(1500)
    showToast(1, 'second')
    await wrapper.vm.$nextTick()
    expect(shown()).toEqual([['1', '√second']])
    vi.advanceTimersByTime(1999)
    await wrapper.vm.$nextTick()
    expect(shown()).toHaveLength(1)
    vi.advanceTimersByTime(1)
    await wrapper.vm.$nextTick()
    expect(shown()).toEqual([])
  })
})
