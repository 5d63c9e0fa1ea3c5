#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config make clang-14 libclang-rt-14-dev ccache
  # libraries
  libasio-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libavahi-client-dev libsecret-1-dev libglib2.0-dev libqrcodegencpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev libbrotli-dev
  # independent peers and test rig
  python3 python3-cbor2 python3-dissononce python3-cryptography python3-zeroconf
  python3-fonttools python3-brotli python3-gi python3-gi-cairo gir1.2-webkit2-4.1
  golang-github-flynn-noise-dev
  avahi-daemon dbus-daemon dbus-bin iproute2
  gnome-keyring libsecret-tools
  librsvg2-bin zbar-tools ffmpeg procps
  # desktop shell: windows, web views, tray, notifications, H.264 in WebCodecs
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-plugins-good
  gsettings-desktop-schemas dconf-gsettings-backend dconf-cli
  # audio worker: decoders and output
  libavcodec-dev libavutil-dev libfaad-dev libpulse-dev
  # GUI and audio test rig: display, window manager, tray host, input, sound server
  xvfb openbox trayer xdotool x11-utils xauth dbus-x11
  # Debian's own panels for the tray icon (xfconf runs the Xfce panel's settings);
  # the icon reads the tray's colours and the panel's pixels through libX11
  tint2 lxpanel xfce4-panel xfconf libx11-dev libxi-dev
  # which process owns the tray (a proxy that turns XEmbed icons into items)
  libxres-dev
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
)

# KDE's xembedsniproxy for the tray tests: its package is fetched here and
# only unpacked by the tests, never installed (it would put a notification
# service on every session bus of the machine).
fetch_plasma() {
  local cache
  cache="$(cd "$(dirname "$0")/.." && pwd)/build/test-cache/plasma"
  compgen -G "$cache/plasma-workspace_*.deb" >/dev/null && return 0
  mkdir -p "$cache"
  (cd "$cache" && apt-get download -qq plasma-workspace) && return 0
  "${SUDO[@]}" apt-get update -qq && (cd "$cache" && apt-get download -qq plasma-workspace)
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
  fetch_plasma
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
fetch_plasma
