#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/tools/orbilune-node/orbilune-node ]; then
  exec build/release/tools/orbilune-node/orbilune-node --data-dir "${ORBILUNE_DATA_DIR:-$HOME/.local/share/orbilune-node}" "$@"
fi
echo "the headless node is not built yet"
