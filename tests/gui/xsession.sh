#!/usr/bin/env bash
# Runs one command inside a private desktop: its own D-Bus session, HOME and
# XDG folders, an Xvfb display, openbox and an XEmbed tray host (trayer).
# Nothing of the machine's own desktop is touched; several may run at once.
#
#   tests/gui/xsession.sh CMD [ARGS...]      exit status: the command's
#
# XSESSION_SCREEN (default 1280x800x24) sets the screen; XSESSION_NO_TRAY=1
# leaves out the tray host; XSESSION_TRAY_EDGE (top, bottom, left or right;
# default top) puts it on another edge of the screen, and
# XSESSION_TRAY_STRUT=1 has it reserve its strip of the screen as desktop
# panels do (the work area then leaves it out).
# XSESSION_PANEL=lxqt-panel runs LXQt's panel instead of the tray host, at the
# bottom, with its Status Notifier plugin only (a StatusNotifierWatcher and
# host); its configuration is $XDG_CONFIG_HOME/lxqt/panel.conf, so a command
# may start it again.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

if [[ -z "${XSESSION_INNER:-}" ]]; then
  # A private session bus for everything below; it ends with the command.
  export XSESSION_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi
unset XSESSION_INNER

root=$(mktemp -d "${TMPDIR:-/tmp}/orbilune-x.XXXXXX")
pids=()
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME=$root/home
export XDG_CONFIG_HOME=$root/config
export XDG_DATA_HOME=$root/data
export XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1 GTK_A11Y=none
export GSETTINGS_BACKEND=memory
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# Services the bus starts on demand (a keyring, say) get the private folders too;
# they would otherwise take the bus's own environment and the machine's real HOME.
dbus-update-activation-environment HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR GSETTINGS_BACKEND
if [[ $(id -u) -eq 0 ]]; then
  # The web process sandbox cannot start as root in a container; the test rig
  # alone turns it off, never the program.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

# Waits until the check holds while the process that brings it about runs. The
# limit only ends a broken run: a loaded machine starts these slowly.
wait_ready() {  # NAME PID LOG CHECK...
  local name=$1 pid=$2 log=$3 end=$((SECONDS + 120))
  shift 3
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$log" >&2
      echo "xsession: $name ended before it was ready" >&2
      exit 1
    fi
    if ((SECONDS >= end)); then
      cat "$log" >&2
      echo "xsession: $name not ready within 120 s" >&2
      exit 1
    fi
    sleep 0.05
  done
}
display_written() { grep -q . "$root/display" 2>/dev/null && [[ $(tail -c1 "$root/display" | od -An -c) == *'\n'* ]]; }
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# The tray host's panel is the only client window so far.
tray_ready() { xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q 'window id # 0x'; }

# Xvfb picks a free display itself and writes its number to the fd.
Xvfb -displayfd 3 -screen 0 "${XSESSION_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
  3>"$root/display" >"$root/xvfb.log" 2>&1 &
pids+=($!)
wait_ready Xvfb "${pids[-1]}" "$root/xvfb.log" display_written
export DISPLAY=:$(head -n1 "$root/display")
dbus-update-activation-environment DISPLAY

openbox --sm-disable >"$root/openbox.log" 2>&1 &
pids+=($!)
# The window manager owns the screen before anything maps.
wait_ready openbox "${pids[-1]}" "$root/openbox.log" wm_ready

case ${XSESSION_PANEL:-} in
  '') ;;
  lxqt-panel)
    mkdir -p "$XDG_CONFIG_HOME/lxqt"
    cat >"$XDG_CONFIG_HOME/lxqt/panel.conf" <<'EOF'
[General]
__userfile__=true
panels=panel1

[panel1]
plugins=statusnotifier
position=Bottom
desktop=0
panelSize=32
iconSize=22

[statusnotifier]
alignment=Right
type=statusnotifier
EOF
    # As an LXQt session has it: the stock theme comes from /usr/share/lxqt.
    XDG_CONFIG_DIRS=/etc:/etc/xdg:/usr/share lxqt-panel >"$root/lxqt-panel.log" 2>&1 &
    pids+=($!)
    watcher_ready() {
      gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && tray_ready
    }
    wait_ready lxqt-panel "${pids[-1]}" "$root/lxqt-panel.log" watcher_ready
    ;;
  *)
    echo "xsession: XSESSION_PANEL must be lxqt-panel, not '$XSESSION_PANEL'" >&2
    exit 2
    ;;
esac

if [[ "${XSESSION_NO_TRAY:-}" != 1 && -z "${XSESSION_PANEL:-}" ]]; then
  edge=${XSESSION_TRAY_EDGE:-top}
  case $edge in
    top | bottom | left | right) ;;
    *)
      echo "xsession: XSESSION_TRAY_EDGE must be top, bottom, left or right, not '$edge'" >&2
      exit 2
      ;;
  esac
  strut=false
  [[ "${XSESSION_TRAY_STRUT:-}" == 1 ]] && strut=true
  trayer --edge "$edge" --align right --widthtype pixel --width 200 --height 24 --transparent false \
    --SetPartialStrut "$strut" >"$root/trayer.log" 2>&1 &
  pids+=($!)
  wait_ready trayer "${pids[-1]}" "$root/trayer.log" tray_ready
fi

set +e
"$@"
status=$?
set -e
exit "$status"
