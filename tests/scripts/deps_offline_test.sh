#!/usr/bin/env bash
# scripts/deps.sh on a machine that has every package, with no network at all:
# `make run`'s call must not reach for one, nor must `make test`'s once its
# test-only download is cached. Runs a copy in a fresh tree, as a clean clone has.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "$(id -u)" -eq 0 ]; then offline=(unshare -n); else offline=(unshare -rn); fi
if ! "${offline[@]}" true 2>/dev/null; then
  echo "SKIP: cannot make a network namespace here"
  exit 77
fi
# The packages must be there already; the test does not install them.
"$src/scripts/deps.sh" --test

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts"
cp "$src/scripts/deps.sh" "$tree/scripts/"

fail=0
check() {  # name, expected status, arguments...
  local name=$1 want=$2; shift 2
  local got=0
  "${offline[@]}" "$tree/scripts/deps.sh" "$@" >"$tree/out" 2>&1 || got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $name: status $got, want $want"; sed 's/^/  | /' "$tree/out"; fail=1
  elif [ "$want" -eq 0 ] && [ -s "$tree/out" ]; then
    echo "FAIL: $name printed something:"; sed 's/^/  | /' "$tree/out"; fail=1
  else
    echo "ok: $name"
  fi
}

check "make run's packages, offline, clean tree" 0
mkdir -p "$tree/build/test-cache/plasma"
touch "$tree/build/test-cache/plasma/plasma-workspace_0_amd64.deb"
check "make test's packages, offline, download cached" 0 --test
check "an unknown argument" 2 --frobnicate
exit $fail
