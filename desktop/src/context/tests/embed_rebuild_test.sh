#!/usr/bin/env bash
# The embedded table follows its folder: a missing or empty folder builds, a new
# file appears, an edited file is recompressed (and only it), a removed file
# goes. Streams are checked with Python's Brotli decoder, hashes with openssl.
set -euo pipefail
tool=$1 context_dir=$2 base_dir=$3
python=${ORBILUNE_PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pages=$work/pages build=$work/build out=$work/out

fail() { echo "FAIL: $*" >&2; exit 1; }

build() {
  cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }
}

# Prints the table as "key" lines and "hash ..." lines after checking every
# stream against its file.
check() {
  rm -rf "$out" && mkdir -p "$out"
  "$build/dump" "$out" >"$work/dump.txt"
  while read -r first rest; do
    if [ "$first" = hash ]; then echo "hash $rest"; continue; fi
    "$python" -c 'import brotli,sys; sys.stdout.buffer.write(brotli.decompress(open(sys.argv[1],"rb").read()))' \
      "$out/$first.br" >"$out/$first.plain"
    cmp -s "$out/$first.plain" "$pages$rest" || fail "record $rest differs from its file"
    echo "$rest"
  done <"$work/dump.txt"
}

expect() {
  local got
  got=$(check)
  [ "$got" = "$1" ] || fail "table is
$got
expected
$1"
}

csp() { echo "'sha256-$(openssl dgst -sha256 -binary "$1" | base64)'"; }

cmake -S "$context_dir/tests/rebuild" -B "$build" -G Ninja -DEMBED_TOOL="$tool" -DCONTEXT_DIR="$context_dir" \
  -DBASE_DIR="$base_dir" -DPAGES_DIR="$pages" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
build
expect ""

mkdir -p "$pages"
build
expect ""

echo '<p>one</p>' >"$pages/a.html"
build
expect "/a.html"

mkdir -p "$pages/sub"
echo 'let x = 1;' >"$pages/sub/b.js"
build
expect "/a.html
/sub/b.js
hash $(csp "$pages/sub/b.js")"

echo '<p>two, edited</p>' >"$pages/a.html"
build
grep -q "Compressing a.html" "$work/build.log" || fail "the edited file was not recompressed"
! grep -q "Compressing sub/b.js" "$work/build.log" || fail "an unchanged file was recompressed"
expect "/a.html
/sub/b.js
hash $(csp "$pages/sub/b.js")"

echo 'let x = 2;' >"$pages/sub/b.js"
build
expect "/a.html
/sub/b.js
hash $(csp "$pages/sub/b.js")"

rm "$pages/a.html"
build
expect "/sub/b.js
hash $(csp "$pages/sub/b.js")"

rm -r "$pages"
build
expect ""
echo "ok"
