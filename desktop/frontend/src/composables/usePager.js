// The page of a paged list: its number, its size and the item count the pager shows;
// `turn` is what the pager's change asks for (the list is read again).
import { ref } from 'vue'

export const PAGE_SIZES = Object.freeze([10, 30, 50, 100, 300])

export function usePager(load) {
  const page = ref(1)
  const pageSize = ref(PAGE_SIZES[0])
  const total = ref(0)
  function turn(move) {
    page.value = move.page
    pageSize.value = move.pageSize
    return load()
  }
  return { page, pageSize, total, turn }
}

// The pager's buttons for page k of n: {label, page} for a number, {label: '...', step} for a
// jump of five pages; at most nine.
const WINDOW = 9
const JUMP = 5
export function pagerButtons(n, k) {
  const nums = (from, to) =>
    Array.from({ length: to - from + 1 }, (_, i) => ({ label: String(from + i), page: from + i }))
  const back = { label: '...', step: -JUMP }
  const fwd = { label: '...', step: JUMP }
  if (n <= WINDOW) return nums(1, n)
  if (k <= 5) return [...nums(1, 7), fwd, ...nums(n, n)]
  if (k >= n - 4) return [...nums(1, 1), back, ...nums(n - 6, n)]
  return [...nums(1, 1), back, ...nums(k - 2, k + 2), fwd, ...nums(n, n)]
}
