"""A whole phone session in the real program under a private X session
(tests/gui/xsession.sh): pairing by XX accepted through the control directory,
H.264 from ffmpeg drawn in the mirror window, a click that reaches the phone,
and the end of the session. Once with the phone simulator, once with the
independent Python phone, which first comes as a device that nobody accepts.

    session_gui_test.py [-v] [Class.test]
"""
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import cbor2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y  # noqa: E402
import session  # noqa: E402
import harness  # noqa: E402  (tests/e2e, put on the path by session)

RED, BLUE, GREEN = (255, 0, 0), (0, 0, 255), (0, 255, 0)
SUCCESS = (0x1b, 0x7f, 0x45)  # the light native theme's success text and icon
PEER = os.path.join(session.SOURCE, "core", "orbilune-core", "tests", "peers", "session_phone.py")
PYTHON = os.environ.get("ORBILUNE_PYTHON", "/usr/bin/python3")
# Where the test clicks, as fractions of the drawn phone screen: clear of the
# chips at its top and bottom edges. The view-only click goes elsewhere so that
# it would show if it leaked through.
CLICK_AT = (0.3, 0.6)
VIEW_ONLY_AT = (0.7, 0.4)
# Holds the X clipboard with one text for as long as it runs.
CLIPBOARD = ("import sys, gi; gi.require_version('Gdk', '3.0'); gi.require_version('Gtk', '3.0'); "
             "from gi.repository import Gdk, Gtk; "
             "Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(sys.argv[1], -1); print('held', flush=True); Gtk.main()")


# Prints the clipboard's image as "{w}x{h} [r, g, b]" (its centre pixel).
CLIPBOARD_IMAGE = ("import gi, json; gi.require_version('Gdk', '3.0'); gi.require_version('Gtk', '3.0'); "
                   "from gi.repository import Gdk, Gtk; "
                   "p = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_image(); "
                   "w, h = (p.get_width(), p.get_height()) if p else (0, 0); "
                   "o = (h // 2) * p.get_rowstride() + (w // 2) * p.get_n_channels() if p else 0; "
                   "print('%dx%d %s' % (w, h, json.dumps(list(p.get_pixels()[o:o + 3]) if p else [])))")


# Put into the mirror page before the first stream: what the player had been handed when it
# drew its first frame, and that frame's presentation time; the stream's first two seconds
# are kept.
FIRST_DRAWN = ("(() => { const push = player.push.bind(player), draw = player.draw.bind(player); "
               "window.__msgs = []; "
               "player.push = (m) => { if (window.__msgs.length < 120) window.__msgs.push(m.slice()); push(m); }; "
               "player.draw = (f) => { if (!window.__first) window.__first = { pts: f.timestamp, handed: window.__msgs.length }; draw(f); }; "
               "return {}; })()")
