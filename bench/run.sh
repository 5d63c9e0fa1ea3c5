#!/usr/bin/env bash
# Runs every benchmark of bench/README.md against a release build directory.
#   bench/run.sh [BUILD_DIR]     (default build/release)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench=$build/bench/orbilune_bench
node=$build/tools/orbilune-node/orbilune-node
for f in "$bench" "$node"; do
  if [ ! -x "$f" ]; then
    echo "bench: $f is missing; build the release preset first" >&2
    exit 1
  fi
done
status=0
for figure in throughput latency pairing cpu playout memory; do
  echo "== $figure"
  if [ "$figure" = memory ]; then
    "$bench" memory "$node" || status=1
  else
    "$bench" "$figure" || status=1
  fi
done
exit $status
