"""The real program in demo mode, driven through its control directory and
its snapshot switches. Runs inside tests/gui/xsession.sh.

    devtools_gui_test.py ORBILUNE_BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import json

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 5, "tests", "gui"))
from session import Ctl  # noqa: E402

BINARY = None
LIMIT = 90.0  # generous: a loaded machine starts WebKit slowly


def wait_for(pred, limit=LIMIT, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Program:
    def __init__(self, root, **env):
        self.root = root
        self.log = open(os.path.join(root, "program.log"), "wb")
        full = dict(os.environ)
        full.update({
            "ORBILUNE_DATA_DIR": os.path.join(root, "data"),
            "ORBILUNE_DEV_MULTI": "1",
            "ORBILUNE_KEY_STORE": "file",
            "ORBILUNE_LOG_STYLE": "never",
        })
        full.update(env)
        self.proc = subprocess.Popen([BINARY], env=full, stdout=self.log, stderr=subprocess.STDOUT)

    def wait(self, limit=LIMIT):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    def log_text(self):
        self.log.flush()
        with open(os.path.join(self.root, "program.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def thread_names(pid):
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            names.append(f.read().strip())
    return names


def png_files(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".png"))


def not_flat(path):
    with Image.open(path) as im:
        colours = im.convert("RGB").getcolors(maxcolors=1 << 20)
    return colours is None or len(colours) > 4


def assert_picture(test, path, drawn=True):
    with Image.open(path) as im:
        test.assertEqual(im.format, "PNG")
        w, h = im.size
        test.assertGreater(w, 50)
        test.assertGreater(h, 50)
        # A real page was drawn: not a single flat colour.
        colours = im.convert("RGB").getcolors(maxcolors=1 << 20)
        if drawn:
            test.assertTrue(colours is None or len(colours) > 4, "%s is flat" % path)


class DevTools(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orbilune-devtools-")
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.stop()
        keep = os.environ.get("ORBILUNE_KEEP_SHOTS")
        if keep:
            dest = os.path.join(keep, self.id().split(".")[-1])
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(self.root, dest)
        shutil.rmtree(self.root, ignore_errors=True)

    def test_control_channel_in_demo(self):
        ctl_dir = os.path.join(self.root, "ctl")
        self.program = Program(self.root, ORBILUNE_DEMO="idle", ORBILUNE_DEV_CTL=ctl_dir)
        ctl = Ctl(ctl_dir)
        self.assertTrue(wait_for(lambda: os.path.isdir(ctl_dir)))
        self.assertEqual(os.stat(ctl_dir).st_mode & 0o777, 0o700)

        # connect takes the newest demo phone; the next line sees "connecting".
        self.assertEqual(ctl.run("connect\r\nstate\n"), b"1")
        with open(os.path.join(ctl_dir, "state.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn('\n  "menu": "connecting",\n', text, "pretty, two spaces")
        st = json.loads(text)
        self.assertEqual(st["peer"]["id"], "demo-s24")
        self.assertEqual(st["peer"]["name"], "Galaxy S24")
        self.assertTrue(st["demo"])
        started = time.monotonic()
        live = wait_for(lambda: ctl.state()["menu"] == "live", limit=LIMIT, step=0.1)
        self.assertTrue(live)
        self.assertGreaterEqual(time.monotonic() - started, 1.2, "live comes after the demo delay")
        self.assertEqual(ctl.state()["stats"]["fps"], 60)

        # live opened the mirror window; the popover joins it.
        self.assertEqual(ctl.run("popover\n"), b"1")
        shots = os.path.join(self.root, "shots", "new")
        # The pages have drawn once a picture of them is no longer flat (on a
        # loaded machine that takes a while).
        probe = os.path.join(self.root, "probe")
        self.assertTrue(wait_for(lambda: ctl.run("snap %s\n" % probe) == b"1" and png_files(probe) and
                                 all(not_flat(os.path.join(probe, f)) for f in png_files(probe)),
                                 limit=LIMIT, step=0.2), "the pages never drew")
        self.assertEqual(ctl.run("snap %s\nsnap %s named\nsnap %s ../escape\n" % (shots, shots, shots)), b"1")
        files = png_files(shots)
        self.assertIn("ctl-mirror.png", files)
        self.assertIn("ctl-popover.png", files)
        self.assertEqual(len([f for f in files if f.startswith("ctl-")]),
                         len([f for f in files if f.startswith("named-")]))
        self.assertFalse(os.path.exists(os.path.join(self.root, "shots", "escape-mirror.png")))
        for f in files:
            assert_picture(self, os.path.join(shots, f))
        self.assertEqual(sorted(os.listdir(shots)), files, "no temporary files left")
        log = self.program.log_text()
        self.assertIn("snap: wrote %s" % os.path.join(shots, "ctl-mirror.png"), log)
        self.assertIn("snap: refusing capture name", log)

        self.assertEqual(ctl.run("Quit\nscreen OFF\n"), b"1")
        log = self.program.log_text()
        self.assertIn("dev ctl: unknown command Quit", log)
        self.assertIn('dev ctl screen: expected off|on|probe, got "OFF"', log)

        # The folder removed and made again while the program runs is served still.
        shutil.rmtree(ctl_dir)
        os.mkdir(ctl_dir, 0o700)
        self.assertEqual(ctl.state()["menu"], "live")
        # A cmd refused for safety is answered all the same, and runs nothing.
        elsewhere = os.path.join(self.root, "elsewhere")
        with open(elsewhere, "w") as f:
            f.write("quit\n")
        os.remove(os.path.join(ctl_dir, "done"))
        os.symlink(elsewhere, os.path.join(ctl_dir, "cmd"))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(ctl_dir, "done"))))
        self.assertIn("dev ctl: cmd refused: it is a symbolic link", self.program.log_text())
        self.assertIsNone(self.program.proc.poll())

        os.remove(os.path.join(ctl_dir, "done"))
        with open(os.path.join(ctl_dir, "cmd"), "w") as f:
            f.write("quit\n")
        self.assertEqual(self.program.wait(), 0)

    def test_snapshot_schedule_then_exit(self):
        shots = os.path.join(self.root, "sched")
        self.program = Program(self.root, ORBILUNE_DEMO="live", ORBILUNE_SNAP=shots,
                               ORBILUNE_SNAP_AT="late@3000, early @ 1500,bad@x,../up@2000",
                               ORBILUNE_SHOW="popover")
        self.assertEqual(self.program.wait(limit=60), 0)
        files = png_files(shots)
        self.assertIn("early-mirror.png", files)
        self.assertIn("late-mirror.png", files)
        self.assertIn("early-popover.png", files)
        self.assertEqual(len([f for f in files if f.startswith("early-")]),
                         len([f for f in files if f.startswith("late-")]))
        self.assertFalse(any(f.startswith("bad") for f in files))
        self.assertFalse(os.path.exists(os.path.join(self.root, "up-mirror.png")))
        # On a loaded machine the pages may not have drawn yet at the early
        # time; by the late one they have.
        for f in files:
            assert_picture(self, os.path.join(shots, f), drawn=f.startswith("late-"))
        log = self.program.log_text()
        self.assertLess(log.index("early-mirror.png"), log.index("late-mirror.png"))

    def test_steps_and_snapshots_that_keep_running(self):
        ctl_dir = os.path.join(self.root, "ctl")
        shots = os.path.join(self.root, "keep")
        self.program = Program(self.root, ORBILUNE_DEMO="idle", ORBILUNE_DEV_CTL=ctl_dir,
                               ORBILUNE_DEV_STEPS=" connect @ 300,STOP@0", ORBILUNE_SNAP=shots,
                               ORBILUNE_SNAP_DELAY_MS="+0", ORBILUNE_SNAP_EXIT="0")
        ctl = Ctl(ctl_dir)
        self.assertTrue(wait_for(lambda: os.path.isdir(ctl_dir)))
        self.assertTrue(wait_for(lambda: ctl.state()["menu"] == "live", step=0.1))
        self.assertEqual(ctl.state()["peer"]["id"], "demo-s24")
        log = self.program.log_text()
        self.assertIn("dev step:  connect ", log)
        self.assertIn("dev step: STOP", log)
        self.assertIsNone(self.program.proc.poll(), "ORBILUNE_SNAP_EXIT=0 keeps it running")
        self.assertIn("orbilune-devctl", thread_names(self.program.proc.pid))
        self.assertIn("snap: no visible windows", log, "idle shows no window at start")
        self.assertEqual(ctl.run("stop\nstate\n"), b"1")
        with open(os.path.join(ctl_dir, "state.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["menu"], "idle")
        with open(os.path.join(ctl_dir, "cmd"), "w") as f:
            f.write("quit\nstate\n")
        self.assertEqual(self.program.wait(), 0)

    def test_refused_control_directory(self):
        ctl_dir = os.path.join(self.root, "open")
        os.mkdir(ctl_dir)
        os.chmod(ctl_dir, 0o777)
        with open(os.path.join(ctl_dir, "cmd"), "w") as f:
            f.write("quit\n")
        self.program = Program(self.root, ORBILUNE_DEMO="idle", ORBILUNE_DEV_CTL=ctl_dir,
                               ORBILUNE_SNAP=os.path.join(self.root, "s"), ORBILUNE_SNAP_DELAY_MS="1500")
        self.assertEqual(self.program.wait(limit=60), 0, "ended by the snapshot runner, not by cmd")
        self.assertTrue(os.path.exists(os.path.join(ctl_dir, "cmd")))
        self.assertIn("other users can write to it", self.program.log_text())
        self.assertIn("snap: no visible windows", self.program.log_text())


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
