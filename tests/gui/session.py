"""Drives a whole phone session in the real program, inside tests/gui/xsession.sh.

    import session                      # tests/gui on sys.path
    prog = session.Program(root)        # the real program, its own data and control dirs
    prog.wait_started()                 # {"id", "port", "ip"} of "node started: ..."
    phone = session.phone_simulator(root, prog.link())   # tests/e2e/harness.Proc
    phone.wait_for("PairRequest"); prog.wait_menu("request"); prog.ctl.run("accept\\n")
    phone.send("confirm"); prog.wait_menu("live")
    prog.wait_log(r"\\[ui\\] video subscribed")
    phone.send("video " + session.h264(root, "red", 320, 640))
    prog.wait_log(r"\\[ui\\] first frame 320x640")
    shot = prog.snap("red")             # PNG of the mirror window's page
    session.centre(shot)                # (r, g, b) in its middle
    wid, geom = session.wait_mirror_window()
    session.click(geom["x"] + 10, geom["y"] + 10)
    prog.stop()

Program(root, binary=None, env=None, settings=None)
    Starts `orbilune` (binary, else $ORBILUNE_BIN, else build/$ORBILUNE_PRESET
    (default debug)/desktop/src/main/orbilune under the source tree) with
    ORBILUNE_DATA_DIR=root/data, ORBILUNE_KEY_STORE=file, ORBILUNE_DEV_MULTI=1,
    ORBILUNE_DEV_CTL=root/ctl and adb switched off; `settings` (a dict) is
    written as settings.json first (default: setup done, not discoverable).
    Standard output and error go to root/program.log.
      log_text(), mark() -> the log's length now, wait_log(regex, start=0,
      timeout) -> re.Match, wait_started() -> dict, link() -> the pairing link
      on 127.0.0.1, ctl (a Ctl), state() -> AppState dict, wait_menu(menu),
      snap(name) -> path of the mirror window's PNG, page_info(expr) -> the
      mirror page's qbDev.info() (canvas and frame size, control gate, ...) or
      the object the one-line expression gives there, stop().
Ctl(path): run(text) writes the command file whole, waits for `done` and
    returns its bytes; state() runs `state` and returns the parsed state.json.
phone_simulator(root, link=None, args=(), name="phone") -> harness.Proc of
    orbilune-phone ($ORBILUNE_PHONE_BIN, else the preset's build) with its own
    data directory under root, already "Started".
h264(folder, colour, w, h, frames=15, fps=30, keyint=5) -> path of a fresh
    Annex-B file: a flat colour (an ffmpeg colour name or 0xRRGGBB) of w x h at
    fps (in its parameter sets, which the simulator paces by), a key frame
    every keyint frames.
Pictures: pixel(path, x, y), centre(path) -> (r, g, b); region(path, rgb,
    tol=60) -> (left, top, right, bottom) bounding box of the pixels within
    tol of rgb in every channel, or None; near(rgb, want, tol=60) -> bool.
X: mirror_window() -> (wid, geometry) of the mirror window (our visible
    top-level "Orbilune" window that is neither the tray icon nor the
    popover), or None; wait_mirror_window(); geometry(wid) -> {x, y, w, h,
    mapped} of the client area in root coordinates; click(x, y, button=1).
wait_for(pred, timeout=LIMIT, step=0.05) -> pred's last value.
"""

import json
import os
import re
import subprocess
import sys
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ORBILUNE_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PRESET = os.environ.get("ORBILUNE_PRESET", "debug")
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402

# Generous: a loaded machine under the sanitizers starts WebKit slowly.
LIMIT = 40.0
POPOVER_WIDTH = 340


def build_path(*parts):
    return os.path.join(SOURCE, "build", PRESET, *parts)


def wait_for(pred, timeout=LIMIT, step=0.05):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


