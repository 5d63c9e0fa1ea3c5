"""The bare node against devices that misbehave on purpose, on loopback:
damaged data files, and (with the independent phone of phone_peer.py) peers
that try to keep the user's phone out or cost the node memory and log lines.

  ORBILUNE_NODE_BIN=... ORBILUNE_PHONE_BIN=... /usr/bin/python3 -m unittest test_abuse.Files
"""

import os
import unittest

from harness import ToolTest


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


if __name__ == "__main__":
    unittest.main()
