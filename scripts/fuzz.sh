#!/usr/bin/env bash
# Runs every built fuzzer for a bounded time, as many at once as there are
# cores; fails on any crash, hang or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
dir=${FUZZ_BUILD:-build/fuzz}
list=$dir/fuzzers.txt
jobs=${FUZZ_JOBS:-$(nproc)}
[ -s "$list" ] || { echo "no fuzzers built"; exit 0; }

run_one() {
  local name=$1 bin corpus seed_dir
  bin=$(find "$dir" -type f -name "$name" -perm -u+x | head -1)
  [ -n "$bin" ] || { echo "fuzzer $name not found"; return 1; }
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  local seeds=()
  seed_dir=$(find core desktop tools -type d -path "*/fuzz/corpus/$name" 2>/dev/null | head -1)
  [ -n "$seed_dir" ] && seeds=("$seed_dir")
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$dir/$name-" "$corpus" "${seeds[@]}" >"$dir/$name.log" 2>&1; then
    echo "-- $name: ok"
  else
    echo "-- $name: FAILED"
    tail -40 "$dir/$name.log"
    return 1
  fi
}

status=0
running=0
while read -r name; do
  [ -n "$name" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done <"$list"
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
