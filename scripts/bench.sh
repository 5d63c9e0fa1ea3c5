#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x bench/run.sh ]; then exec bench/run.sh build/release; fi
echo "no benchmarks yet"