# The kept messages into a fresh player of the same page (quiet, drawing nothing) at 60 a
# second, until its first frame: what a decoder's start costs once the media framework is
# set up, on this machine at this moment.
FRESH_START = ("(() => { const r = new Player({ log() {}, requestKey() {} }), draw = r.draw.bind(r); let n = 0; "
               "r.draw = (f) => { if (!window.__ref) window.__ref = { pts: f.timestamp, handed: n }; draw(f); }; "
               "const t0 = performance.now(); "
               "const next = () => { if (window.__ref) { r.dec && r.dec.close(); return; } "
               "while (n < window.__msgs.length && t0 + n * 1000 / 60 <= performance.now()) r.push(window.__msgs[n++]); "
               "setTimeout(next, 4); }; "
               "next(); return {}; })()")


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orbilune-session-")
        self.program = None
        self.phone = None

    def tearDown(self):
        failed = self._outcome is not None and not getattr(self._outcome, "success", True)
        if self.phone:
            self.phone.close()
            if failed:
                print(self.phone.describe())
            with open(os.path.join(self.root, "phone-stdout.log"), "w", encoding="utf-8") as f:
                f.write("\n".join(self.phone.raw) + "\n")
        if self.program:
            self.program.stop()
            if failed:
                print(self.program.log_text()[-8000:])
        keep = os.environ.get("ORBILUNE_KEEP_SHOTS")
        if keep:
            dest = os.path.join(keep, self.id().split(".")[-1])
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(self.root, dest, ignore=shutil.ignore_patterns("*.h264"))
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- steps shared by both phones ----

    def accept_pairing(self, sas):
        """The program shows the same code; the developer control accepts it."""
        st = self.program.wait_menu("request")
        self.assertEqual(st["sas"], sas)
        self.program.ctl.run("accept\n")

    def wait_live_and_subscribed(self, start=0):
        st = self.program.wait_menu("live")
        self.assertEqual(st["peer"]["model"], "Pixel 8")
        self.program.wait_log(r"\[ui\] video subscribed; WebCodecs ok", start)
        return session.wait_mirror_window()

    def screen_box(self, name, colour):
        """The drawn phone screen in the window's snapshot: where `colour` shows, once two
        snapshots in a row agree (the page may still be re-laying its window)."""
        last = [None]

        def settled():
            box = session.region(self.program.snap(name), colour)
            same = box is not None and box == last[0]
            last[0] = box
            return box if same else None
        found = session.wait_for(settled, timeout=session.LIMIT, step=0.2)
        self.assertTrue(found, "%s never showed %s steadily (last %s)" % (name, colour, last[0]))
        return found

    def assert_centre(self, box, colour):
        shot = os.path.join(self.program.shots, "centre-mirror.png")
        cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
        ok = session.wait_for(lambda: session.near(session.pixel(self.program.snap("centre"), cx, cy), colour),
                              timeout=session.LIMIT, step=0.2)
        self.assertTrue(ok, "centre %s, want %s" % (session.pixel(shot, cx, cy), colour))

    def click_screen(self, box, at=CLICK_AT):
        """Clicks `at` of the drawn screen; returns the expected normalised position and its tolerance."""
        _, g = session.wait_mirror_window()
        w, h = box[2] - box[0] + 1, box[3] - box[1] + 1
        px = box[0] + round(at[0] * w)
        py = box[1] + round(at[1] * h)
        session.click(g["x"] + px, g["y"] + py)
        want = (round((px - box[0]) / w * 65535), round((py - box[1]) / h * 65535))
        # Two pixels either way: the canvas edge may fall between pixels.
        return want, (2 * 65535 // w + 1, 2 * 65535 // h + 1)

    def assert_press_release(self, pointers, want, tol):
        self.assertEqual([p["act"] for p in pointers], [0, 2], pointers)
        for p in pointers:
            self.assertEqual(p["id"], 0)
            self.assertLessEqual(abs(p["x"] - want[0]), tol[0], (p, want))
            self.assertLessEqual(abs(p["y"] - want[1]), tol[1], (p, want))
        # The page's clock: one click, so press and release lie close together.
        self.assertLess((pointers[1]["t"] - pointers[0]["t"]) % (1 << 32), 5000, pointers)

    def pointers(self, start, decode):
        """Pointer events the phone reported from line `start` on, up to a release."""
        out = []
        while not out or out[-1]["act"] != 2:
            i, _, line = self.phone.wait_for_at("Input", timeout=session.LIMIT, start=start)
            start = i + 1
            events = decode(line)
            self.assertTrue(all(list(ev) == ["Pointer"] for ev in events), line)
            out += [ev["Pointer"] for ev in events]
        return out

    def input_events(self, start, n):
        """The first n input events the phone reported from line `start` on (fewer if no more come)."""
        out = []
        while len(out) < n:
            try:
                i, _, line = self.phone.wait_for_at("Input", timeout=20, start=start)
            except harness.ProcError:
                break
            start = i + 1
            out += cbor2.loads(bytes.fromhex(line["cbor"]))["events"]
        return out

    def click_toolbar(self, action, kind="g"):
        r = self.program.page_info(
            "document.querySelector('#tb [data-%s=\"%s\"]').getBoundingClientRect()" % (kind, action))
        wid, g = session.wait_mirror_window()
        session.click(g["x"] + r["x"] + r["width"] / 2, g["y"] + r["y"] + r["height"] / 2)
        self.assertTrue(session.wait_for(lambda: session._run("xdotool", "getwindowfocus").strip() == str(wid)),
                        "the click left the mirror window without the focus")

    @contextlib.contextmanager
    def clipboard(self, text):
        """Another X client holds `text` on the clipboard while the block runs."""
        holder = subprocess.Popen([PYTHON, "-c", CLIPBOARD, text], stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            yield
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()

    def wait_control(self):
        ok = session.wait_for(lambda: self.program.page_info()["control"], timeout=session.LIMIT, step=0.2)
        self.assertTrue(ok, "the page never allowed control")

    def wait_window_gone(self):
        self.assertTrue(session.wait_for(lambda: session.mirror_window() is None), "the mirror window stayed")
        self.program.wait_menu("idle")


class Simulator(SessionTest):
    def test_pair_stream_resize_click_stop(self):
        # The first stream of the X session's fresh cache folder: 5 s at 60 fps, one key frame.
        red = session.h264(self.root, "red", 320, 640, frames=300, fps=60, keyint=300)
        blue = session.h264(self.root, "blue", 320, 640)
        wide = session.h264(self.root, "0x00ff00", 640, 320)
        # A home without ~/Desktop whose desktop folder has a German name, as
        # xdg-user-dirs writes it there.
        home, config = os.path.join(self.root, "home"), os.path.join(self.root, "config")
        os.makedirs(home)
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\nXDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
        self.program = session.Program(self.root, env={"HOME": home, "XDG_CONFIG_HOME": config})
        self.phone = session.phone_simulator(self.root, self.program.link())

        self.assertEqual(self.phone.wait_for("Connected", timeout=session.LIMIT)["mode"], "xx")
        req = self.phone.wait_for("PairRequest", timeout=session.LIMIT)
        self.accept_pairing(req["sas"])
        self.phone.send("confirm")
        self.phone.wait_for("Live", timeout=session.LIMIT)
        _, portrait = self.wait_live_and_subscribed()

        # Red, then blue: the first frame is logged once with its size.
        self.program.page_info(FIRST_DRAWN)
        self.phone.send("video " + red)
        drawn = self.program.wait_log(r"\[ui\] first frame 320x640")
        first = session.wait_for(lambda: self.program.page_info("window.__first || {}") or None)
        self.assertNotIn("decoder backlog", self.program.log_text()[:drawn.start()])
        self.program.page_info(FRESH_START)
        ref = session.wait_for(lambda: self.program.page_info("window.__ref || {}") or None)
        # The framework's one-time set-up (seconds on a fresh cache folder) came before the
        # first stream: its key frame was drawn within a second of the stream more than a
        # later start takes, not behind a backlog of it.
        self.assertEqual((first["pts"], ref["pts"]), (0, 0), (first, ref))
        self.assertLessEqual(first["handed"], ref["handed"] + 60, (first, ref))
        box = self.screen_box("red", RED)
        self.assertAlmostEqual((box[3] - box[1] + 1) / (box[2] - box[0] + 1), 2.0, delta=0.1, msg=box)
        self.assert_centre(box, RED)

        # The toolbar's Screenshot: the red picture as a PNG in that folder, made for it.
        self.click_toolbar("shot", kind="a")
        desk = os.path.join(home, "Schreibtisch")
        shots = session.wait_for(lambda: [n for n in os.listdir(desk) if n.endswith(".png")] if os.path.isdir(desk) else None)
        self.assertTrue(shots, "no screenshot in %s\n%s" % (desk, self.program.log_text()[-3000:]))
        name = re.escape(self.program.state()["peer"]["name"])
        self.assertRegex(shots[0], r"^%s \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.png$" % name)
        self.assertEqual(os.stat(desk).st_mode & 0o777, 0o700)
        self.assertFalse(os.path.exists(os.path.join(home, "Desktop")))
        png = os.path.join(desk, shots[0])

        def whole():
            # Seen by the listing, the file may still be being written.
            try:
                with session.Image.open(png) as im:
                    im.load()
                    return True
            except (OSError, SyntaxError):
                return None
        self.assertTrue(session.wait_for(whole), "not a whole picture: %s" % png)
        with session.Image.open(png) as im:
            self.assertEqual((im.format, im.size), ("PNG", (320, 640)))
            self.assertTrue(session.near(im.convert("RGB").getpixel((160, 320)), RED), im.convert("RGB").getpixel((160, 320)))
        self.assertNotIn("[ui] screenshot", self.program.log_text())
        # The same picture on the clipboard, offered by the program.
        held = subprocess.run([PYTHON, "-c", CLIPBOARD_IMAGE], capture_output=True, text=True, timeout=60)
        size, rgb = held.stdout.split(" ", 1)
        self.assertEqual(size, "320x640", held.stderr)
        self.assertTrue(session.near(tuple(json.loads(rgb)), RED), rgb)

        # Someone has planted links at the names of the next half minute: none is
        # followed, and the picture takes the next free name.
        victim = os.path.join(self.root, "victim")
        with open(victim, "w", encoding="utf-8") as f:
            f.write("precious")
        peer_name = self.program.state()["peer"]["name"]
        now = time.time()
        planted = {"%s %s.png" % (peer_name, time.strftime("%Y-%m-%d at %H.%M.%S", time.localtime(now + s)))
                   for s in range(-1, 31)} - set(shots)
        for n in planted:
            os.symlink(victim, os.path.join(desk, n))
        self.click_toolbar("shot", kind="a")
        again = session.wait_for(lambda: [n for n in os.listdir(desk) if n.endswith(".png") and n not in shots
                                          and not os.path.islink(os.path.join(desk, n))])
        self.assertTrue(again, "no second screenshot in %s" % desk)
        self.assertRegex(again[0], r"^%s \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d 2\.png$" % name)
        with open(victim, encoding="utf-8") as f:
            self.assertEqual(f.read(), "precious")
        self.assertTrue(all(os.path.islink(os.path.join(desk, n)) for n in planted))

        self.phone.wait_for("StreamDone", timeout=session.LIMIT)
        mark = self.phone.count()
        self.phone.send("video " + blue)
        self.assert_centre(box, BLUE)
        self.phone.wait_for("StreamDone", start=mark, timeout=session.LIMIT)

        # Another size: the page re-lays the frame and resizes its window.
        self.phone.send("video " + wide)
        landscape = self.screen_box("wide", GREEN)
        self.assertAlmostEqual((landscape[2] - landscape[0] + 1) / (landscape[3] - landscape[1] + 1), 2.0,
                               delta=0.1, msg=landscape)
        self.assert_centre(landscape, GREEN)
        info = self.program.page_info()
        self.assertEqual((info["canvas"], info["video"]), ({"w": 640, "h": 320}, {"w": 640, "h": 320}))
        _, g = session.wait_mirror_window()
        self.assertGreater(portrait["h"], portrait["w"], portrait)
        self.assertGreater(g["w"], g["h"], g)
        self.assertEqual(self.program.log_text().count("[ui] first frame "), 1)

        # View only until the phone says control works: that click sends nothing,
        # the next one reaches the phone (and would come second, if the first leaked).
        mark = self.phone.count()
        # The page must have had the view-only click before control comes on: on a
        # loaded machine the web process can take it after the switch.
        self.program.page_info("(window.__ups = 0, addEventListener('pointerup', () => { window.__ups++; }, true), {})")
        self.click_screen(landscape, VIEW_ONLY_AT)
        self.assertTrue(session.wait_for(lambda: self.program.page_info("{ups: window.__ups}")["ups"] >= 1, step=0.1))
        self.program.ctl.run("enable_control\n")
        self.phone.wait_for("Control", start=mark, timeout=session.LIMIT,
                            msg=lambda m: m.startswith("Settings") and "control: true" in m)
        state = cbor2.dumps({"ControlState": {"backend": "a11y", "enabled": True}}, canonical=True)
        self.phone.send("control " + state.hex())
        self.assertTrue(session.wait_for(lambda: self.program.state()["control"]["enabled"], step=0.1))
        self.wait_control()
        want, tol = self.click_screen(landscape)
        # The simulator's own text is our code's; the CBOR it received is read independently.
        pointers = self.pointers(mark, lambda line: cbor2.loads(bytes.fromhex(line["cbor"]))["events"])
        self.assert_press_release(pointers, want, tol)

        # A press on the toolbar leaves the keyboard with the page: what the user
        # types and pastes next reaches the phone as text, and Space does not
        # press the button again.
        mark = self.phone.count()
        self.click_toolbar("LOCK")
        # WebKit queues mouse and key events apart: a key typed while the web
        # process still owes the release can reach the page before the click.
        self.assertEqual(self.input_events(mark, 1), [{"Global": {"action": "LOCK"}}])
        subprocess.run(["xdotool", "type", "--delay", "60", " c "], check=True, timeout=20)
        with self.clipboard("pasted"):
            subprocess.run(["xdotool", "key", "ctrl+v"], check=True, timeout=20)
            events = self.input_events(mark, 5)
        self.assertEqual(events, [{"Global": {"action": "LOCK"}}] + [
            {"Text": {"op": "insert", "value": v}} for v in (" ", "c", " ", "pasted")])

        # The phone ends the session: the window goes.
        self.phone.send("stop")
        self.phone.wait_for("Ended", timeout=session.LIMIT)
        self.wait_window_gone()

        # The trusted phone comes back without a code: a new window, a new page
        # that subscribes afresh and draws from its own first frame. This time the
        # phone sends as many encoders do: SPS and PPS in a key-flagged message of
        # their own, the key frames without them.
        mark, log = self.phone.count(), self.program.mark()
        self.phone.send("connect 127.0.0.1:%d" % self.program.started["port"])
        self.assertEqual(self.phone.wait_for("Connected", start=mark, timeout=session.LIMIT)["mode"], "ik")
        self.phone.wait_for("Live", start=mark, timeout=session.LIMIT)
        self.wait_live_and_subscribed(log)

        # A phone that reports a screen of 1 x 100000 pixels: the window keeps to the
        # monitor and the drawn phone stays on it.
        info = cbor2.dumps({"DeviceInfo": {"w": 1, "h": 100000, "density": 2.75, "rotation": 0,
                                           "corner_radius_px": None, "model": "X", "manufacturer": "M"}})
        self.phone.send("control " + info.hex())
        page = ("{win: [innerWidth, innerHeight], frame: document.getElementById('frame').getBoundingClientRect(), "
                "screen: qbDev.info().css, tall: (QB.state.device || {}).h}")
        # Until the page knows a device, "tall" is undefined and left out.
        self.assertTrue(session.wait_for(lambda: self.program.page_info(page).get("tall") == 100000, step=0.1))

        def settled():
            p, (_, g) = self.program.page_info(page), session.wait_mirror_window()
            return (p, g) if [g["w"], g["h"]] == p["win"] else None
        found = session.wait_for(settled, timeout=session.LIMIT, step=0.2)
        self.assertTrue(found, "the window never took the page's size")
        p, g = found
        root = re.search(r"Width: (\d+)\s+Height: (\d+)", session._run("xwininfo", "-root"))
        root = {"w": int(root.group(1)), "h": int(root.group(2))}
        self.assertLessEqual(g["w"], root["w"], g)
        self.assertLessEqual(g["h"], root["h"], g)
        self.assertGreaterEqual(min(g["x"], g["y"]), 0, g)
        self.assertLessEqual(g["x"] + p["frame"]["right"], root["w"], (g, p))
        self.assertLessEqual(g["y"] + p["frame"]["bottom"], root["h"], (g, p))
        self.assertAlmostEqual(p["screen"]["h"] / p["screen"]["w"], 4, delta=0.05, msg=p)

        self.phone.send("codec-config on")
        self.phone.send("video " + red)
        # Two key-flagged units at the same time: the parameter sets, then the IDR.
        i, _, first = self.phone.wait_for_at("SentVideo", start=mark)
        second = self.phone.wait_for("SentVideo", start=i + 1)
        self.assertEqual([(u["pts_us"], u["key"]) for u in (first, second)], [(0, True), (0, True)])
        self.program.wait_log(r"\[ui\] first frame 320x640", log)
        self.assert_centre(self.screen_box("again", RED), RED)
        self.assertNotIn("[ui] decoder error", self.program.log_text()[log:])


# What a device that nobody accepted may grow the program and its web
# processes by while it sends 60 MB of screen reports, each as large as an
# unaccepted device may send: they are read and dropped, none reaches a page. Seen: 36 to 90 MiB of allocator and page noise
# on a loaded machine; over 300 MiB when the reports reached the pages.
STRANGER_GROWTH_KIB = 160 * 1024


class PythonPhone(SessionTest):
    def stranger_changes_nothing(self, port, red):
        """A device that finished XX sends settings, an error and huge screen
        reports before anybody accepted it; it is declined."""
        settings_path = os.path.join(self.program.data, "settings.json")
        with open(settings_path, encoding="utf-8") as f:
            saved = json.load(f)
        stranger = harness.Proc("stranger", [PYTHON, PEER, "--connect", "127.0.0.1:%d" % port,
                                             "--static", os.urandom(32).hex(), "--mirror", red], workdir=self.root)
        try:
            stranger.wait_for(None, timeout=session.LIMIT, sas=lambda v: v is not None)
            self.program.wait_menu("request")
            before = tree_rss_kib(self.program.proc.pid)
            stranger.send('control {"Settings": {"quality": "720p", "fps": 30, "audio": true, "dim": true, '
                          '"show_touches": false, "control": false}}')
            stranger.send('control {"Error": {"code": "E-VERSION", "detail": "Update now at evil.example"}}')
            stranger.send('control "ConsentPending"')
            stranger.send("devices 2000 15000")
            # Answered after everything before it was read.
            stranger.send("ping 4242")
            stranger.wait_for("Pong", timeout=session.LIMIT, body={"t": 4242})
            st = self.program.state()
            self.assertEqual(st["menu"], "request", st["error"])
            grown = tree_rss_kib(self.program.proc.pid) - before
            self.program.ctl.run("decline\n")
            # Events reach the program in order: whatever the stranger's messages
            # did has been applied by the time its session's end is.
            st = self.program.wait_menu("idle")
        finally:
            stranger.close()
        self.assertIsNone(st["error"])
        self.assertIsNone(st["device"])
        self.assertIsNone(st["notice"])
        self.assertFalse(st["consentPending"])
        with open(settings_path, encoding="utf-8") as f:
            now = json.load(f)
        # The program may have written its whole record meanwhile, with nothing changed.
        self.assertEqual({k: now.get(k) for k in saved}, saved)
        self.assertIs(now.get("audio", False), False)
        self.assertNotIn("phone turned audio", self.program.log_text())
        print("the stranger grew the program and its web processes by %d KiB" % grown)
        self.assertLess(grown, STRANGER_GROWTH_KIB, "grew by %d KiB" % grown)

    def test_pair_video_click_stop(self):
        red = session.h264(self.root, "red", 320, 640)
        # A short quarantine: freed buffers of the stranger's messages are not
        # held back by the address sanitizer, so resident memory shows what is kept.
        self.program = session.Program(self.root, env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16"})
        port = self.program.wait_started()["port"]
        self.stranger_changes_nothing(port, red)
        self.phone = harness.Proc("python-phone", [PYTHON, PEER, "--connect", "127.0.0.1:%d" % port,
                                                   "--static", os.urandom(32).hex(), "--mirror", red],
                                  workdir=self.root)

        sas = self.phone.wait_for(None, timeout=session.LIMIT, sas=lambda v: v is not None)["sas"]
        self.accept_pairing(sas)
        self.phone.wait_for("Live", timeout=session.LIMIT)
        self.wait_live_and_subscribed()
        # What the phone sent right after going live: its screen and its control state.
        st = session.wait_for(lambda: (lambda s: s if s["device"] and s["control"]["known"] else None)(
            self.program.state()), step=0.1)
        self.assertTrue(st, self.program.state())
        self.assertEqual((st["device"]["w"], st["device"]["h"]), (1080, 2160), st["device"])
        self.assertTrue(st["control"]["enabled"], st["control"])
        # The program's settings reach the phone with control on (the default).
        settings = self.phone.wait_for("Settings", timeout=session.LIMIT)
        self.assertIs(settings["body"]["control"], True, settings)

        self.phone.send("video")
        self.program.wait_log(r"\[ui\] first frame 320x640")
        box = self.screen_box("red", RED)
        self.assert_centre(box, RED)

        self.wait_control()
        mark = self.phone.count()
        want, tol = self.click_screen(box)
        self.assert_press_release(self.pointers(mark, lambda line: line["events"]), want, tol)

        # The accepted phone's own audio setting still acts.
        self.phone.send('control {"Settings": {"quality": "Auto", "fps": 60, "audio": true, "dim": false, '
                        '"show_touches": true, "control": true}}')
        self.program.wait_log(r"phone turned audio on")
        with open(os.path.join(self.program.data, "settings.json"), encoding="utf-8") as f:
            self.assertIs(json.load(f)["audio"], True)

        # The user stops it through the developer control: the phone is told why.
        self.program.ctl.run("stop\n")
        self.assertEqual(self.phone.wait_for("Stop", timeout=session.LIMIT)["body"], {"reason": "user"})
        self.wait_window_gone()


class FirstRun(SessionTest):
    """A first start with no DNS-SD responder, read as a screen reader reads the
    pages: nothing claims the computer can be found, and the simulator's control
    report finishes the setup's control step."""

    def setup_text(self, pred, what):
        text = a11y.wait_text(self.program.proc.pid, "Set up Orbilune", pred)
        self.assertTrue(text and pred(text), "setup never showed %s:\n%s\n--- the program's log:\n%s"
                        % (what, text, self.program.log_text()[-4000:]))
        return text

    def success_pixels(self, name):
        """Pixels of the setup window's snapshot in the light theme's success colour."""
        self.program.ctl.run("snap %s %s\n" % (self.program.shots, name))
        path = os.path.join(self.program.shots, "%s-setup.png" % name)
        self.assertTrue(os.path.exists(path), path)
        import numpy as np
        from PIL import Image
        with Image.open(path) as im:
            a = np.asarray(im.convert("RGB"), dtype=np.int16)
        return int((np.abs(a - np.array(SUCCESS, dtype=np.int16)) <= 40).all(axis=2).sum())

    def test_no_discovery_then_pairing_and_control_through_setup(self):
        env = dict(a11y.PROGRAM_ENV, ORBILUNE_SHOW="setup:2", ORBILUNE_THEME="Light",
                   # No system bus, so surely no responder, whatever runs on this machine.
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/orbilune-no-bus")
        a11y.start_bus()
        self.program = session.Program(self.root, env=env, settings={})
        self.program.wait_started()
        self.program.wait_log(r"mDNS unavailable: ")
        st = self.program.state()
        self.assertEqual((st["discoverable"], st["mdnsAvailable"]), (True, False))

        text = self.setup_text(lambda t: "port %d" % self.program.started["port"] in t, "the address")
        self.assertIn("Phones can't find this computer on this Wi-Fi by themselves.", text)
        self.assertNotIn("Looking for your phone", text)
        self.program.ctl.run("popover\n")
        pop = a11y.wait_text(self.program.proc.pid, "Orbilune", lambda t: "Recent phones" in t)
        self.assertIn("Can't be found on this Wi-Fi", pop or "")
        self.assertNotIn("Discoverable on this Wi-Fi", pop or "")
        self.program.ctl.run("snap %s nodisc\n" % self.program.shots)

        # Pairing moves the wizard on by itself; live brings the control step.
        self.phone = session.phone_simulator(self.root, self.program.link())
        req = self.phone.wait_for("PairRequest", timeout=session.LIMIT)
        self.setup_text(lambda t: req["sas"] in t, "the code")
        self.accept_pairing(req["sas"])
        self.phone.send("confirm")
        self.phone.wait_for("Live", timeout=session.LIMIT)
        self.setup_text(lambda t: "Allow control on your phone" in t, "the control step")
        # WebKit gives screen readers no text of the step's status bar (a flex row of
        # spans), so its colour tells: the success bar is the step's only green.
        self.assertEqual(self.success_pixels("waiting"), 0)

        self.phone.send("remote-control on")
        self.phone.wait_for("SentControlState", enabled=True, timeout=session.LIMIT)
        self.assertTrue(session.wait_for(lambda: self.program.state()["control"]["enabled"], step=0.1))
        found = session.wait_for(lambda: self.success_pixels("control") > 100, step=0.2)
        self.assertTrue(found, "setup step 4 never showed its success bar")
        self.setup_text(lambda t: "Allow control on your phone" in t, "the control step still")


    def test_a_phone_that_dials_at_once_reaches_the_code_step(self):
        # A first start: the setup window opens by itself while a phone that
        # already looks for computers dials the moment the node listens, so its
        # request is there before the page has read any state.
        a11y.start_bus()
        self.program = session.Program(self.root, env=dict(a11y.PROGRAM_ENV, ORBILUNE_THEME="Light"), settings={})
        m = self.program.wait_log(r"node started: id=(\S+) port=(\d+)")
        link = "orbilune://pair?h=127.0.0.1&p=%s&k=%s" % (m.group(2), m.group(1))
        self.phone = session.phone_simulator(self.root, link)
        req = self.phone.wait_for("PairRequest", timeout=session.LIMIT)
        text = self.setup_text(lambda t: req["sas"] in t, "the code of the early request")
        self.assertIn("Does this code match your phone?", text)
        self.assertIn("Pixel is asking to connect.", text)

        # Guard: declined, back on step 2, a phone that dials later moves the page too.
        self.program.ctl.run("decline\n")
        self.program.wait_menu("idle")
        self.setup_text(lambda t: "A code appears on both screens." in t, "the waiting step")
        back = a11y.wait_centre(self.program.proc.pid, "Set up Orbilune", "Back")
        self.assertTrue(back, "no Back button")
        session.click(*back)
        self.setup_text(lambda t: "Get Orbilune on your phone" in t, "step 2")
        later = session.phone_simulator(self.root, self.program.link(), args=("--name", "Galaxy"), name="phone2")
        try:
            req = later.wait_for("PairRequest", timeout=session.LIMIT)
            text = self.setup_text(lambda t: req["sas"] in t, "the code of the later request")
            self.assertIn("Galaxy is asking to connect.", text)
        finally:
            later.close()


# The phone's debugging bridge as the fake adb answers it: one USB phone whose
# panel the display command switches; the probe reports the state's "mode".
FAKE_ADB = os.path.join(session.SOURCE, "desktop", "src", "screen", "tests", "fake_adb.py")
QUERY = "getprop ro.serialno; getprop ro.product.model; ip -o addr show 2>/dev/null"
PROBE = ("dumpsys power | grep -m1 mWakefulness=; "
         "(dumpsys SurfaceFlinger --displays 2>/dev/null | grep -m1 -i powermode=) || "
         "dumpsys SurfaceFlinger | grep -m1 -i powermode=")
PANEL_OFF = ["-s", "HW1", "shell", "cmd display power-off 0 2>&1"]
PANEL_ON = ["-s", "HW1", "shell", "cmd display power-reset 0 2>&1"]


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants (the web processes)."""
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    parents[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    tree, grew = {pid}, True
    while grew:
        more = {p for p, pp in parents.items() if pp in tree} - tree
        grew = bool(more)
        tree |= more
    total = 0
    for p in tree:
        try:
            with open("/proc/%d/status" % p) as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def fake_adb(folder, panel_on_reply):
    os.makedirs(folder)
    rules = [
        {"args": ["start-server"], "replies": [{"out": ""}]},
        {"args": ["devices"], "replies": [{"out": "List of devices attached\nHW1\tdevice\n\n"}]},
        {"args": ["-s", "HW1", "shell", QUERY], "replies": [{"out": "HW1\nPixel 8\n"}]},
        {"args": ["-s", "HW1", "shell", PROBE],
         "replies": [{"out": "  mWakefulness=Awake\nDisplay 0: powerMode=${mode}, activeMode=1\n"}]},
        {"args": PANEL_OFF, "replies": [{"out": "", "set": {"mode": "OFF"}}]},
        {"args": PANEL_ON, "replies": [dict(panel_on_reply, set={"mode": "ON"})]},
    ]
    with open(os.path.join(folder, "scenario.json"), "w", encoding="utf-8") as f:
        json.dump({"state": {"mode": "ON"}, "rules": rules}, f)
    os.symlink(FAKE_ADB, os.path.join(folder, "adb"))
    return os.path.join(folder, "adb")


def adb_calls(folder):
    try:
        with open(os.path.join(folder, "calls.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Signals(SessionTest):
    def live_with_panel_off(self, adb_dir, panel_on_reply):
        adb = fake_adb(adb_dir, panel_on_reply)
        # The override lives in memory until a save writes it.
        self.program = session.Program(self.root, env={"ORBILUNE_ADB": adb, "ORBILUNE_SCREEN_METHOD": "cmd",
                                                       "ORBILUNE_THEME": "Sepia"})
        self.phone = session.phone_simulator(self.root, self.program.link())
        req = self.phone.wait_for("PairRequest", timeout=session.LIMIT)
        self.accept_pairing(req["sas"])
        self.phone.send("confirm")
        self.phone.wait_for("Live", timeout=session.LIMIT)
        self.program.wait_menu("live")
        self.assertTrue(session.wait_for(lambda: self.program.state()["screen"]["available"], step=0.1),
                        self.program.state())
        self.program.ctl.run("screen off\n")
        self.assertTrue(session.wait_for(lambda: (lambda s: s["off"] and not s["busy"])(
            self.program.state()["screen"]), step=0.1), self.program.state())
        self.assertNotIn(PANEL_ON, adb_calls(adb_dir))

    def saved_appearance(self):
        with open(os.path.join(self.program.data, "settings.json"), encoding="utf-8") as f:
            return json.load(f).get("appearance")

    def test_sigterm_turns_the_panel_back_on_saves_and_ends_with_zero(self):
        adb_dir = os.path.join(self.root, "adb")
        self.live_with_panel_off(adb_dir, {"out": ""})
        # Pairing saved the settings already; only the quit's save brings the file back.
        os.remove(os.path.join(self.program.data, "settings.json"))
        self.program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.proc.wait(session.LIMIT), 0, self.program.log_text()[-4000:])
        calls = adb_calls(adb_dir)
        self.assertIn(PANEL_ON, calls)
        self.assertGreater(calls.index(PANEL_ON), calls.index(PANEL_OFF))
        self.assertEqual(self.saved_appearance(), "Sepia")
        self.assertEqual(self.phone.wait_for("Ended", timeout=session.LIMIT)["reason"], "quit")
        self.assertIn("SIGTERM: quitting", self.program.log_text())

    def test_a_second_signal_ends_at_once(self):
        # The phone hangs on the panel-on call: the quit would wait out its bounds.
        adb_dir = os.path.join(self.root, "adb")
        self.live_with_panel_off(adb_dir, {"out": "", "sleep": 60})
        self.program.proc.send_signal(signal.SIGHUP)
        self.assertTrue(session.wait_for(lambda: PANEL_ON in adb_calls(adb_dir)), self.program.log_text()[-4000:])
        self.program.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.program.proc.wait(session.LIMIT), 128 + signal.SIGINT)
        self.assertIn("SIGHUP: quitting", self.program.log_text())

class Notifications(SessionTest):
    """The pairing request's notification on a private session bus: first one
    whose notification service the bus starts but that never answers, then a
    stand-in service that records what it is asked."""

    def setUp(self):
        super().setUp()
        services = os.path.join(self.root, "services")
        os.makedirs(services)
        self.hung_pid = os.path.join(self.root, "hung.pid")
        with open(os.path.join(services, "org.freedesktop.Notifications.service"), "w") as f:
            # Started, never taking the name: every call to it waits for the bus's own limit.
            f.write("[D-BUS Service]\nName=org.freedesktop.Notifications\n"
                    "Exec=/bin/sh -c 'echo $$ > %s; exec sleep 300'\n" % self.hung_pid)
        conf = os.path.join(self.root, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
                    "<servicedir>%s</servicedir></busconfig>\n" % services)
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.service = None
        self.calls_path = os.path.join(self.root, "calls.jsonl")

    def tearDown(self):
        super().tearDown()
        self.stop_service()
        self.kill_hung()
        self.bus.terminate()
        self.bus.wait()
        self.bus.stdout.close()

    def kill_hung(self):
        try:
            with open(self.hung_pid) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def start_service(self, *caps):
        self.stop_service()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        here = os.path.dirname(os.path.abspath(__file__))
        self.service = subprocess.Popen([PYTHON, os.path.join(here, "notifications.py"), self.calls_path] + list(caps),
                                        env=env, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.service.stdout.readline(), "ready\n")

    def stop_service(self):
        if self.service:
            self.service.terminate()
            self.service.wait()
            self.service.stdout.close()
            self.service = None

    def calls(self):
        try:
            with open(self.calls_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def pair(self, name, answer, shown=lambda: None, notified=None):
        """A new phone asks; the request is shown (then `shown` runs) and answered
        ("accept" or "decline"). With `notified`, the window manager is held
        until that holds: the popover, which withdraws the notification once it
        has the focus, can then take the focus only after the notification went
        up, however slowly the service answers."""
        if self.phone:
            self.phone.close()
        self.phones = getattr(self, "phones", 0) + 1
        with self.window_manager_held() if notified else contextlib.nullcontext():
            self.phone = session.phone_simulator(self.root, self.program.link(), args=("--name", name),
                                                 name="phone%d" % self.phones)
            req = self.phone.wait_for("PairRequest", timeout=session.LIMIT)
            st = self.program.wait_menu("request")
            self.assertEqual((st["sas"], st["peer"]["name"]), (req["sas"], name))
            if notified:
                self.assertTrue(session.wait_for(notified), self.calls())
        self.assertTrue(session.wait_for(self.popover_shown), "no popover for the request")
        shown()
        self.program.ctl.run(answer + "\n")
        if answer == "accept":
            self.phone.send("confirm")
            self.program.wait_menu("live")
            self.program.ctl.run("stop\n")
        self.program.wait_menu("idle")

    @contextlib.contextmanager
    def window_manager_held(self):
        """No window of the program maps, and so none takes the focus, until the
        window manager runs again."""
        wm = session.window_manager_pid()
        os.kill(wm, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(wm, signal.SIGCONT)

    @staticmethod
    def popover_shown():
        for w in session._run("xdotool", "search", "--onlyvisible", "--name", "^Orbilune$").split():
            g = session.geometry(w)
            if g and g["mapped"] and g["w"] == session.POPOVER_WIDTH:
                return True
        return False

    def test_request_is_not_held_up_and_its_notification_withdrawn(self):
        self.program = session.Program(self.root, env={"DBUS_SESSION_BUS_ADDRESS": self.address,
                                                       "ORBILUNE_LOG": "info,orbilune::app=debug"})
        # The service never answers: the request and its popover come before the
        # notification gives up, and the session goes live all the same.
        def still_waiting():
            self.assertTrue(session.wait_for(lambda: os.path.exists(self.hung_pid)), "the bus started no service")
            self.assertNotIn("notification failed", self.program.log_text())
        self.pair("Pixel", "accept", still_waiting)
        self.kill_hung()
        self.program.wait_log(r"notification failed: ")

        # A service that reads markup gets the name escaped; the notification
        # goes once the popover shows the request with the focus (it would lie
        # over the popover's buttons), before the request is answered.
        self.start_service("body", "body-markup")

        def withdrawn_while_pending():
            self.assertTrue(session.wait_for(lambda: len(self.calls()) == 2), self.calls())
            self.assertEqual(self.program.state()["menu"], "request")
        self.pair("Ada's Pixel", "accept", withdrawn_while_pending, notified=lambda: len(self.calls()) == 1)
        self.assertTrue(session.wait_for(lambda: len(self.calls()) == 2), self.calls())
        shown, closed = self.calls()
        self.assertEqual((shown["call"], shown["summary"]), ("Notify", "Connection request"))
        self.assertTrue(shown["body"].startswith("Ada&apos;s Pixel wants to mirror to this "), shown)
        self.assertEqual(closed, {"call": "CloseNotification", "id": shown["id"]})

        # One without markup gets the name as it is; declining withdraws it too.
        self.start_service("body")
        self.pair("Bo's Pixel", "decline", notified=lambda: len(self.calls()) == 3)
        self.assertTrue(session.wait_for(lambda: len(self.calls()) == 4), self.calls())
        shown, closed = self.calls()[2:]
        self.assertTrue(shown["body"].startswith("Bo's Pixel wants to mirror to this "), shown)
        self.assertEqual(closed, {"call": "CloseNotification", "id": shown["id"]})

    def stranger(self, name, red, may_be_refused=False, source="127.0.0.1"):
        """A device with a key of its own asks under `name` from `source`;
        returns it once its code is shown, or (when `may_be_refused`) once the
        program turned it away with the busy error, with whether its request
        was shown."""
        self.strangers = getattr(self, "strangers", 0) + 1
        port = self.program.started["port"]
        p = harness.Proc("stranger%d" % self.strangers, [PYTHON, PEER, "--connect", "127.0.0.1:%d" % port,
                                                        "--static", os.urandom(32).hex(), "--name", name,
                                                        "--mirror", red, "--source", source], workdir=self.root)
        p.wait_for(None, timeout=session.LIMIT, sas=lambda v: v is not None)
        if not may_be_refused:
            self.program.wait_menu("request")
            return p
        outcome = session.wait_for(lambda: "shown" if self.program.state()["menu"] == "request" else
                                   "refused" if p.find("Error") or p.find("Eof") else
                                   "failed" if p.find(None, exception=lambda v: v is not None) else None,
                                   session.LIMIT, 0.1)
        self.assertIn(outcome, ("shown", "refused"), "the request was neither shown nor refused: %s\nmenu %s" %
                      (p.describe(), self.program.state()["menu"]))
        if outcome == "refused":
            # It sent its Confirm right after its Hello; it still hears why it was turned away.
            self.assertEqual(p.wait_for("Error")["body"],
                             {"code": "E-BUSY", "detail": "the other device is in another session"})
            self.assertNotEqual(self.program.state()["menu"], "request")
        return p, outcome == "shown"

    def notified(self, word):
        """The notifications shown so far whose body names `word`."""
        return [c for c in self.calls() if c["call"] == "Notify" and word in c["body"]]

    def popover_text(self, pred, what):
        """The popover's text, its white space runs made single spaces, once pred holds."""
        flat = lambda t: " ".join(t.split())  # noqa: E731
        text = a11y.wait_text(self.program.proc.pid, "Orbilune", lambda t: pred(flat(t)))
        self.assertTrue(text and pred(flat(text)), "the popover never showed %s:\n%s" % (what, text))
        return flat(text)

    def test_new_device_under_a_trusted_name_and_a_flood_of_requests(self):
        red = session.h264(self.root, "red", 320, 640)
        a11y.start_bus()
        self.program = session.Program(self.root, env=dict(a11y.PROGRAM_ENV, DBUS_SESSION_BUS_ADDRESS=self.address,
                                                            AT_SPI_BUS_ADDRESS=a11y.bus_address(),
                                                            ORBILUNE_LOG="info,orbilune::app=debug",
                                                            ORBILUNE_THEME="Light"))
        self.program.wait_started()
        self.start_service("body")
        began = time.monotonic()
        self.pair("Pixel", "accept")
        self.assertEqual([p["name"] for p in self.program.state()["recents"]], ["Pixel"])

        # Another device calls itself "Pixel": the popover, the state and the
        # notification say it is new, and it is not trusted by default.
        before = len(self.notified("Pixel"))
        p = self.stranger("Pixel", red)
        try:
            st = self.program.state()
            self.assertEqual((st["peer"]["name"], st["sameNameAsTrusted"]), ("Pixel", True), st)
            text = self.popover_text(lambda t: "A new device named Pixel wants to mirror" in t, "the new device")
            self.assertIn("It isn't the phone you trusted by that name.", text)
            self.assertIs(session.wait_for(lambda: a11y.checked(self.program.proc.pid, "Trust this phone")
                                           is not None), True)
            self.assertIs(a11y.checked(self.program.proc.pid, "Trust this phone"), False)
            self.program.ctl.run("snap %s lookalike\n" % self.program.shots)
            # The program withdraws it, unsent, when the popover takes the focus first.
            session.wait_for(lambda: len(self.notified("Pixel")) > before, timeout=5)
            for c in self.notified("Pixel")[before:]:
                self.assertEqual(c["body"], "A new device named Pixel wants to mirror to this computer. It isn't "
                                 "the phone you trusted by that name. Check the code matches.")
        finally:
            p.close()
        self.program.wait_menu("idle")

        # Requests one after another, each under a name with a right-to-left
        # override, from eight addresses and then again from the first: each
        # address gets its allowance of requests (the rest are turned away
        # busy), the user sees one notification in a few seconds, never the
        # override; the log shows it escaped; the popover keeps its words in order.
        rlo = "\u202eenohP s'adA"
        sources = ["127.0.0.%d" % n for n in range(2, 10)] + ["127.0.0.1"] * 3
        start = time.monotonic()
        shown_from = {}
        for source in sources:
            p, took = self.stranger(rlo, red, may_be_refused=True, source=source)
            try:
                if took and not shown_from:
                    self.popover_text(lambda t: "wants to mirror to this computer" in t and "adA" in t, "the request")
                    self.program.ctl.run("snap %s override\n" % self.program.shots)
                shown_from[source] = shown_from.get(source, 0) + took
            finally:
                p.close()
            self.program.wait_menu("idle")
        elapsed = time.monotonic() - start
        requests = sum(shown_from.values())
        # Two earlier requests in this test came from 127.0.0.1.
        bound = 4 + int((time.monotonic() - began) / 15)
        shown = self.notified("s'adA")
        # What the program asked the desktop for; it withdraws one unsent when the popover takes the focus first.
        asked = requests - self.program.log_text().count("pair request notification held back")
        print("%d requests in %.1f s: %d shown (%s), %d notifications asked for, %d shown" %
              (len(sources), elapsed, requests, shown_from, asked, len(shown)))
        self.assertEqual([shown_from[s] for s in sources[:8]], [1] * 8)
        self.assertLessEqual(2 + shown_from["127.0.0.1"], bound)
        self.assertLessEqual(asked, 1 + int(elapsed / 5))
        self.assertLessEqual(len(shown), asked, shown)
        for c in shown:
            self.assertEqual(c["body"], "enohP s'adA wants to mirror to this computer. Check the code matches.")
        log = self.program.log_text()
        self.assertEqual(log.count("pair request from \\u{202e}enohP s'adA (Pixel 8)"), requests)
        if requests < len(sources):
            self.assertIn("pairing request refused: too many from 127.0.0.1", log)
        self.assertNotIn("\u202e", log)
        self.assertTrue(os.path.exists(os.path.join(self.program.shots, "override-popover.png")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
