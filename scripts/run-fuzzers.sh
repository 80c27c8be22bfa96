#!/usr/bin/env bash
# Runs every fuzzer in BUILD/fuzz for SECONDS each, starting from the seed
# corpus in the matching .../fuzz/corpus/<name>/ folder. New inputs go to
# fuzz-out/<name>/ (not committed).
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
status=0
for f in "$build"/fuzz/fuzz_*; do
  [[ -x "$f" ]] || continue
  name=$(basename "$f")
  seeds=$(find "$top" -path "$top/build*" -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -1)
  out="$top/fuzz-out/$name"
  mkdir -p "$out"
  echo "== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" "$out" ${seeds:+"$seeds"} || status=1
done
exit $status
