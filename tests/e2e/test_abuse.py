"""The bare node against devices that misbehave on purpose, on loopback:
damaged data files, and (with the independent phone of phone_peer.py) peers
that try to keep the user's phone out or cost the node memory and log lines.

  ORBILUNE_NODE_BIN=... ORBILUNE_PHONE_BIN=... /usr/bin/python3 -m unittest test_abuse.Files
"""

import os
import re
import struct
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


if __name__ == "__main__":
    unittest.main()
