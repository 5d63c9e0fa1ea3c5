#!/usr/bin/env bash
# Runs every built fuzzer for a bounded time; fails on any crash, hang or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
dir=${FUZZ_BUILD:-build/fuzz}
list=$dir/fuzzers.txt
[ -s "$list" ] || { echo "no fuzzers built"; exit 0; }
status=0
while read -r name; do
  [ -n "$name" ] || continue
  bin=$(find "$dir" -type f -name "$name" -perm -u+x | head -1)
  [ -n "$bin" ] || { echo "fuzzer $name not found"; status=1; continue; }
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  seed_dir=$(find core desktop tools -type d -path "*/fuzz/corpus/$name" 2>/dev/null | head -1)
  [ -n "$seed_dir" ] && seeds=("$seed_dir")
  echo "-- $name"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$dir/" "$corpus" "${seeds[@]}" >"$dir/$name.log" 2>&1; then
    tail -40 "$dir/$name.log"
    status=1
  fi
done <"$list"
exit $status
