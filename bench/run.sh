#!/usr/bin/env bash
# Runs every benchmark of bench/README.md against a release build directory.
#   bench/run.sh [BUILD_DIR [FIGURE...]]     (default build/release, every figure)
# `mirror720` (not among the defaults) runs the mirror figures on a 1280x720 stream at 60.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
figures=${*:-throughput latency pairing cpu playout playout_load memory mirror}
bench=$build/bench/orbilune_bench
node=$build/tools/orbilune-node/orbilune-node
program=$build/desktop/src/main/orbilune
for f in "$bench" "$node" "$program"; do
  if [ ! -x "$f" ]; then
    echo "bench: $f is missing; build the release preset first" >&2
    exit 1
  fi
done
status=0
for figure in $figures; do
  echo "== $figure"
  if [ "$figure" = memory ]; then
    "$bench" memory "$node" || status=1
  elif [ "$figure" = mirror ] || [ "$figure" = mirror720 ]; then
    # The real program in a private X session; one run gives the four mirror figures.
    stream=()
    [ "$figure" = mirror720 ] && stream=(ORBILUNE_BENCH_MIRROR_SIZE=1280x720 ORBILUNE_BENCH_MIRROR_FPS=60)
    env "${stream[@]}" XSESSION_SCREEN=1920x1080x24 tests/gui/xsession.sh /usr/bin/python3 bench/mirror_bench.py "$build" ||
      status=1
  else
    "$bench" "$figure" || status=1
  fi
done
exit $status
