#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need, and
# with --test those the tests need too: only those missing, so a machine that has
# them all touches no network.
set -euo pipefail

# What building and running the program needs (make run).
RUN_PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config make
  # libraries
  libasio-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libavahi-client-dev libsecret-1-dev libglib2.0-dev libqrcodegencpp-dev
  libbenchmark-dev libbrotli-dev
  # desktop shell: windows, web views, tray, notifications, H.264 in WebCodecs
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-plugins-good
  gsettings-desktop-schemas dconf-gsettings-backend
  # the icon reads the tray's colours and the panel's pixels through libX11,
  # watches it repaint and asks which process owns the tray
  libx11-dev libxi-dev libxres-dev libxdamage-dev
  # audio worker: decoders and output
  libavcodec-dev libavutil-dev libfaad-dev libpulse-dev
)

# What only the tests need (make test), on top of the above.
TEST_PACKAGES=(
  clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev
  # independent peers and test rig
  python3 python3-cbor2 python3-dissononce python3-cryptography python3-zeroconf
  python3-fonttools python3-brotli python3-gi python3-gi-cairo gir1.2-webkit2-4.1
  golang-github-flynn-noise-dev
  avahi-daemon dbus-daemon dbus-bin iproute2
  gnome-keyring libsecret-tools
  librsvg2-bin zbar-tools ffmpeg procps dconf-cli
  # GUI and audio test rig: display, window manager, tray host, input, sound server
  xvfb openbox trayer xdotool x11-utils xauth dbus-x11
  # Debian's own panels for the tray icon (xfconf runs the Xfce panel's settings)
  tint2 lxpanel xfce4-panel xfconf
  # a StatusNotifierItem host (its panel's Status Notifier plugin) and its gdbus
  lxqt-panel libglib2.0-bin
  pulseaudio pulseaudio-utils pipewire pipewire-bin wireplumber pipewire-pulse
  python3-pil python3-numpy
  # GUI tests read the pages' text as a screen reader does (AT-SPI)
  at-spi2-core gir1.2-atspi-2.0
  # GUI rig: Xfce's window manager and its settings daemon; a Wayland session
  xfwm4 weston xwayland
  # GUI rig: desktops run the document portal (a FUSE mount in the runtime folder)
  xdg-desktop-portal
  # page tests
  chromium
  # the benchmark's reference player (a GStreamer pipeline into ximagesink)
  gstreamer1.0-tools gstreamer1.0-x
)

usage() {
  echo "usage: scripts/deps.sh [--test]" >&2
  echo "  installs the missing Debian packages for building and running the" >&2
  echo "  program; --test adds what the tests need" >&2
}

for_tests=0
case "${1:-}" in
  "") ;;
  --test) for_tests=1 ;;
  *) usage; exit 2 ;;
esac

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$for_tests" -eq 1 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
  # The page tests need Node.js and npm; a machine that has its own keeps it,
  # else Debian's are installed (the page tests run on Debian 12's Node.js 18).
  command -v node >/dev/null || PACKAGES+=(nodejs)
  command -v npm >/dev/null || PACKAGES+=(npm)
fi

APT_OPTS=()
# As root, apt's download sandbox user cannot write into the cache folder.
[ "$(id -u)" -eq 0 ] && APT_OPTS=(-o APT::Sandbox::User=root)

# KDE's xembedsniproxy for the tray tests: its package is fetched here and
# only unpacked by the tests, never installed (it would put a notification
# service on every session bus of the machine).
fetch_plasma() {
  local cache
  cache="$(cd "$(dirname "$0")/.." && pwd)/build/test-cache/plasma"
  compgen -G "$cache/plasma-workspace_*.deb" >/dev/null && return 0
  mkdir -p "$cache"
  (cd "$cache" && apt-get download -qq "${APT_OPTS[@]}" plasma-workspace) && return 0
  "${SUDO[@]}" apt-get update -qq && (cd "$cache" && apt-get download -qq "${APT_OPTS[@]}" plasma-workspace)
}

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  [ "$for_tests" -eq 0 ] || fetch_plasma
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2

# Package scripts must not start daemons (avahi, dbus) on this machine's own
# network; tests start their own inside private namespaces.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 755 "$policy"
  made_policy=1
fi
cleanup() { [ "$made_policy" -eq 1 ] && "${SUDO[@]}" rm -f "$policy"; true; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ "$for_tests" -eq 0 ] || fetch_plasma
