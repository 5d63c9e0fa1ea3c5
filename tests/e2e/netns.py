"""Two private network namespaces joined by a veth pair, each with its own
system D-Bus and avahi-daemon bound to its end of the pair, so that DNS-SD
traffic never leaves them. Needs root; `available()` says why not otherwise."""

import os
import shutil
import subprocess
import tempfile
import time

DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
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
"""


def available():
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    for tool in ("ip", "avahi-daemon", "dbus-daemon", "mount"):
        if shutil.which(tool) is None:
            return f"{tool} not installed"
    probe = f"orbprobe{os.getpid() % 100000}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return "cannot create network namespaces here"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def run(*argv):
    subprocess.run(list(argv), check=True, capture_output=True, timeout=30)


class Side:
    def __init__(self, ns, iface, addr):
        self.ns, self.iface, self.addr = ns, iface, addr
        self.bus = None
        self.daemons = []

    def prefix(self):
        """Runs a command inside this side's namespace, on its private bus."""
        return ["ip", "netns", "exec", self.ns, "env", f"DBUS_SYSTEM_BUS_ADDRESS=unix:path={self.bus}"]


class PrivateLan:
    def __init__(self):
        tag = f"{os.getpid() % 10000:04d}{int(time.monotonic() * 1000) % 100:02d}"
        self.tmp = tempfile.mkdtemp(prefix="orbilune-lan-")
        self.a = Side(f"orbe2e-a-{tag}", f"ea{tag}", "10.231.9.1")
        self.b = Side(f"orbe2e-b-{tag}", f"eb{tag}", "10.231.9.2")

    def start(self):
        a, b = self.a, self.b
        run("ip", "netns", "add", a.ns)
        run("ip", "netns", "add", b.ns)
        run("ip", "link", "add", a.iface, "netns", a.ns, "type", "veth", "peer", "name", b.iface, "netns", b.ns)
        for side in (a, b):
            run("ip", "-n", side.ns, "link", "set", "lo", "up")
            run("ip", "-n", side.ns, "addr", "add", f"{side.addr}/24", "dev", side.iface)
            run("ip", "-n", side.ns, "link", "set", side.iface, "up")
            run("ip", "-n", side.ns, "route", "add", "224.0.0.0/4", "dev", side.iface)
            self._daemons(side)

    def _daemons(self, side):
        d = os.path.join(self.tmp, side.ns)
        os.makedirs(d)
        side.bus = os.path.join(d, "system_bus_socket")
        with open(os.path.join(d, "dbus.conf"), "w") as f:
            f.write(DBUS_CONF.format(socket=side.bus))
        out = subprocess.run(["ip", "netns", "exec", side.ns, "dbus-daemon", f"--config-file={d}/dbus.conf",
                              "--fork", "--print-pid"], check=True, capture_output=True, timeout=30)
        side.daemons.append(int(out.stdout.split()[0]))
        deadline = time.monotonic() + 10
        while not os.path.exists(side.bus):
            if time.monotonic() > deadline:
                raise RuntimeError("private D-Bus did not start")
            time.sleep(0.05)
        conf = os.path.join(d, "avahi.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF.format(host=f"orbhost-{side.iface}", iface=side.iface))
        log_path = os.path.join(d, "avahi.log")
        side.avahi_log = log_path
        log = open(log_path, "wb")
        # `ip netns exec` gives it a mount namespace of its own: a private /run
        # keeps its pid file and socket away from the machine's.
        p = subprocess.Popen(["ip", "netns", "exec", side.ns, "env", f"DBUS_SYSTEM_BUS_ADDRESS=unix:path={side.bus}",
                              "sh", "-c", 'mount -t tmpfs orbilune-run /run && exec avahi-daemon --no-drop-root '
                              '--no-chroot --no-rlimits -f "$1"', "sh", conf], stdout=log, stderr=log)
        side.daemons.append(p)
        deadline = time.monotonic() + 15
        while True:
            with open(log_path, "rb") as f:
                if b"Server startup complete" in f.read():
                    break
            if p.poll() is not None or time.monotonic() > deadline:
                with open(log_path, "rb") as f:
                    raise RuntimeError("avahi-daemon did not start: " + f.read().decode("utf-8", "replace"))
            time.sleep(0.05)

    def stop(self):
        for side in (self.a, self.b):
            for d in reversed(side.daemons):
                try:
                    if isinstance(d, int):
                        os.kill(d, 9)
                    else:
                        d.kill()
                        d.wait(timeout=10)
                except (OSError, subprocess.TimeoutExpired):
                    pass
            # Whatever still runs inside goes with the namespace.
            pids = subprocess.run(["ip", "netns", "pids", side.ns], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (OSError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", side.ns], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
