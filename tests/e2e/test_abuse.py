"""The bare node against devices that misbehave on purpose, on loopback:
damaged data files, and (with the independent phone of phone_peer.py) peers
that try to keep the user's phone out or cost the node memory and log lines.

  ORBILUNE_NODE_BIN=... ORBILUNE_PHONE_BIN=... /usr/bin/python3 -m unittest test_abuse.Files
"""

import json
import os
import re
import socket
import struct
import threading
import time
import unittest

from harness import ToolTest
from phone_peer import Phone, hello


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Files(ToolTest):
    # Far above what the node needs at its start (about 40 MiB under the
    # sanitizers), far below what nesting cost before it was bounded (GiB).
    START_HWM_KIB = 160 * 1024

    def test_deeply_nested_files_are_unreadable_and_cheap(self):
        data = self.dir("node")
        depth = 10000
        with open(os.path.join(data, "peers.json"), "w") as f:
            f.write('{"peers":' + "[" * depth + "]" * depth + "}")
        with open(os.path.join(data, "identity.json"), "w") as f:
            f.write('{"private_key":' + "[" * depth + "]" * depth + "}")
        node = self.node(args=["--listen", "127.0.0.1:0"])
        self.assertLess(status_kib(node.p.pid, "VmHWM"), self.START_HWM_KIB)
        err = node.stderr_text()
        self.assertIn("nested deeper than 32 levels", err)
        node.send("peers")
        self.assertEqual(node.wait_for("peers")["peers"], [])


def cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    if n < 256:
        return bytes([major << 5 | 24, n])
    if n < 65536:
        return bytes([major << 5 | 25]) + struct.pack(">H", n)
    return bytes([major << 5 | 26]) + struct.pack(">I", n)


def text(t):
    b = t.encode()
    return cbor_head(3, len(b)) + b


def hello_with_caps(count):
    """A Hello whose caps are `count` one-letter words, built byte by byte."""
    fields = [("proto", b"\x01"), ("app", text("9.9.9")), ("os", text("android")), ("model", text("X")),
              ("name", text("Stranger")), ("caps", cbor_head(4, count) + b"\x61a" * count),
              ("port", cbor_head(0, 5555))]
    inner = cbor_head(5, len(fields)) + b"".join(text(k) + v for k, v in fields)
    return cbor_head(5, 1) + text("Hello") + inner


