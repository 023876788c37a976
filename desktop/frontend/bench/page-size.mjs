// Prints the size of the built page (run after the build): every file, raw and gzip, and the
// total against the 300 KB gzip budget. Figures only; nothing here fails on a number.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { gzipSync } from 'node:zlib'

const dir = process.argv[2] || 'dist'
const files = []
;(function walk(d) {
  for (const name of readdirSync(d)) {
    const p = join(d, name)
    if (statSync(p).isDirectory()) walk(p)
    else files.push(p)
  }
})(dir)

let raw = 0
let gz = 0
const kb = (n) => (n / 1024).toFixed(1).padStart(8) + ' KB'
for (const f of files.sort()) {
  const data = readFileSync(f)
  const z = gzipSync(data, { level: 9 }).length
  raw += data.length
  gz += z
  console.log(`${relative(dir, f).padEnd(52)}${kb(data.length)}${kb(z)} gzip`)
}
console.log(`${'total'.padEnd(52)}${kb(raw)}${kb(gz)} gzip (budget 300 KB gzip)`)
