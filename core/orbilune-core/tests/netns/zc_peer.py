"""The phone side of the DNS-SD test, with python3-zeroconf as an independent peer.

Runs inside namespace B; drives discovery_probe (in namespace A) over its
stdin/stdout. Checks the computer's advertisement (instance name, host name,
port, TXT order, address), advertises phones and checks what the probe
resolves. Exit status 0 on success.
"""

import argparse
import select
import shlex
import socket
import subprocess
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_orbilune._tcp.local."
OUR_NAME = "My.Probe"
OUR_ID = "abcdefgh2345"
OUR_PORT = 45123
PHONE1 = "phone0000001"
PHONE2 = "phone0000002"

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


class Probe:
    def __init__(self, cmd):
        self.p = subprocess.Popen(
            shlex.split(cmd) + [OUR_NAME, OUR_ID, "linux", str(OUR_PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err = []
        self.t = threading.Thread(target=self._drain, daemon=True)
        self.t.start()

    def _drain(self):
        for line in self.p.stderr:
            self.err.append(line.rstrip("\n"))

    def line(self, timeout=10.0):
        r, _, _ = select.select([self.p.stdout], [], [], timeout)
        if not r:
            raise TimeoutError("probe did not answer")
        out = self.p.stdout.readline()
        if not out:
            raise EOFError("probe ended")
        return out.rstrip("\n")

    def ask(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()
        return self.line()

    def lookup(self, peer):
        ans = self.ask("lookup " + peer)
        parts = ans.split(" ", 2)
        assert parts[0] == "LOOKUP" and parts[1] == peer, ans
        return parts[2]

    def wait_lookup(self, peer, want, timeout=20.0):
        deadline = time.monotonic() + timeout
        got = None
        while time.monotonic() < deadline:
            got = self.lookup(peer)
            if got == want:
                return got
            time.sleep(0.2)
        return got


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n])
        i += 1 + n
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--our-ip", required=True)
    ap.add_argument("--phone-ip", required=True)
    ap.add_argument("--phone-ip2", required=True)
    ap.add_argument("--phone-ll", required=True)
    ap.add_argument("--scope", required=True)
    a = ap.parse_args()

    zc = Zeroconf(ip_version=IPVersion.All)
    seen = {"added": set(), "removed": set()}
    cv = threading.Condition()

    def on_change(zeroconf, service_type, name, state_change):
        with cv:
            if state_change is ServiceStateChange.Added:
                seen["added"].add(name)
            elif state_change is ServiceStateChange.Removed:
                seen["removed"].add(name)
            cv.notify_all()

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    probe = Probe(a.probe)
    try:
        ready = probe.line(timeout=15)
        if not check(ready == "READY", "probe started (%s)" % ready):
            return 1
        check(probe.ask("advertise on") == "OK", "advertise on")
        check(probe.ask("advertise on") == "OK", "advertise on again")

        instance = "My Probe." + TYPE
        info = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and info is None:
            info = zc.get_service_info(TYPE, instance, timeout=2000)
        if check(info is not None, "our service resolves as %r" % instance):
            check(info.server == "orbilune-%s.local." % OUR_ID, "host name %s" % info.server)
            check(info.port == OUR_PORT, "port %d" % info.port)
            txt = txt_strings(info.text)
            want = [b"v=1", b"id=" + OUR_ID.encode(), b"n=My.Probe", b"os=linux", b"cap=a11y"]
            check(txt == want, "TXT in order: %r" % txt)
            addrs = info.parsed_addresses(IPVersion.All)
            check(a.our_ip in addrs, "address %s among %r" % (a.our_ip, addrs))

        ll = socket.inet_pton(socket.AF_INET6, a.phone_ll)
        phone1 = ServiceInfo(TYPE, "Pixel 7." + TYPE, port=5555, server="pixel7-a.local.",
                             addresses=[ll, socket.inet_aton(a.phone_ip)],
                             properties={"v": "1", "id": PHONE1, "n": "Pixel 7", "os": "android"})
        phone2 = ServiceInfo(TYPE, "Old Phone." + TYPE, port=6666, server="oldphone.local.",
                             addresses=[ll], properties={"id": PHONE2})
        zc.register_service(phone1)
        zc.register_service(phone2)

        want1 = "%s:5555" % a.phone_ip
        got = probe.wait_lookup(PHONE1, want1)
        check(got == want1, "phone with IPv6 and IPv4 resolves to IPv4: %s" % got)
        want2 = "[%s%%%s]:6666" % (a.phone_ll, a.scope)
        got = probe.wait_lookup(PHONE2, want2)
        check(got == want2, "IPv6-only phone resolves with its interface scope: %s" % got)
        check(probe.lookup(OUR_ID) == "-", "our own advertisement is not stored")
        check(probe.lookup("nobody000000") == "-", "unknown phone looks up nothing")

        # The phone comes back elsewhere: the later address wins.
        zc.unregister_service(phone1)
        phone1b = ServiceInfo(TYPE, "Pixel 7." + TYPE, port=5555, server="pixel7-b.local.",
                              addresses=[socket.inet_aton(a.phone_ip2)],
                              properties={"v": "1", "id": PHONE1, "n": "Pixel 7", "os": "android"})
        zc.register_service(phone1b)
        want1b = "%s:5555" % a.phone_ip2
        got = probe.wait_lookup(PHONE1, want1b)
        check(got == want1b, "phone resolved again at a new address is looked up there: %s" % got)

        check(probe.ask("advertise off") == "OK", "advertise off")
        with cv:
            gone = cv.wait_for(lambda: instance in seen["removed"], timeout=15)
        check(gone, "our service is withdrawn after advertise off")

        check(probe.ask("quit") == "BYE", "probe shuts down")
        probe.p.wait(timeout=10)
        check(probe.p.returncode == 0, "probe exit status %s" % probe.p.returncode)
        probe.t.join(timeout=5)
        log = probe.err
        adv_on = [l for l in log if "mDNS advertising on=true" in l]
        adv_off = [l for l in log if "mDNS advertising on=false" in l]
        check(len(adv_on) == 1, "'mDNS advertising' on logged once: %r" % adv_on)
        check(len(adv_off) == 1, "'mDNS advertising' off logged once: %r" % adv_off)
        check(any("mDNS resolved peer id=%s" % PHONE1 in l for l in log), "resolved peer logged at debug")
    except Exception as e:  # noqa: BLE001 - report and fail
        check(False, "exception: %r" % e)
    finally:
        if probe.p.poll() is None:
            probe.p.kill()
        zc.close()
    if failures:
        print("--- probe log", file=sys.stderr)
        for l in probe.err:
            print(l, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
