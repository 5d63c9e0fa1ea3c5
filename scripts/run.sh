#!/usr/bin/env bash
# make run: installs what is missing, builds the release program and starts
# Orbilune. Arguments are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target orbilune orbilune-phone orbilune-node
exec build/release/desktop/src/main/orbilune "$@"
