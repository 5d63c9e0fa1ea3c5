#!/usr/bin/env bash
# The private session ends clean where the desktop's document portal runs:
# woken on the session's bus (as GTK and WebKit programs wake it), it mounts
# a FUSE file system in the session's runtime folder, which the session's
# own clean-up must unmount before it removes the folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -e /usr/share/dbus-1/services/org.freedesktop.portal.Documents.service ]]; then
  echo "xsession_test: no document portal installed (xdg-desktop-portal)" >&2
  exit 1
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/orbilune-xsession-test.XXXXXX")
trap 'rm -rf "$out"' EXIT

inner() {
  gdbus call --session --dest org.freedesktop.portal.Documents --object-path /org/freedesktop/portal/documents \
    --method org.freedesktop.portal.Documents.GetMountPoint >"$OUT/mount"
  dirname "$XDG_RUNTIME_DIR" >"$OUT/root"
  grep -F " $XDG_RUNTIME_DIR/doc " /proc/self/mountinfo >"$OUT/mounted" || true
}
export -f inner
set +e
OUT=$out XSESSION_NO_TRAY=1 "$here/xsession.sh" bash -c inner 2>"$out/stderr"
status=$?
set -e
fail=0
if [[ $status -ne 0 ]]; then
  echo "xsession_test: the session ended with status $status" >&2
  fail=1
fi
if [[ ! -s $out/mounted ]]; then
  echo "xsession_test: the document portal mounted nothing in the runtime folder ($(cat "$out/mount" 2>/dev/null))" >&2
  fail=1
fi
if grep -q "cannot remove" "$out/stderr"; then
  grep "cannot remove" "$out/stderr" >&2
  fail=1
fi
root=$(cat "$out/root" 2>/dev/null || true)
if [[ -z $root || -e $root ]]; then
  echo "xsession_test: the session's folder ${root:-?} is left behind" >&2
  fail=1
fi
[[ $fail -eq 0 ]] && echo "xsession_test: the session ended clean with the document portal mounted"
exit $fail
