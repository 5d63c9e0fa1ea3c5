"""Drives the headless node and the phone simulator as child processes.

Both tools print one JSON object per line on stdout and read commands on stdin;
the harness keeps every line, lets a test wait for a matching one with a
deadline, and always ends its children (quit, then kill).
"""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

NODE = os.environ.get("ORBILUNE_NODE_BIN", "")
PHONE = os.environ.get("ORBILUNE_PHONE_BIN", "")

# Generous: the debug build runs under the sanitizers on a shared machine.
DEFAULT_TIMEOUT = 15.0


class ProcError(AssertionError):
    pass


class Proc:
    """One tool process with a JSON-line reader thread."""

    def __init__(self, name, argv, env=None, workdir=None):
        self.name = name
        self.argv = argv
        self.lines = []  # (monotonic time, dict) in arrival order
        self.raw = []
        self._cond = threading.Condition()
        self._eof = False
        self.stderr_path = os.path.join(workdir or tempfile.gettempdir(), f"{name}-{os.getpid()}-{id(self)}.log")
        self._stderr = open(self.stderr_path, "wb")
        full_env = dict(os.environ)
        full_env.setdefault("ORBILUNE_LOG", "info,orbilune_core=debug")
        full_env["ORBILUNE_LOG_STYLE"] = "never"
        # Leak reports of a killed child are noise; real faults still abort.
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if env:
            full_env.update(env)
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                  env=full_env, bufsize=0)
        self._reader = threading.Thread(target=self._read, name=f"read-{name}", daemon=True)
        self._reader.start()

    def _read(self):
        f = self.p.stdout
        for raw in iter(f.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            now = time.monotonic()
            with self._cond:
                self.raw.append(text)
                try:
                    obj = json.loads(text)
                except ValueError:
                    obj = None
                if isinstance(obj, dict):
                    self.lines.append((now, obj))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    # ---- commands ----
    def send(self, line):
        try:
            self.p.stdin.write((line + "\n").encode())
            self.p.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):  # ValueError: stdin closed by the test
            pass

    # ---- waiting ----
    @staticmethod
    def _match(obj, what, fields):
        if what is not None and obj.get("event") != what and obj.get("reply") != what:
            return False
        for k, v in fields.items():
            if callable(v):
                if not v(obj.get(k)):
                    return False
            elif obj.get(k) != v:
                return False
        return True

    def find(self, what=None, start=0, **fields):
        with self._cond:
            for i in range(start, len(self.lines)):
                if self._match(self.lines[i][1], what, fields):
                    return i, self.lines[i]
        return None

    def wait_for(self, what=None, timeout=DEFAULT_TIMEOUT, start=0, **fields):
        """The first line from index `start` on that matches; returns the dict."""
        return self.wait_for_at(what, timeout, start, **fields)[2]

    def wait_for_at(self, what=None, timeout=DEFAULT_TIMEOUT, start=0, **fields):
        """Like wait_for, but returns (index, arrival time, dict)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    t, obj = self.lines[i]
                    if self._match(obj, what, fields):
                        return i, t, obj
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    break
                self._cond.wait(min(left, 0.2))
        raise ProcError(f"{self.name}: no {what} {fields} within {timeout}s\n{self.describe()}")

    def events(self, what, start=0):
        with self._cond:
            return [o for _, o in self.lines[start:] if o.get("event") == what or o.get("reply") == what]

    def count(self):
        with self._cond:
            return len(self.lines)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise ProcError(f"{self.name}: did not exit within {timeout}s\n{self.describe()}")

    def describe(self):
        with self._cond:
            out = "\n".join(self.raw[-40:])
        try:
            with open(self.stderr_path, "rb") as f:
                err = f.read().decode("utf-8", "replace")[-6000:]
        except OSError:
            err = ""
        return f"--- {self.name} stdout (last lines) ---\n{out}\n--- {self.name} stderr (tail) ---\n{err}"

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # ---- ending ----
    def kill(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
            self.p.wait(timeout=10)
        self._reader.join(timeout=5)

    def close(self, grace=5.0):
        if self.p.poll() is None:
            self.send("quit")
            try:
                self.p.stdin.close()
            except OSError:
                pass
            try:
                self.p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self.kill()
        self._reader.join(timeout=5)
        self._stderr.close()


def free_port():
    # Free on every address: the node binds 0.0.0.0, and another test's client
    # may hold a port on 127.0.0.2 that 127.0.0.1 alone would give out.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class ToolTest(unittest.TestCase):
    """Fresh temporary data directories and child processes ended after each test."""

    def setUp(self):
        if not NODE or not PHONE:
            self.skipTest("ORBILUNE_NODE_BIN / ORBILUNE_PHONE_BIN not set")
        self.tmp = tempfile.mkdtemp(prefix="orbilune-e2e-")
        self.procs = []

    def tearDown(self):
        failed = self._outcome_failed()
        for p in reversed(self.procs):
            p.close()
        if failed:
            for p in self.procs:
                print(p.describe())
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _outcome_failed(self):
        outcome = getattr(self, "_outcome", None)
        return outcome is not None and not getattr(outcome, "success", True)

    def dir(self, name):
        d = os.path.join(self.tmp, name)
        os.makedirs(d, exist_ok=True)
        return d

    def node(self, data="node", args=None, env=None, name="node", wait_started=True, prefix=None, mdns=False):
        argv = (prefix or []) + [NODE, "--data-dir", self.dir(data), "--name", "Desk"] + \
            ([] if mdns else ["--no-mdns"]) + (args or [])
        p = Proc(name, argv, env=env, workdir=self.tmp)
        self.procs.append(p)
        if wait_started:
            p.started = p.wait_for("Started")
        return p

    def phone(self, data="phone", args=None, name="phone", wait_started=True, env=None, prefix=None):
        argv = (prefix or []) + [PHONE, "--data-dir", self.dir(data), "--name", "Pixel", "--model", "Pixel 8"] + \
            (args or [])
        p = Proc(name, argv, env=env, workdir=self.tmp)
        self.procs.append(p)
        if wait_started:
            p.started = p.wait_for("Started")
        return p

    def read_json(self, *parts):
        with open(os.path.join(self.tmp, *parts)) as f:
            return json.load(f)

    def peers_file(self, data="node"):
        path = os.path.join(self.tmp, data, "peers.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return json.load(f)["peers"]

    def pair(self, node, phone, trust=True):
        """Both sides see the same code; node accepts, phone confirms; both live."""
        n_req = node.wait_for("PairRequest")
        p_req = phone.wait_for("PairRequest")
        self.assertEqual(n_req["sas"], p_req["sas"])
        node.send("accept trust" if trust else "accept notrust")
        phone.send("confirm")
        live = node.wait_for("Live")
        phone.wait_for("Live")
        return n_req, live
