#!/usr/bin/env bash
# Runs one command inside a private desktop: its own D-Bus session, HOME and
# XDG folders, an Xvfb display, a window manager and an XEmbed tray host (trayer).
# Nothing of the machine's own desktop is touched; several may run at once.
#
#   tests/gui/xsession.sh CMD [ARGS...]      exit status: the command's
#
# XSESSION_SCREEN (default 1280x800x24) sets the screen; XSESSION_NO_TRAY=1
# leaves out the tray host; XSESSION_TRAY_EDGE (top, bottom, left or right;
# default top) puts it on another edge of the screen, and
# XSESSION_TRAY_STRUT=1 has it reserve its strip of the screen as desktop
# panels do (the work area then leaves it out).
# XSESSION_WM (openbox or xfwm4; default openbox) chooses the window manager;
# xfwm4 runs as Xfce starts it, its settings daemon started by the bus.
# XSESSION_WAYLAND=1 gives a Wayland session instead: weston's headless back
# end with XWayland, WAYLAND_DISPLAY and DISPLAY both set and GDK_BACKEND
# unset, as a Wayland desktop starts its programs (no tray host there).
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

if [[ "${XSESSION_WAYLAND:-}" == 1 ]]; then
  unset GDK_BACKEND DISPLAY
  size=${XSESSION_SCREEN:-1280x800x24}
  height=${size#*x}
  weston --backend=headless-backend.so --xwayland --socket=wayland-orbilune --idle-time=0 \
    --width="${size%%x*}" --height="${height%%x*}" --log="$root/weston.log" >"$root/weston.out" 2>&1 &
  pids+=($!)
  # The X display is XWayland's, started by weston when the first X client comes.
  xwayland_ready() { grep -q 'xserver listening on display :' "$root/weston.log" 2>/dev/null; }
  wait_ready weston "${pids[-1]}" "$root/weston.log" xwayland_ready
  export WAYLAND_DISPLAY=wayland-orbilune
  export DISPLAY=$(grep -o 'xserver listening on display :[0-9]*' "$root/weston.log" | head -n1 | grep -o ':[0-9]*$')
  dbus-update-activation-environment DISPLAY WAYLAND_DISPLAY
  set +e
  "$@"
  status=$?
  set -e
  exit "$status"
fi

# Xvfb picks a free display itself and writes its number to the fd.
Xvfb -displayfd 3 -screen 0 "${XSESSION_SCREEN:-1280x800x24}" -nolisten tcp -noreset \
  3>"$root/display" >"$root/xvfb.log" 2>&1 &
pids+=($!)
wait_ready Xvfb "${pids[-1]}" "$root/xvfb.log" display_written
export DISPLAY=:$(head -n1 "$root/display")
dbus-update-activation-environment DISPLAY

wm=${XSESSION_WM:-openbox}
case $wm in
  openbox) openbox --sm-disable >"$root/$wm.log" 2>&1 & ;;
  xfwm4) xfwm4 --sm-client-disable >"$root/$wm.log" 2>&1 & ;;
  *)
    echo "xsession: XSESSION_WM must be openbox or xfwm4, not '$wm'" >&2
    exit 2
    ;;
esac
pids+=($!)
# The window manager owns the screen before anything maps.
wait_ready "$wm" "${pids[-1]}" "$root/$wm.log" wm_ready

if [[ "${XSESSION_NO_TRAY:-}" != 1 ]]; then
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
