#!/usr/bin/env bash
# Runs every built fuzzer for a bounded time; fails on any crash, hang or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
list=build/fuzz/fuzzers.txt
[ -s "$list" ] || { echo "no fuzzers built"; exit 0; }
status=0
while read -r name; do
  [ -n "$name" ] || continue
  bin=$(find build/fuzz -type f -name "$name" -perm -u+x | head -1)
  [ -n "$bin" ] || { echo "fuzzer $name not found"; status=1; continue; }
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  seed_dir=$(find core desktop tools -type d -path "*/fuzz/corpus/$name" 2>/dev/null | head -1)
  [ -n "$seed_dir" ] && seeds=("$seed_dir")
  echo "-- $name"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix=build/fuzz/ "$corpus" "${seeds[@]}" >build/fuzz/$name.log 2>&1; then
    tail -40 build/fuzz/$name.log
    status=1
  fi
done <"$list"
exit $status
