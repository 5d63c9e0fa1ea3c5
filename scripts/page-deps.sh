#!/usr/bin/env bash
# Installs the page tests' npm packages from their lockfile when missing or stale.
set -euo pipefail
cd "$(dirname "$0")/../tests/pages"
stamp=node_modules/.orbilune-lock
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