class BeforeAcceptance(ToolTest):
    """What a stranger that nobody accepted can make the node hold or write."""

    # The node's peak resident size may grow by this much over its size before
    # the strangers came (each sent 16 MiB; the sanitizers' shadow included).
    GROWTH_KIB = 48 * 1024

    def test_huge_hello_is_refused_and_leaves_nothing_behind(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        port = node.started["port"]
        before = status_kib(node.p.pid, "VmRSS")
        message = hello_with_caps(8388568)  # 16 MiB
        self.assertLess(len(message), 16 * 1024 * 1024)
        for i in range(4):
            answer, s = Phone(f"Stranger {i}").xx(port)
            self.assertEqual(answer, 0)
            s.start()
            s.send_raw_message(0, message)
            self.assertTrue(s.closed.wait(20), "the node kept the connection")
            s.close()
        growth = status_kib(node.p.pid, "VmHWM") - before
        self.assertLess(growth, self.GROWTH_KIB, f"grew {growth // 1024} MiB")
        self.assertEqual(node.events("PairRequest"), [])
        self.assertEqual(node.stderr_text().count("framing: message too large"), 4)

    def test_undecodable_flood_is_logged_once_with_its_count(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        flood = 20000
        answer, s = Phone("Stranger").xx(node.started["port"])
        self.assertEqual(answer, 0)
        s.start()
        s.send(hello("Stranger"))
        node.wait_for("PairRequest")  # a request nobody accepts
        began = time.monotonic()
        with s.link.lock:
            s.sock.sendall(b"".join(s.link.seal(r) for r in s.link.records(0, b"\xff") for _ in range(flood)))
        s.send({"Ping": {"t": 42}})
        # Its Pong proves every bad message before it was taken.
        self.assertEqual(s.wait_control("Pong", timeout=60), {"Pong": {"t": 42}})
        periods = int((time.monotonic() - began) // 10) + 1
        s.close()
        node.wait_for("Ended")
        lines = [l for l in node.stderr_text().splitlines() if "bad control message" in l]
        # One line when a period begins, one with the count when it or the
        # session ends: two per 10 s at most.
        self.assertLessEqual(len(lines), 2 * periods, "\n".join(lines[:10]))
        counted = len(lines) + sum(int(m) for m in re.findall(r"\((\d+) more in", "\n".join(lines)))
        more = sum(1 for l in lines if " more in " in l)
        self.assertEqual(counted - more, flood)


class AskingAgain(ToolTest):
    """A device that keeps asking to pair gets a bounded number of requests."""

    BURST, REFILL_S = 4, 15  # the node's allowance per address

    def xx_when_free(self, node, phone, source):
        """The started Session of `phone`'s XX handshake with the node."""
        answer, s = phone.xx(node.started["port"], source)
        # The node may still be letting go of the request before (busy).
        deadline = time.monotonic() + 10
        while answer == 2 and time.monotonic() < deadline:
            time.sleep(0.02)
            answer, s = phone.xx(node.started["port"], source)
        self.assertEqual(answer, 0)
        return s.start()

    def ask(self, node, name, source="127.0.0.1"):
        """A new key asks from `source`: ("request", the node's PairRequest)
        when the node took it (the request is then withdrawn), ("refused", the
        Error the device heard) otherwise."""
        mark = node.count()
        s = self.xx_when_free(node, Phone(name), source)
        s.send(hello(name))
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                found = node.find("PairRequest", start=mark)
                if found:
                    return "request", found[1][1]
                err = s.wait_control("Error", timeout=0.05)
                if err:
                    return "refused", err
                if s.closed.is_set() and not node.find("PairRequest", start=mark):
                    self.fail("the node closed the request without a word")
            self.fail("the node neither took nor refused the request")
        finally:
            s.close()

    def test_thirty_quick_requests_from_one_address(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        began = time.monotonic()
        outcomes = []
        for i in range(30):
            mark = node.count()
            outcome, got = self.ask(node, f"Asker {i}")
            outcomes.append(outcome)
            if outcome == "request":
                node.wait_for("Ended", start=mark)
            else:
                self.assertEqual(got, {"Error": {"code": "E-BUSY", "detail": "the other device is in another session"}})
            if i == 9:
                # Another device, from another address, is unaffected.
                mark = node.count()
                outcome, got = self.ask(node, "Neighbour", "127.0.0.2")
                self.assertEqual((outcome, got["peer_name"]), ("request", "Neighbour"))
                node.wait_for("Ended", start=mark)
        elapsed = time.monotonic() - began
        bound = self.BURST + int(elapsed // self.REFILL_S)
        asked = [e["peer_name"] for e in node.events("PairRequest") if e["peer_name"] != "Neighbour"]
        print(f"30 requests in {elapsed:.1f} s: {len(asked)} reached the application (bound {bound})")
        self.assertEqual(outcomes[:self.BURST], ["request"] * self.BURST)
        self.assertLessEqual(len(asked), bound, asked)
        self.assertEqual(len(asked), outcomes.count("request"))
        # The refusals are logged once per period with their count, never one by one.
        lines = [l for l in node.stderr_text().splitlines() if "pairing request refused" in l]
        self.assertLessEqual(len(lines), 2 * (int(elapsed // 10) + 1), "\n".join(lines))
        self.assertTrue(all("too many from 127.0.0.1" in l for l in lines), "\n".join(lines))

    def test_refused_request_sent_with_its_confirm_hears_busy(self):
        # A phone sends its Confirm right after its Hello. Data the node left
        # unread when it closed turned its close into a reset, which could cost
        # the phone the busy error: the phone must hear it, then an orderly end.
        node = self.node(args=["--listen", "127.0.0.1:0"])
        source = "127.0.0.3"
        for i in range(self.BURST):  # the allowance of that address, spent
            mark = node.count()
            self.assertEqual(self.ask(node, f"Spender {i}", source)[0], "request")
            node.wait_for("Ended", start=mark)
        busy = {"Error": {"code": "E-BUSY", "detail": "the other device is in another session"}}
        for i in range(60):
            mark = node.count()
            s = self.xx_when_free(node, Phone(f"Eager {i}"), source)
            self.assertTrue(s.send(hello(f"Eager {i}")))
            time.sleep(i % 4 / 1000)  # phones take their time differently
            self.assertTrue(s.send({"Confirm": {"accepted": True}}), f"try {i}: the node reset the connection")
            deadline = time.monotonic() + 20
            err = None
            while err is None and not s.closed.is_set() and time.monotonic() < deadline:
                if node.find("PairRequest", start=mark):  # the allowance refilled meanwhile
                    break
                err = s.wait_control("Error", timeout=0.05)
            if node.find("PairRequest", start=mark):
                s.close()
                node.wait_for("Ended", start=mark)
                continue
            s.closed.wait(20)  # the node's end of the stream
            err = err or s.wait_control("Error", timeout=0)
            s.close()
            self.assertEqual(err, busy, f"try {i}: the device lost its connection without a word ({s.ended!r})")
            self.assertIsInstance(s.ended, EOFError, f"try {i}")


def held_from(pid, port, sources):
    """How many accepted connections to `port` from `sources` the process
    holds open: its own socket descriptors, matched by inode against the
    kernel's table, so neither its other files nor the listen backlog count."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    wanted = {socket.inet_aton(a)[::-1].hex().upper() for a in sources}
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            local, remote, inode = cols[1], cols[2], cols[9]
            if int(local.split(":")[1], 16) == port and remote.split(":")[0] in wanted and inode in inodes:
                n += 1
    return n


class SilentFlood:
    """`per` silent connections from each of `sources`, each renewed as soon
    as the node closes it, until stop()."""

    def __init__(self, port, sources, per):
        self.port, self.sources, self.per = port, sources, per
        self.opened = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(src,), daemon=True) for src in sources]
        for t in self._threads:
            t.start()

    def _run(self, source):
        conns = []
        while not self._stop.is_set():
            while len(conns) < self.per and not self._stop.is_set():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.bind((source, 0))
                s.connect_ex(("127.0.0.1", self.port))
                conns.append(s)
                self.opened += 1
            time.sleep(0.02)
            alive = []
            for s in conns:
                try:
                    if s.recv(1) == b"":
                        s.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    continue
                alive.append(s)
            conns = alive
        for s in conns:
            s.close()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(10)


class KeepOut(ToolTest):
    """Nobody who has not authenticated can keep the user's trusted phone out."""

    def setUp(self):
        super().setUp()
        self.trusted = Phone("Trusted Phone")
        with open(os.path.join(self.dir("node"), "peers.json"), "w") as f:
            json.dump({"peers": [self.trusted.stored_entry()]}, f)
        # The handshake limit a stranger would renew is 10 s, as the program's.
        self.n = self.node(args=["--listen", "127.0.0.1:0", "--handshake-timeout-ms", "10000"])
        self.port = self.n.started["port"]
        with open(os.path.join(self.tmp, "node", "identity.json")) as f:
            self.node_key = bytes.fromhex(json.load(f)["public_key"])

    def trusted_comes_back(self):
        """The trusted phone's IK is answered at once and its session goes live."""
        mark = self.n.count()
        answer, s = self.trusted.ik(self.port, self.node_key)
        self.assertEqual(answer, 0, "the trusted phone was turned away")
        s.start()
        s.send(hello("Trusted Phone"))
        live = self.n.wait_for("Live", start=mark)
        self.assertEqual(live["peer"]["id"], self.trusted.id)
        return s

    def end_session(self, s):
        mark = self.n.count()
        s.send({"Stop": {"reason": "user"}})
        self.n.wait_for("Ended", start=mark)
        s.close()

    def test_one_byte_holds_no_slot(self):
        holder = socket.create_connection(("127.0.0.1", self.port))
        holder.sendall(b"\x01")
        try:
            self.end_session(self.trusted_comes_back())
        finally:
            holder.close()

    def test_trusted_phone_ends_a_request_nobody_answered(self):
        answer, stranger = Phone("Stranger").xx(self.port)
        self.assertEqual(answer, 0)
        stranger.start()
        stranger.send(hello("Stranger"))
        self.n.wait_for("PairRequest")
        s = self.trusted_comes_back()
        # The stranger hears the busy error and is let go of; the application
        # heard nothing more of its request (Live withdraws it).
        err = stranger.wait_control("Error")
        self.assertEqual(err, {"Error": {"code": "E-BUSY", "detail": "the other device is in another session"}})
        self.assertTrue(stranger.closed.wait(10))
        self.assertEqual(self.n.events("Ended"), [])
        told = [o["event"] for _, o in self.n.lines if o.get("event") in ("PairRequest", "Live", "Ended", "Error")]
        self.assertEqual(told, ["PairRequest", "Live"])
        self.end_session(s)

    def test_renewed_silent_flood_from_eight_addresses(self):
        sources = [f"127.0.0.{i}" for i in range(2, 10)]
        flood = SilentFlood(self.port, sources, 8)
        try:
            # The node holds all 64: its handshake bound is full.
            held = lambda: held_from(self.n.p.pid, self.port, sources)
            deadline = time.monotonic() + 30
            while held() < 64 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(held(), 64)
            self.end_session(self.trusted_comes_back())
            # A new phone pairs meanwhile, from the phone simulator.
            phone = self.phone(args=["--connect", f"127.0.0.1:{self.port}"])
            self.pair(self.n, phone)
        finally:
            flood.stop()
        self.assertIn("too many connections in their handshake", self.n.stderr_text())

    def test_busy_while_live_with_another_phone(self):
        s = self.trusted_comes_back()
        answer, _ = Phone("Other").xx(self.port)
        self.assertEqual(answer, 2)
        other = Phone("Other trusted")
        answer, _ = other.ik(self.port, self.node_key)
        self.assertEqual(answer, 2)
        self.end_session(s)


if __name__ == "__main__":
    unittest.main()
