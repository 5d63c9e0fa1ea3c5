#!/usr/bin/env bash
# Everything CI checks: the sanitizer build and its tests, the concurrent tests
# under ThreadSanitizer, and each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

echo "== debug build (ASan + UBSan)"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

echo "== page tests (Chromium)"
scripts/page-tests.sh

echo "== ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target tsan-tests
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L tsan -j "$jobs" --output-on-failure)

echo "== fuzzers (${FUZZ_SECONDS}s each)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers
scripts/fuzz.sh "$FUZZ_SECONDS"
echo "== all tests passed"