class Ctl:
    """The outside script's side of the control directory."""

    def __init__(self, path):
        self.path = path

    def run(self, text, timeout=LIMIT):
        done = os.path.join(self.path, "done")
        if os.path.exists(done):
            os.remove(done)
        tmp = os.path.join(self.path, ".cmd.writing")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(tmp, os.path.join(self.path, "cmd"))
        if not wait_for(lambda: os.path.exists(done), timeout):
            raise AssertionError("no done for %r" % text)
        with open(done, "rb") as f:
            return f.read()

    def state(self):
        self.run("state\n")
        with open(os.path.join(self.path, "state.json"), encoding="utf-8") as f:
            return json.load(f)


class Program:
    def __init__(self, root, binary=None, env=None, settings=None):
        self.root = root
        self.data = os.path.join(root, "data")
        self.ctl_dir = os.path.join(root, "ctl")
        self.shots = os.path.join(root, "shots")
        os.makedirs(self.data, exist_ok=True)
        if settings is None:
            settings = {"setupDone": True, "discoverable": False}
        with open(os.path.join(self.data, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f)
        self.binary = binary or os.environ.get("ORBILUNE_BIN") or build_path("desktop", "src", "main", "orbilune")
        full = dict(os.environ)
        for k in ("ORBILUNE_SHOW", "ORBILUNE_DEMO", "ORBILUNE_PORT", "ORBILUNE_SNAP", "ORBILUNE_DEV_STEPS"):
            full.pop(k, None)
        full.update({
            "ORBILUNE_DATA_DIR": self.data,
            "ORBILUNE_KEY_STORE": "file",
            "ORBILUNE_DEV_MULTI": "1",
            "ORBILUNE_DEV_CTL": self.ctl_dir,
            "ORBILUNE_ADB": "none",
            "ORBILUNE_LOG": "info",
            "ORBILUNE_LOG_STYLE": "never",
            # GTK and WebKit keep caches for the life of the process.
            "ASAN_OPTIONS": full.get("ASAN_OPTIONS", "detect_leaks=0"),
        })
        full.update(env or {})
        self.log_path = os.path.join(root, "program.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.binary], env=full, stdout=self._log, stderr=subprocess.STDOUT)
        self.ctl = Ctl(self.ctl_dir)
        self.started = None

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def mark(self):
        return len(self.log_text())

    def wait_log(self, pattern, start=0, timeout=LIMIT):
        """The first match of the regex in the log from offset `start` on."""
        rx = re.compile(pattern)
        found = wait_for(lambda: rx.search(self.log_text(), start) or (self.proc.poll() is not None and None),
                         timeout, 0.05)
        if not found:
            found = rx.search(self.log_text(), start)
        if not found:
            raise AssertionError("no log line matching %r within %ss (exit %s)\n%s" % (
                pattern, timeout, self.proc.poll(), self.log_text()[-6000:]))
        return found

    def wait_started(self, timeout=LIMIT):
        m = self.wait_log(r"node started: id=(\S+) port=(\d+) ip=(\S+)", timeout=timeout)
        self.started = {"id": m.group(1), "port": int(m.group(2)), "ip": m.group(3)}
        # The control directory is made at the end of set-up.
        if not wait_for(lambda: os.path.isdir(self.ctl_dir), timeout):
            raise AssertionError("no control directory\n" + self.log_text()[-4000:])
        return self.started

    def link(self):
        s = self.started or self.wait_started()
        return "orbilune://pair?h=127.0.0.1&p=%d&k=%s" % (s["port"], s["id"])

    def state(self):
        return self.ctl.state()

    def wait_menu(self, menu, timeout=LIMIT):
        st = wait_for(lambda: (lambda s: s if s["menu"] == menu else None)(self.state()), timeout, 0.1)
        if not st:
            raise AssertionError("menu never became %r: %s" % (menu, self.state()))
        return st

    def snap(self, name):
        """The mirror window's page as PNG (the program's own capture)."""
        path = os.path.join(self.shots, "%s-mirror.png" % name)
        if os.path.exists(path):
            os.remove(path)
        # `done` follows the capture; one that failed (a window caught mid-resize) is tried again.
        for _ in range(3):
            self.ctl.run("snap %s %s\n" % (self.shots, name))
            if os.path.exists(path):
                return path
        raise AssertionError("no snapshot %s\n%s" % (path, self.log_text()[-4000:]))

    def page_info(self, expr="qbDev.info()"):
        """The mirror page's own view of itself (or the object `expr` gives there),
        read through a `js` line and its log."""
        self._asked = getattr(self, "_asked", 0) + 1
        tag = "page-info-%d " % self._asked
        start = self.mark()
        self.ctl.run("js QB.logUi('info', %s + JSON.stringify(%s))\n" % (json.dumps(tag), expr))
        m = self.wait_log(re.escape("[ui] " + tag) + r"(\{.*\})", start)
        return json.loads(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def phone_simulator(root, link=None, args=(), name="phone"):
    binary = os.environ.get("ORBILUNE_PHONE_BIN") or build_path("tools", "orbilune-phone", "orbilune-phone")
    data = os.path.join(root, name)
    os.makedirs(data, exist_ok=True)
    argv = [binary, "--data-dir", data, "--name", "Pixel", "--model", "Pixel 8"]
    if link:
        argv += ["--link", link]
    p = harness.Proc(name, argv + list(args), workdir=root)
    p.started = p.wait_for("Started", timeout=LIMIT)
    return p


# ---- video files ----

def h264(folder, colour, w, h, frames=15, fps=30, keyint=5):
    path = os.path.join(folder, "%s-%dx%d-%d-%d-%d.h264" % (colour, w, h, frames, fps, keyint))
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "color=c=%s:s=%dx%d:r=%d" % (colour, w, h, fps), "-frames:v", str(frames),
                    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline",
                    "-pix_fmt", "yuv420p", "-x264-params", "aud=1:keyint=%d:min-keyint=%d:scenecut=0" % (keyint, keyint),
                    "-f", "h264", path], check=True, timeout=60)
    return path


# ---- pictures ----

def _rgb(path):
    with Image.open(path) as im:
        return im.convert("RGB")


def pixel(path, x, y):
    return _rgb(path).getpixel((int(x), int(y)))


def centre(path):
    im = _rgb(path)
    return im.getpixel((im.width // 2, im.height // 2))


def near(rgb, want, tol=60):
    return all(abs(a - b) <= tol for a, b in zip(rgb, want))


def region(path, rgb, tol=60):
    import numpy as np
    a = np.asarray(_rgb(path), dtype=np.int16)
    mask = (np.abs(a - np.array(rgb, dtype=np.int16)) <= tol).all(axis=2)
    ys, xs = np.nonzero(mask)
    if len(xs) == 0:
        return None
    return int(xs.min()), int(ys.min()), int(xs.max()), int(ys.max())


# ---- X windows ----

def _run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=20).stdout


def geometry(wid):
    out = _run("xwininfo", "-id", str(wid))
    g = {}
    for key, pat in (("x", r"Absolute upper-left X:\s+(-?\d+)"), ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                     ("w", r"Width:\s+(\d+)"), ("h", r"Height:\s+(\d+)")):
        m = re.search(pat, out)
        if not m:
            return None
        g[key] = int(m.group(1))
    g["mapped"] = "IsViewable" in out
    return g


def window_manager_pid():
    """The window manager of this private session: started beside the test by
    xsession.sh, so it has the test's parent."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if comm in ("openbox", "xfwm4") and int(rest[1]) == os.getppid():
            return int(pid)
    raise AssertionError("no window manager beside the test")


def mirror_window():
    for w in _run("xdotool", "search", "--onlyvisible", "--name", "^Orbilune$").split():
        if '"orbilune", "Orbilune"' not in _run("xprop", "-id", w, "WM_CLASS"):
            continue
        g = geometry(w)
        if g and g["mapped"] and g["w"] >= 100 and g["w"] != POPOVER_WIDTH:
            return int(w), g
    return None


def wait_mirror_window(timeout=LIMIT):
    found = wait_for(mirror_window, timeout, 0.1)
    if not found:
        raise AssertionError("no mirror window")
    return found


def click(x, y, button=1):
    # The server takes the move before the click: no --sync, which can wait for ever
    # when the pointer is already there.
    subprocess.run(["xdotool", "mousemove", str(int(x)), str(int(y)), "click", str(button)],
                   check=True, timeout=20)
