#!/usr/bin/env bash
# Page tests: the pages in headless Chromium with a stand-in for the native side.
# Extra arguments go to node's test runner (for example a test file or --test-name-pattern).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/page-deps.sh
cd tests/pages
if [ $# -gt 0 ]; then
  exec node --test --test-concurrency=2 "$@"
fi
exec node --test --test-concurrency=2 ./*.test.mjs
