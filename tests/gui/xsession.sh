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
#
# XSESSION_PANEL picks the tray host, one of Debian's panels:
#   trayer        (default) trayer in the theme's light grey
#   trayer-black  trayer painted black, trayer-light trayer painted white
#   tint2         tint2 with its stock configuration (black, at the bottom)
#   lxpanel       lxpanel with its stock profile (dark, at the bottom)
#   xfce4-panel   one Xfce panel with the status tray, in its dark mode;
#   xfce4-panel-light   the same in its light mode (xfconfd runs for both)
# XSESSION_TRAY_EDGE applies to trayer (any edge) and xfce4-panel (top or
# bottom); tint2 and lxpanel keep their own. The command finds the panel's
# process id in XSESSION_PANEL_PID.
#   lxqt-panel    LXQt's panel at the bottom, with its Status Notifier plugin
#                 only (a StatusNotifierWatcher and host, no XEmbed tray); its
#                 configuration is $XDG_CONFIG_HOME/lxqt/panel.conf, so a
#                 command may start it again.
#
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
  # lxpanel's menu starts menu-cached, which leaves as a daemon of its own:
  # this session's is the one serving a socket in its runtime folder.
  local left=()
  for pid in $(pgrep -x menu-cached 2>/dev/null); do
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$root/"; then
      kill "$pid" 2>/dev/null && left+=("$pid")
    fi
  done
  for pid in "${left[@]}"; do
    for ((n = 0; n < 100; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  done
  # A document portal woken by the session's programs keeps a FUSE mount in
  # the runtime folder, which rm cannot cross: whatever is mounted below the
  # root is unmounted first, innermost first.
  local mnt
  while read -r mnt; do
    mnt=$(printf '%b' "$mnt")
    fusermount3 -u -z "$mnt" 2>/dev/null || fusermount -u -z "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  done < <(awk -v r="$root/" 'index($5, r) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  rm -rf "$root"
  if [[ -e $root ]]; then
    echo "xsession: $root is left behind" >&2
    [[ $status -eq 0 ]] && status=1
  fi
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
# limit only ends a broken run (a loaded machine starts these slowly), and
# comes before the test's own timeout so that the log says which step hung.
wait_ready() {  # NAME PID LOG CHECK...
  local name=$1 pid=$2 log=$3 end=$((SECONDS + 90))
  shift 3
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$log" >&2
      echo "xsession: $name ended before it was ready" >&2
      exit 1
    fi
    if ((SECONDS >= end)); then
      cat "$log" >&2
      echo "xsession: $name not ready within 90 s" >&2
      exit 1
    fi
    sleep 0.05
  done
}
display_written() { grep -q . "$root/display" 2>/dev/null && [[ $(tail -c1 "$root/display" | od -An -c) == *'\n'* ]]; }
# Openbox sets its check window early in its start and the work area later: a
# panel mapped in between stayed unmapped and unmanaged, about one start in 30
# on a loaded machine. Both window managers set the work area.
wm_ready() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
    xprop -root _NET_WORKAREA 2>/dev/null | grep -q ' = '
}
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

# A tray manager owns the screen's tray selection.
tray_owned() { /usr/bin/python3 "$(dirname "$0")/xtray.py" owner >/dev/null 2>&1; }
bus_name_owned() {  # NAME
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# One Xfce panel holding only the status tray, configured through xfconf.
xfce_panel() {  # DARK EDGE
  local position
  case $2 in
    top) position='p=6;x=0;y=0' ;;
    bottom) position='p=8;x=0;y=0' ;;
    *)
      echo "xsession: xfce4-panel sits at the top or the bottom, not '$2'" >&2
      exit 2
      ;;
  esac
  local conf=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
  mkdir -p "$conf"
  cat >"$conf/xfce4-panel.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="$1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="$position"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
  # Started here rather than by the bus, so that it ends with the session
  # before its folders are removed.
  local xfconfd
  xfconfd=$(sed -n 's/^Exec=//p' /usr/share/dbus-1/services/org.xfce.Xfconf.service)
  "$xfconfd" >"$root/xfconfd.log" 2>&1 &
  pids+=($!)
  wait_ready xfconfd "${pids[-1]}" "$root/xfconfd.log" bus_name_owned org.xfce.Xfconf
  xfce4-panel >"$root/panel.log" 2>&1 &
}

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
  panel=${XSESSION_PANEL:-trayer}
  trayer_look=(--transparent false)
  case $panel in
    trayer) ;;
    trayer-black) trayer_look=(--transparent true --alpha 0 --tint 0x000000) ;;
    trayer-light) trayer_look=(--transparent true --alpha 0 --tint 0xffffff) ;;
    tint2) tint2 >"$root/panel.log" 2>&1 & ;;
    lxpanel) lxpanel >"$root/panel.log" 2>&1 & ;;
    xfce4-panel) xfce_panel true "$edge" ;;
    xfce4-panel-light) xfce_panel false "$edge" ;;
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
      XDG_CONFIG_DIRS=/etc:/etc/xdg:/usr/share lxqt-panel >"$root/panel.log" 2>&1 &
      ;;
    *)
      echo "xsession: unknown XSESSION_PANEL '$panel'" >&2
      exit 2
      ;;
  esac
  if [[ $panel == trayer* ]]; then
    trayer --edge "$edge" --align right --widthtype pixel --width 200 --height 24 "${trayer_look[@]}" \
      --SetPartialStrut "$strut" >"$root/panel.log" 2>&1 &
  fi
  pids+=($!)
  export XSESSION_PANEL_PID=${pids[-1]}
  wait_ready "$panel" "${pids[-1]}" "$root/panel.log" tray_ready
  if [[ $panel == lxqt-panel ]]; then
    wait_ready "$panel" "${pids[-1]}" "$root/panel.log" bus_name_owned org.kde.StatusNotifierWatcher
  else
    wait_ready "$panel" "${pids[-1]}" "$root/panel.log" tray_owned
  fi
fi

set +e
"$@"
status=$?
set -e
exit "$status"
