#!/usr/bin/env bash
# Page tests: the pages in headless Chromium with a stand-in for the native side,
# then the checks only the real WebKitGTK can answer (fonts, cascade, storage, icons).
# Extra arguments go to node's test runner (a test file or --test-name-pattern) and
# skip the WebKitGTK run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/page-deps.sh
if [ $# -gt 0 ]; then
  cd tests/pages && exec node --test --test-concurrency=2 "$@"
fi
(cd tests/pages && node --test --test-concurrency=2 ./*.test.mjs)
echo "== page parity (WebKitGTK under Xvfb)"
xvfb-run -a /usr/bin/python3 tests/pages/webkit_parity.py
echo "== mirror video decode (WebKitGTK under Xvfb)"
xvfb-run -a /usr/bin/python3 tests/pages/webkit_video.py
