#!/usr/bin/env bash
# Counts the flushes to disk (fsync, fdatasync) of the pipeline processing 50 archives of 20
# PDFs on disk: the bench runs its disk pass alone under strace, which counts the calls of
# every thread. Usage: count_flushes.sh BUILD_DIR [pipeline_bench flags]
set -euo pipefail
build=${1:?usage: count_flushes.sh BUILD_DIR [flags]}
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
strace -f -c -e trace=fsync,fdatasync -o "$out" "$build/bench/pipeline/pipeline_bench" --only-disk 1 "$@"
calls=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$out")
cat "$out"
echo "flushes to disk during the run: $calls (goal: at most 100 for 1,000 files)"
