#!/usr/bin/env bash
# DNS-SD between our discovery and python3-zeroconf, across two private
# network namespaces joined by a veth pair.
#
#   discovery_netns.sh PROBE [PYTHON]
#
# Namespace A runs a private system D-Bus, avahi-daemon (only on A's veth) and
# PROBE (discovery_probe); namespace B runs the zeroconf peer, which checks our
# advertisement and advertises two phones that our side must resolve. Nothing
# multicasts outside the two namespaces. Exit 77 = skipped.
set -euo pipefail

PROBE=${1:?usage: discovery_netns.sh PROBE [PYTHON]}
PY=${2:-/usr/bin/python3}
HERE=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIP: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
for tool in ip avahi-daemon dbus-daemon mount; do
  command -v "$tool" >/dev/null || skip "$tool not installed"
done
"$PY" -c 'import zeroconf' 2>/dev/null || skip "python3-zeroconf missing for $PY"
ip netns add "orbchk-$$" 2>/dev/null || skip "cannot create network namespaces here"
ip netns del "orbchk-$$"

tag=$(printf '%04x%02x' $(( $$ & 0xffff )) $(( RANDOM & 0xff )))
NSA="orb-a-$tag"
NSB="orb-b-$tag"
VA="oa$tag"  # interface names stay under 16 bytes
VB="ob$tag"
TMP=$(mktemp -d /tmp/orbilune-netns.XXXXXX)
DBUS_PID=
AVAHI_PID=

cleanup() {
  set +e
  [ -n "$AVAHI_PID" ] && kill "$AVAHI_PID" 2>/dev/null && wait "$AVAHI_PID" 2>/dev/null
  [ -n "$DBUS_PID" ] && kill "$DBUS_PID" 2>/dev/null
  # Anything still running inside our namespaces goes with them.
  for ns in "$NSA" "$NSB"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

ip netns add "$NSA"
ip netns add "$NSB"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB"
for ns in "$NSA" "$NSB"; do
  # No duplicate address detection: link-local addresses are usable at once.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  ip -n "$ns" link set lo up
done
ip -n "$NSA" addr add 10.231.7.1/24 dev "$VA"
ip -n "$NSB" addr add 10.231.7.2/24 dev "$VB"
ip -n "$NSB" addr add 10.231.7.3/24 dev "$VB"
ip -n "$NSA" link set "$VA" up
ip -n "$NSB" link set "$VB" up
# Routes for multicast inside the namespaces only.
ip -n "$NSA" route add 224.0.0.0/4 dev "$VA"
ip -n "$NSB" route add 224.0.0.0/4 dev "$VB"

# Wait for both link-local IPv6 addresses.
for _ in $(seq 1 50); do
  if ip -n "$NSA" -6 addr show dev "$VA" scope link | grep -q inet6 &&
     ip -n "$NSB" -6 addr show dev "$VB" scope link | grep -q inet6; then break; fi
  sleep 0.1
done
LL_B=$(ip -n "$NSB" -6 addr show dev "$VB" scope link | awk '/inet6/ {sub("/.*", "", $2); print $2; exit}')
[ -n "$LL_B" ] || { echo "FAIL: no link-local address on $VB" >&2; exit 1; }

BUS="$TMP/system_bus_socket"
cat >"$TMP/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$BUS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
DBUS_PID=$(ip netns exec "$NSA" dbus-daemon --config-file="$TMP/dbus.conf" --fork --print-pid)
for _ in $(seq 1 50); do [ -S "$BUS" ] && break; sleep 0.1; done
[ -S "$BUS" ] || { echo "FAIL: private D-Bus did not start" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$BUS"

cat >"$TMP/avahi.conf" <<EOF
[server]
host-name=orbtest-$tag
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$VA
enable-dbus=yes
ratelimit-interval-usec=0
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
EOF
# ip netns exec gives the daemon a mount namespace of its own: a private /run
# keeps its pid file and socket away from the machine's.
ip netns exec "$NSA" sh -c 'mount -t tmpfs orbilune-run /run && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$1"' \
  sh "$TMP/avahi.conf" >"$TMP/avahi.log" 2>&1 &
AVAHI_PID=$!
ok=0
for _ in $(seq 1 100); do
  if grep -q "Server startup complete" "$TMP/avahi.log"; then ok=1; break; fi
  kill -0 "$AVAHI_PID" 2>/dev/null || break
  sleep 0.1
done
[ "$ok" -eq 1 ] || { echo "FAIL: avahi-daemon did not start" >&2; cat "$TMP/avahi.log" >&2; exit 1; }

set +e
ip netns exec "$NSB" "$PY" "$HERE/zc_peer.py" \
  --probe "ip netns exec $NSA env DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS ORBILUNE_LOG=debug ORBILUNE_LOG_STYLE=never $PROBE" \
  --our-ip 10.231.7.1 --phone-ip 10.231.7.2 --phone-ip2 10.231.7.3 --phone-ll "$LL_B" --scope "$VA"
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  echo "--- avahi-daemon log" >&2
  cat "$TMP/avahi.log" >&2
fi
exit "$rc"
