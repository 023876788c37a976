import { describe, it, expect } from 'vitest'
import { mount } from '@vue/test-utils'
import Pager from '../src/components/Pager.vue'

// Mounted as a parent binds it: v-model on the page and its size.
function pager(total, page, pageSize = 10) {
  const w = mount(Pager, {
    props: {
      total,
      page,
      pageSize,
      'onUpdate:page': (p) => w.setProps({ page: p }),
      'onUpdate:pageSize': (s) => w.setProps({ pageSize: s }),
    },
  })
  return w
}

const labels = (w) => w.findAll('[data-test=pager-page]').map((b) => b.text())
const lastMove = (w) => w.emitted('change')?.at(-1)?.[0]

describe('pager buttons', () => {
  it.each([
    [95, 1, ['1', '2', '3', '4', '5', '6', '7', '...', '10']],
    [95, 5, ['1', '2', '3', '4', '5', '6', '7', '...', '10']],
    [95, 6, ['1', '...', '4', '5', '6', '7', '8', '9', '10']],
    [95, 10, ['1', '...', '4', '5', '6', '7', '8', '9', '10']],
    [200, 10, ['1', '...', '8', '9', '10', '11', '12', '...', '20']],
    [25, 1, ['1', '2', '3']],
    [90, 1, ['1', '2', '3', '4', '5', '6', '7', '8', '9']],
    [0, 1, []],
  ])('%i items on page %i', (total, page, want) => {
    const w = pager(total, page)
    expect(labels(w)).toEqual(want)
    expect(w.find('.pager-btn.active').exists()).toBe(want.length > 0)
    if (want.length) expect(w.find('.pager-btn.active').text()).toBe(String(page))
  })

  it('shows the total and follows a new item count and page', async () => {
    const w = pager(25, 1)
    expect(w.text()).toContain('共 25 条')
    await w.setProps({ total: 95, page: 6 })
    expect(labels(w)).toEqual(['1', '...', '4', '5', '6', '7', '8', '9', '10'])
  })
})

describe('pager moves', () => {
  const clickDots = async (w, which) => {
    const dots = w.findAll('[data-test=pager-page]').filter((b) => b.text() === '...')
    await dots[which].trigger('click')
  }

  it.each([
    ['last "..." on page 5 of 10 jumps to 10', 95, 5, -1, 10],
    ['"..." in second place on page 6 goes back to 1', 95, 6, 0, 1],
    ['"..." in second place on page 10 goes back to 5', 95, 10, 0, 5],
    ['back "..." on page 10 of 20', 200, 10, 0, 5],
    ['forward "..." on page 10 of 20', 200, 10, 1, 15],
  ])('%s', async (_, total, page, which, want) => {
    const w = pager(total, page)
    await clickDots(w, which === -1 ? 0 : which)
    expect(lastMove(w)).toEqual({ page: want, pageSize: 10 })
  })

  it('a number goes to its page and the buttons follow', async () => {
    const w = pager(200, 1)
    await w.findAll('[data-test=pager-page]').find((b) => b.text() === '7').trigger('click')
    expect(lastMove(w)).toEqual({ page: 7, pageSize: 10 })
    expect(labels(w)).toEqual(['1', '...', '5', '6', '7', '8', '9', '...', '20'])
  })

  it('arrows stop at the ends', async () => {
    const w = pager(25, 3)
    await w.find('[data-test=pager-next]').trigger('click')
    expect(w.emitted('change')).toBeUndefined()
    await w.find('[data-test=pager-prev]').trigger('click')
    expect(lastMove(w)).toEqual({ page: 2, pageSize: 10 })

    const first = pager(25, 1)
    await first.find('[data-test=pager-prev]').trigger('click')
    expect(first.emitted('change')).toBeUndefined()
  })

  it('the jump box keeps digits, caps at the page count and goes there', async () => {
    const w = pager(95, 1)
    const input = w.find('[data-test=pager-jump]')
    await input.setValue('4x')
    expect(input.element.value).toBe('4')
    await input.setValue('1a7')
    expect(input.element.value).toBe('10')
    await input.trigger('keyup.enter')
    expect(lastMove(w)).toEqual({ page: 10, pageSize: 10 })
  })

  it('a jump to 0 lands on page 1', async () => {
    const w = pager(95, 4)
    const input = w.find('[data-test=pager-jump]')
    await input.setValue('0')
    await input.trigger('change')
    expect(lastMove(w)).toEqual({ page: 1, pageSize: 10 })
  })

  it('another page size goes to page 1 and empties the jump box', async () => {
    const w = pager(95, 4)
    const input = w.find('[data-test=pager-jump]')
    await input.setValue('3')
    await w.findAll('[data-test=pager-size] option')[1].setSelected()
    expect(lastMove(w)).toEqual({ page: 1, pageSize: 30 })
    expect(w.emitted('update:pageSize').at(-1)).toEqual([30])
    expect(input.element.value).toBe('')
    expect(labels(w)).toEqual(['1', '2', '3', '4'])
    expect(w.findAll('[data-test=pager-size] option').map((o) => o.text())).toEqual([
      '10条/页', '30条/页', '50条/页', '100条/页', '300条/页',
    ])
  })
})
