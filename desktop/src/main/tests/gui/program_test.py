"""The whole program as a user meets it, on a private X display with a window
manager and a tray host (run inside tests/gui/xsession.sh).

    program_test.py ORBILUNE_BINARY
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "tests", "gui"))
import session  # noqa: E402  (the control directory and the pictures)
import a11y  # noqa: E402  (the pages' words as a screen reader reads them)

BIN = None
SETUP_TITLE = "Set up Orbilune"


def wait_for(pred, timeout=90.0, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def windows(title, visible=True):
    """The program's top-level windows with that title (not its tray icon)."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^%s$" % title]
    out = subprocess.run(args, capture_output=True, text=True).stdout
    found = []
    for w in out.split():
        cls = subprocess.run(["xprop", "-id", w, "WM_CLASS"], capture_output=True, text=True).stdout
        if '"orbilune", "Orbilune"' in cls:
            found.append(w)
    return found


def tray_icons():
    """The program's windows embedded in the tray host's panel."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found, panel_indent = [], None
    for line in tree.splitlines():
        indent = len(line) - len(line.lstrip())
        if panel_indent is not None and indent <= panel_indent and line.strip().startswith("0x"):
            panel_indent = None
        if '("panel" "trayer")' in line:
            panel_indent = indent
        elif panel_indent is not None and '("orbilune"' in line:
            found.append(line.split()[0])
    return found


def count(path, pred, box=None):
    """Pixels of the PNG (within box: left, top, right, bottom) for which pred(rgb) holds."""
    from PIL import Image
    with Image.open(path) as im:
        im = im.convert("RGB")
        if box:
            im = im.crop(box)
        return sum(1 for c in im.getdata() if pred(c))


def lock_a_keyring_holding_a_key(service):
    """On this session's bus: an unlocked login keyring, a device key stored for
    `service`, then the keyring locked (the daemon ends with the session)."""
    run = lambda argv, data=None: subprocess.run(argv, input=data, capture_output=True, timeout=20)
    # --replace: a desktop portal woken earlier in the session may have started
    # a keyring of its own, locked, through the bus.
    r = run(["gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"], b"pw")
    assert r.returncode == 0, r
    stored = wait_for(lambda: run(["secret-tool", "store", "--label=Orbilune device key", "service", service,
                                   "account", "device-key"], os.urandom(32)).returncode == 0, step=0.1)
    assert stored, "the keyring took no item"
    r = run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
             "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"])
    assert r.returncode == 0, r


def threads(pid):
    names = []
    task = "/proc/%d/task" % pid
    for t in os.listdir(task):
        try:
            with open(os.path.join(task, t, "comm")) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


class Program:
    def __init__(self, data_dir, extra_env=None, settings=None, binary=None):
        self.data_dir = data_dir
        os.makedirs(data_dir, exist_ok=True)
        if settings is not None:
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump(settings, f)
        self.env = dict(os.environ)
        self.env.update({
            "ORBILUNE_DATA_DIR": data_dir,
            "ORBILUNE_KEY_STORE": "file",
            "ORBILUNE_LOG": "info",
            "ORBILUNE_LOG_STYLE": "never",
            "UBSAN_OPTIONS": "print_stacktrace=1",
        })
        for k in ("ORBILUNE_DEV_MULTI", "ORBILUNE_SHOW", "ORBILUNE_DEMO", "ORBILUNE_PORT"):
            self.env.pop(k, None)
        self.env.update(extra_env or {})
        self.log_path = os.path.join(data_dir, "log.txt")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary or BIN], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orbilune-program-")
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        # The next test's copy must not find this one on the bus.
        wait_for(lambda: not windows(SETUP_TITLE, visible=False))

    def start(self, name="data", **kw):
        p = Program(os.path.join(self.tmp, name), **kw)
        self.programs.append(p)
        return p

    def wait_started(self, p):
        self.assertTrue(wait_for(lambda: "node started:" in p.text() or "could not start" in p.text()
                                 or not p.alive()), p.text())
        self.assertTrue(p.alive(), p.text())
        self.assertTrue(wait_for(lambda: tray_icons()), "no tray icon:\n" + p.text())

    def test_first_run_setup_window_threads_close_and_second_launch(self):
        p = self.start()
        self.wait_started(p)
        self.assertIn("platform: host linux · ui mac", p.text())
        setup = wait_for(lambda: windows(SETUP_TITLE))
        self.assertTrue(setup, "no setup window:\n" + p.text())

        names = threads(p.proc.pid)
        for want in ("orbilune-events", "orbilune-audio", "orbilune-screen"):
            self.assertIn(want, names)
        # The main thread and the node's two task threads.
        self.assertGreaterEqual(names.count("orbilune"), 3, names)
        self.assertNotIn("orbilune-ctx", names)  # joined before the loop runs
        # The setup page's calls run on a command thread, not the main thread.
        self.assertTrue(wait_for(lambda: "orbilune-cmd" in threads(p.proc.pid)), threads(p.proc.pid))

        # The user closes the last window: the program stays in the tray.
        # As a user does: the window manager's close key on the focused window.
        subprocess.run(["xdotool", "windowactivate", "--sync", setup[0], "key", "alt+F4"], check=True)
        self.assertTrue(wait_for(lambda: not windows(SETUP_TITLE)), "setup window still open")
        time.sleep(0.5)
        self.assertTrue(p.alive(), p.text())
        self.assertTrue(tray_icons())

        # A second launch hands over and ends with 0; the first shows its popover.
        second = subprocess.run([BIN], env=p.env, capture_output=True, timeout=90)
        self.assertEqual(second.returncode, 0, second.stderr.decode("utf-8", "replace"))
        self.assertNotIn(b"node started", second.stderr + second.stdout)
        # It says so in one line, instead of ending without a word.
        self.assertEqual(second.stdout, b"Orbilune is already running: showed its panel at the tray icon.\n")
        self.assertTrue(wait_for(lambda: windows("Orbilune")), "no popover:\n" + p.text())
        self.assertTrue(p.alive())
        # A plain start, the tray embedding its icon included, reports no error.
        self.assertIn("tray rect at start", p.text())
        errors = [line for line in p.text().splitlines() if re.match(r"\S+Z\s+error ", line)]
        self.assertEqual(errors, [], p.text())

    def test_help_prints_the_usage_and_starts_nothing(self):
        data = os.path.join(self.tmp, "help")
        env = dict(os.environ, ORBILUNE_DATA_DIR=data, ORBILUNE_LOG="info")
        for arg in ("--help", "-h"):
            r = subprocess.run([BIN, arg], env=env, capture_output=True, timeout=90)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(b"Usage: orbilune [--help]\n"), r.stdout)
            self.assertIn(b"-h, --help   print this text and exit", r.stdout)
            self.assertEqual(r.stderr, b"")
        self.assertFalse(os.path.exists(data), "the program started")
        self.assertEqual(windows(SETUP_TITLE, visible=False), [])

    def test_setup_done_shows_only_the_tray(self):
        p = self.start(settings={"setupDone": True})
        self.wait_started(p)
        time.sleep(1.0)  # a window asked for at start would have been built by now
        self.assertEqual(windows(SETUP_TITLE, visible=False), [])
        self.assertEqual(windows("Orbilune"), [])

    def test_busy_port_logs_the_node_error_keeps_the_tray_and_try_again_starts_the_node(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        ctl_dir = os.path.join(self.tmp, "busy-ctl")
        try:
            a11y.start_bus()
            p = self.start(extra_env=dict(a11y.PROGRAM_ENV, ORBILUNE_PORT=str(port), ORBILUNE_DEV_CTL=ctl_dir,
                                          ORBILUNE_THEME="Light"),
                           settings={"setupDone": True})
            self.wait_started(p)
            # The line names the port that was asked for.
            self.assertIn("could not start the Orbilune node: port %d: Address already in use" % port, p.text())
            self.assertNotIn("orbilune-events", threads(p.proc.pid))
            self.assertIn("orbilune-screen", threads(p.proc.pid))

            # The popover says what holds the port and the ways out, not the Wi-Fi.
            self.assertTrue(wait_for(lambda: os.path.isdir(ctl_dir)), p.text())
            ctl = session.Ctl(ctl_dir)
            ctl.run("popover\n")
            words = a11y.wait_text(p.proc.pid, "Orbilune", lambda t: "Dismiss" in t)
            self.assertIn("Another program is using port %d" % port, words or "")
            self.assertIn("ORBILUNE_PORT asks for that port, so phones can't connect to this computer.", words)
            self.assertIn("ss -ltnp 'sport = :%d'" % port, words)
            self.assertIn("Or unset ORBILUNE_PORT and reopen Orbilune", words)
            self.assertNotIn("Wi-Fi", words)
            # Dismissed, it still says that no phone can reach this computer.
            session.click(*a11y.wait_centre(p.proc.pid, "Orbilune", "Dismiss"))
            words = a11y.wait_text(p.proc.pid, "Orbilune", lambda t: "Recent phones" in t)
            self.assertIn("This computer can't take connections, so no phone can pair or connect.", words or "")
            self.assertNotIn("No phones yet", words)
            self.assertEqual(ctl.state()["menu"], "idle")
        finally:
            taken.close()
        # The port is free again: the popover's "Try again" starts the node.
        ctl.run("popover\n")
        at = a11y.wait_centre(p.proc.pid, "Orbilune", "Try again")
        self.assertTrue(at, a11y.window_text(p.proc.pid, "Orbilune"))
        session.click(*at)
        self.assertTrue(wait_for(lambda: "node started:" in p.text()), p.text())
        st = ctl.state()
        self.assertEqual((st["menu"], st["error"], st["listenPort"]), ("idle", None, port), st)
        self.assertTrue(wait_for(lambda: "orbilune-events" in threads(p.proc.pid)), threads(p.proc.pid))
        # A phone can reach it: the node answers a connection on that port.
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            pass
        self.assertTrue(wait_for(lambda: re.search(r"listening on port %d" % port, p.text())), p.text())

    def test_node_that_cannot_start_shows_its_error_and_no_pairing_code(self):
        service = "org.orbilune.gui-test"
        causes = [
            # An identity the node refuses to load (upper-case hex).
            ("bad identity", {"private_key": "A" * 64, "public_key": "b" * 64}, {},
             "bad hex key: invalid character at position 0"),
            # The key is in a keyring that is locked: a new key would break every pairing.
            ("locked keyring", {"public_key": "b" * 64, "key_store": "keychain:" + service},
             {"ORBILUNE_KEY_STORE": "keychain", "ORBILUNE_KEYCHAIN_SERVICE": service},
             "could not read the device key from keychain:%s: Keychain read failed (2): the keyring is locked"
             % service),
        ]
        for name, identity, env, why in causes:
            with self.subTest(name):
                if name == "locked keyring":
                    lock_a_keyring_holding_a_key(service)
                self.assert_start_error_shown(name.replace(" ", "-"), identity, env, why)

    def assert_start_error_shown(self, name, identity, env, why):
        data = os.path.join(self.tmp, name)
        os.makedirs(data)
        with open(os.path.join(data, "identity.json"), "w") as f:
            json.dump(identity, f)
        ctl_dir, shots = os.path.join(self.tmp, name + "-ctl"), os.path.join(self.tmp, name + "-shots")
        p = self.start(name, settings={"setupDone": True}, extra_env=dict(env, **{
            "ORBILUNE_DEV_CTL": ctl_dir, "ORBILUNE_SHOW": "setup:2", "ORBILUNE_THEME": "Dark"}))
        self.wait_started(p)
        self.assertIn("could not start the Orbilune node: " + why, p.text())
        self.assertTrue(wait_for(lambda: os.path.isdir(ctl_dir)), p.text())
        ctl = session.Ctl(ctl_dir)
        st = ctl.state()
        self.assertEqual(st["menu"], "error")
        self.assertEqual((st["error"]["title"], st["error"]["sub"], st["error"]["detail"]),
                         ("Something went wrong", why, why))
        self.assertEqual(st["listenPort"], 0)

        ctl.run("popover\n")
        danger = (0xff, 0x7a, 0x72)  # the dark theme's error colour

        def pictures():
            ctl.run("snap %s down\n" % shots)
            setup, pop = (os.path.join(shots, "down-%s.png" % w) for w in ("setup", "popover"))
            if not (os.path.exists(setup) and os.path.exists(pop)):
                return None
            # Both pages have drawn once the error colour shows in each.
            if count(setup, lambda c: session.near(c, danger, 40), (0, 60, 215, 420)) < 200:
                return None
            if count(pop, lambda c: session.near(c, danger, 40)) < 50:
                return None
            return setup
        setup = wait_for(pictures, timeout=session.LIMIT, step=0.2)
        self.assertTrue(setup, "the pages never showed the error:\n" + p.text()[-4000:])
        # Where the white QR box would stand there is none of its white.
        self.assertEqual(count(setup, lambda c: min(c) >= 245, (0, 60, 215, 420)), 0)
        p.stop()
        # The next copy must not hand over to this one.
        wait_for(lambda: not windows(SETUP_TITLE, visible=False))

    def test_multi_lets_a_second_full_copy_run(self):
        env = {"ORBILUNE_DEV_MULTI": "1"}
        a = self.start("a", extra_env=env, settings={"setupDone": True})
        self.wait_started(a)
        b = self.start("b", extra_env=env, settings={"setupDone": True})
        self.wait_started(b)
        self.assertTrue(a.alive() and b.alive())

    def test_quit_saves_the_settings_and_ends_with_zero(self):
        ctl = os.path.join(self.tmp, "ctl")
        p = self.start(extra_env={"ORBILUNE_DEV_CTL": ctl, "ORBILUNE_THEME": "Sepia"},
                       settings={"setupDone": True})
        self.wait_started(p)
        self.assertTrue(wait_for(lambda: os.path.isdir(ctl)))
        with open(os.path.join(ctl, "cmd.tmp"), "w") as f:
            f.write("quit\n")
        os.rename(os.path.join(ctl, "cmd.tmp"), os.path.join(ctl, "cmd"))
        self.assertEqual(p.proc.wait(15), 0, p.text())
        with open(os.path.join(p.data_dir, "settings.json")) as f:
            saved = json.load(f)
        self.assertEqual(saved["appearance"], "Sepia")  # the override reaches the file at the save
        self.assertTrue(saved["setupDone"])

    def ctl(self, ctl, text):
        done = os.path.join(ctl, "done")
        if os.path.exists(done):
            os.remove(done)
        with open(os.path.join(ctl, "cmd.tmp"), "w") as f:
            f.write(text)
        os.rename(os.path.join(ctl, "cmd.tmp"), os.path.join(ctl, "cmd"))
        self.assertTrue(wait_for(lambda: os.path.exists(done)), "no done for %r" % text)

    def test_launch_at_login_rewrites_a_switched_off_entry_and_names_the_installed_file(self):
        ctl = os.path.join(self.tmp, "ctl")
        config = os.path.join(self.tmp, "config")
        entry = os.path.join(config, "autostart", "orbilune.desktop")
        os.makedirs(os.path.dirname(entry))
        # Installed under a folder on PATH and started by its bare name, as a
        # desktop's launcher does; a hard link stands in for the installed copy.
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)

        installed = os.path.join(bindir, "orbilune")
        want_exec = 'Exec="%s"' % installed

        def exec_line():
            with open(entry) as f:
                return [line for line in f.read().splitlines() if line.startswith("Exec=")]

        for switched_off in ("Hidden=true", "X-GNOME-Autostart-enabled=false"):
            if os.path.exists(installed):
                os.remove(installed)
            try:
                os.link(BIN, installed)
            except OSError:
                shutil.copy2(BIN, installed)
            with open(entry, "w") as f:
                f.write('[Desktop Entry]\nType=Application\nExec="/old/orbilune"\n%s\n' % switched_off)
            p = self.start(switched_off.split("=")[0], binary="orbilune",
                           extra_env={"ORBILUNE_DEV_CTL": ctl, "XDG_CONFIG_HOME": config,
                                      "PATH": bindir + os.pathsep + os.environ.get("PATH", "")},
                           settings={"setupDone": True, "launchAtLogin": False})
            self.wait_started(p)
            self.assertTrue(wait_for(lambda: os.path.isdir(ctl)))
            self.ctl(ctl, "set launchAtLogin true\n")
            self.assertTrue(wait_for(lambda: exec_line() == [want_exec]), "%s\n%s" % (exec_line(), p.text()))
            with open(entry) as f:
                self.assertNotIn(switched_off, f.read())

            # An upgrade replaces the program file while it runs.
            self.ctl(ctl, "set launchAtLogin false\n")
            self.assertTrue(wait_for(lambda: not os.path.exists(entry)), p.text())
            # (A file of its own: renaming a second hard link over the first changes nothing.)
            with open(os.path.join(bindir, "orbilune.new"), "w") as f:
                f.write("#!/bin/sh\nexec %s \"$@\"\n" % BIN)
            os.chmod(os.path.join(bindir, "orbilune.new"), 0o755)
            os.replace(os.path.join(bindir, "orbilune.new"), installed)
            self.assertTrue(os.readlink("/proc/%d/exe" % p.proc.pid).endswith(" (deleted)"))
            self.ctl(ctl, "set launchAtLogin true\n")
            self.assertTrue(wait_for(lambda: os.path.exists(entry) and exec_line() == [want_exec]),
                            "%s\n%s" % (os.path.exists(entry) and exec_line(), p.text()))
            self.assertNotIn("autostart:", p.text())
            p.stop()
            self.programs.remove(p)
            shutil.rmtree(ctl)

    def test_hung_first_copy_lets_a_second_start_on_its_own(self):
        a = self.start("a", settings={"setupDone": True})
        self.wait_started(a)
        os.kill(a.proc.pid, signal.SIGSTOP)
        try:
            b = self.start("b", settings={"setupDone": True})
            # GLib alone would wait 25 s for the first copy, then end with 1.
            self.assertTrue(wait_for(lambda: "node started:" in b.text() or not b.alive()), b.text())
            self.assertTrue(b.alive(), b.text())
            self.assertIn("cannot hand over to the running copy, running without single instance: "
                          "no answer within 5 s", b.text())
            self.assertTrue(wait_for(lambda: len(tray_icons()) >= 2), "no tray icon:\n" + b.text())
        finally:
            os.kill(a.proc.pid, signal.SIGCONT)
        self.assertTrue(a.alive())

    def test_the_display_going_away_is_logged(self):
        # A display of its own, so that ending it leaves this session's alone.
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        try:
            p = self.start(extra_env={"DISPLAY": display, "ORBILUNE_DEV_MULTI": "1"}, settings={"setupDone": True})
            self.assertTrue(wait_for(lambda: "node started:" in p.text() or not p.alive()), p.text())
            self.assertTrue(p.alive(), p.text())
        finally:
            xvfb.kill()
            xvfb.wait()
        self.assertEqual(p.proc.wait(30), 1, p.text())
        self.assertIn("lost the connection to the X display %s: ending" % display, p.text())

    def test_no_display_is_a_clear_error(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env["ORBILUNE_DATA_DIR"] = os.path.join(self.tmp, "nodisplay")
        r = subprocess.run([BIN], env=env, capture_output=True, timeout=90)
        self.assertNotEqual(r.returncode, 0)
        self.assertNotEqual(r.returncode, -signal.SIGABRT)
        out = r.stderr + r.stdout
        self.assertIn(b"cannot open display (DISPLAY is not set): Orbilune needs a graphical desktop session", out)
        self.assertNotIn(b"error while building", out)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "nodisplay")))


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
