"""The tray, the popover and the windows as a user meets them, on a private
X display (tests/gui/xsession.sh): clicks and keys through xdotool, geometry
through xwininfo, window state through xprop, pixels through a screenshot.

    windows_gui.py PROGRAM CASE OUTDIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageGrab

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 5, "tests", "gui"))
from session import Ctl, geometry as info  # noqa: E402

PROGRAM, CASE, OUTDIR = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(OUTDIR, exist_ok=True)
# The appearance switch travels from gsettings to the program through dconf
# on the session's private bus.
os.environ["GSETTINGS_BACKEND"] = "dconf"
# The bus starts dconf's service itself: it must write into this session's
# private folders, never the machine's own profile.
subprocess.run(["dbus-update-activation-environment", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                "XDG_RUNTIME_DIR"], check=True)


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


# The limit only ends a broken run: a loaded machine starts WebKit and GTK slowly.
def wait_for(what, fn, timeout=90.0):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.05)


def windows_named(name):
    out = run("xdotool", "search", "--name", "^" + re.escape(name) + "$", check=False)
    return [int(w) for w in out.split()]


def one_window(name, pred=lambda g: True):
    found = [(w, info(w)) for w in windows_named(name)]
    found = [(w, g) for w, g in found if g and pred(g)]
    return found[0] if found else None


def net_state(wid):
    return run("xprop", "-id", str(wid), "_NET_WM_STATE", check=False)


def sticky(wid):
    # On every desktop: the state atom, or the desktop number 0xFFFFFFFF.
    return "_NET_WM_STATE_STICKY" in net_state(wid) or "4294967295" in run(
        "xprop", "-id", str(wid), "_NET_WM_DESKTOP", check=False)


def shot(name):
    im = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    path = os.path.join(OUTDIR, name + ".png")
    im.save(path)
    return im


def click(x, y, button=1):
    run("xdotool", "mousemove", str(x), str(y), "click", str(button))


def key(combo):
    run("xdotool", "key", combo)


class App:
    def __init__(self, data_dir, show=None, extra=None, drop=()):
        env = dict(os.environ)
        for k in drop:
            env.pop(k, None)
        env.update(ORBILUNE_DEMO="idle", ORBILUNE_DATA_DIR=data_dir, ORBILUNE_LOG="debug,gtk=warn,webkit=warn")
        env.pop("ORBILUNE_SHOW", None)
        if show is not None:
            env["ORBILUNE_SHOW"] = show
        env.update(extra or {})
        self.log_path = os.path.join(OUTDIR, CASE + ".log")
        self.log = open(self.log_path, "a")
        self.log_start = self.log.tell()  # the file keeps earlier runs
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def log_text(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def assert_no_gtk_criticals(self):
        bad = [line for line in self.log_text()[self.log_start:].splitlines() if " error gtk: " in line]
        assert not bad, "\n".join(bad)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def tray_icon(app):
    # The status icon: a small window called "Orbilune" inside the tray, once
    # the tray has settled its size.
    def settled():
        a = one_window("Orbilune", lambda g: 16 <= g["w"] < 64 and g["mapped"])
        time.sleep(0.3)
        b = one_window("Orbilune", lambda g: 16 <= g["w"] < 64 and g["mapped"])
        return a if a and a == b else None
    wait_for("the tray's size for the icon", lambda: "tray rect at start" in app.log_text()[app.log_start:])
    return wait_for("the tray icon", settled)


def popover():
    return one_window("Orbilune", lambda g: g["w"] == 340)


def popover_shown():
    p = popover()
    return p if p and p[1]["mapped"] else None


def popover_hidden():
    p = popover()
    return p is None or not p[1]["mapped"]


def wait_under_icon(icon, what, screen_w=1280):
    # Centred under the icon, kept 8 px inside the screen, 4 px below it.
    want_x = min(max(icon["x"] + icon["w"] / 2 - 340 / 2, 8), screen_w - 340 - 8)
    want_y = icon["y"] + icon["h"] + 4

    def placed():
        p = popover_shown()
        return p and abs(p[1]["x"] - want_x) <= 1 and p[1]["y"] == want_y
    wait_for("the %s popover under the icon at %s,%s (last %s)" % (what, want_x, want_y, popover()), placed)


def keep_focus_on_desktop_clicks():
    """openbox again, as a window manager that moves no focus for a click on
    the desktop (GNOME's has no desktop window): its own configuration without
    the desktop's Focus bindings."""
    with open("/etc/xdg/openbox/rc.xml") as f:
        rc = f.read()
    desktop = re.search(r'<context name="Desktop">.*?</context>', rc, re.S)
    kept = re.sub(r'<mousebind button="(Left|Right)" action="Press">\s*<action name="Focus"/>\s*'
                  r'<action name="Raise"/>\s*</mousebind>', "", desktop.group(0))
    path = os.path.join(OUTDIR, "openbox-rc.xml")
    with open(path, "w") as f:
        f.write(rc[:desktop.start()] + kept + rc[desktop.end():])
    before = run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
    wm = subprocess.Popen(["openbox", "--replace", "--config-file", path, "--sm-disable"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the window manager again", lambda: run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK") not in ("", before))
    return wm


def case_tray_popover(data):
    app = App(data)
    try:
        _, icon = tray_icon(app)
        cx, cy = icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2
        click(cx, cy)
        wid, g = wait_for("the popover", popover_shown)
        _, icon = tray_icon(app)  # where the icon is now, should the tray have resized it
        wait_under_icon(icon, "first")
        state = net_state(wid)
        for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            assert atom in state, (atom, state)
        assert sticky(wid), state
        assert run("xdotool", "getwindowfocus").strip() == str(wid), "the popover has the focus"
        shot("tray-popover")

        click(cx, cy)  # the second click closes it ...
        wait_for("the popover to hide", popover_hidden)
        time.sleep(0.5)  # ... and it stays closed
        assert popover_hidden()

        time.sleep(0.3)  # past the re-open guard
        click(cx, cy)
        wid, _ = wait_for("the popover again", popover_shown)
        wait_under_icon(icon, "again")
        # The window manager drops the state of a window it withdraws: shown
        # again, the popover is on every desktop still.
        assert sticky(wid), (net_state(wid), run("xprop", "-id", str(wid), "_NET_WM_DESKTOP", check=False))
        # Elsewhere (focus leaves, the popover hides), then at once on the
        # icon: not reopened. One xdotool run: two would be far apart on a
        # loaded machine.
        run("xdotool", "mousemove", "300", "500", "click", "1", "mousemove", str(cx), str(cy), "click", "1")
        wait_for("the popover to hide", popover_hidden)
        time.sleep(0.5)
        assert popover_hidden()
        time.sleep(0.3)
        click(cx, cy, button=3)  # the right button toggles too
        wait_for("the popover after a right click", popover_shown)
        text = app.log_text()
        assert "tray click rect" in text and "popover at" in text, text

        # Where a click on the desktop moves no focus, the press outside
        # still hides the popover; one inside (its empty top edge) does not.
        click(cx, cy)
        wait_for("the popover to hide", popover_hidden)
        wm = keep_focus_on_desktop_clicks()
        try:
            time.sleep(0.3)  # past the re-open guard
            click(cx, cy)
            pid, pg = wait_for("the popover once more", popover_shown)
            wait_for("focus on the popover", lambda: run("xdotool", "getwindowfocus").strip() == str(pid))
            click(pg["x"] + pg["w"] // 2, pg["y"] + 3)
            time.sleep(0.5)
            assert popover_shown(), "a press inside hid the popover"
            click(300, 500)
            wait_for("the popover to hide on a desktop click", popover_hidden)
            shot("tray-popover-desktop-click")
        finally:
            wm.terminate()
            wm.wait(10)
        app.assert_no_gtk_criticals()
    finally:
        app.stop()


def work_area():
    # The root window's _NET_WORKAREA for desktop 0: what the panels leave free.
    out = run("xprop", "-root", "_NET_WORKAREA")
    x, y, w, h = [int(v) for v in out.split("=", 1)[1].split(",")[:4]]
    return {"x": x, "y": y, "w": w, "h": h}


def case_tray_edge(data):
    """The tray on the edge that XSESSION_TRAY_EDGE names: the popover opens
    wholly inside the work area, beside the panel, and never over the icon."""
    edge = os.environ["XSESSION_TRAY_EDGE"]
    last = {}
    app = App(data)
    try:
        _, icon = tray_icon(app)
        click(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2)
        wait_for("the popover", popover_shown)

        def misplaced():
            # None once it sits where it belongs; else what is wrong, for the
            # message. The page's height report resizes and moves it again.
            p = popover_shown()
            if not p:
                return "not shown"
            now = one_window("Orbilune", lambda g: 16 <= g["w"] < 64 and g["mapped"])
            if not now:
                return "no tray icon"
            g, i, a = p[1], now[1], work_area()
            last.update(popover=g, icon=i, area=a)
            if not (a["x"] <= g["x"] and g["x"] + g["w"] <= a["x"] + a["w"] and
                    a["y"] <= g["y"] and g["y"] + g["h"] <= a["y"] + a["h"]):
                return "outside the work area"
            if (g["x"] < i["x"] + i["w"] and i["x"] < g["x"] + g["w"] and
                    g["y"] < i["y"] + i["h"] and i["y"] < g["y"] + g["h"]):
                return "over the icon"
            # The tray sits at the far end of its edge: the popover opens
            # over the icon, 4 px above it (or above the reserved strip),
            # kept 8 px inside the work area's sides.
            if g["y"] + g["h"] != min(i["y"] - 4, a["y"] + a["h"]):
                return "not 4 px above the icon"
            want_x = min(max(i["x"] + i["w"] / 2 - 340 / 2, a["x"] + 8), a["x"] + a["w"] - 340 - 8)
            if abs(g["x"] - want_x) > 1:
                return "not at x %s" % want_x
            return None
        wait_for("the popover in place", lambda: misplaced() is None and (time.sleep(0.3) or misplaced() is None))
        shot("tray-" + edge)
        app.assert_no_gtk_criticals()
    except AssertionError:
        print("last seen:", last, file=sys.stderr)
        raise
    finally:
        app.stop()


def window_icon(wid):
    """(width, height, [ARGB, ...]) of the window's _NET_WM_ICON, or None."""
    out = run("xprop", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON", check=False)
    if "=" not in out:
        return None
    v = [int(x) for x in out.split("=", 1)[1].split(",")]
    return v[0], v[1], v[2:2 + v[0] * v[1]]


class ActivationWatch:
    """The _NET_ACTIVE_WINDOW requests sent to the root window: (window, source,
    timestamp) each, read on a connection of its own through libX11."""

    def __init__(self):
        import ctypes
        import threading
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("type", ctypes.c_int), ("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = x.XOpenDisplay(os.environ["DISPLAY"].encode())
        assert dpy, "no display"
        active = x.XInternAtom(dpy, b"_NET_ACTIVE_WINDOW", 0)
        x.XSelectInput(dpy, x.XDefaultRootWindow(dpy), 1 << 19)  # SubstructureNotifyMask
        x.XSync(dpy, 0)
        self.seen = []

        def loop():
            ev = Event()
            while True:
                x.XNextEvent(dpy, ctypes.byref(ev))
                if ev.type == 33 and ev.xclient.message_type == active:  # ClientMessage
                    self.seen.append((ev.xclient.window, ev.xclient.l[0], ev.xclient.l[1] & 0xFFFFFFFF))
        threading.Thread(target=loop, daemon=True).start()


def case_windows_keys(data):
    activations = ActivationWatch()
    app = App(data, show="settings:phones")
    try:
        wid, g = wait_for("the settings window", lambda: one_window("Orbilune Settings", lambda g: g["mapped"]))
        # The first window asks for the focus with a real time: a window
        # manager refuses the time 0 as a buggy client's.
        wait_for("an activation request", lambda: activations.seen)
        assert all(t != 0 for _, _, t in activations.seen), activations.seen
        assert (g["w"], g["h"]) == (680, 520), g
        # The program's own icon: a blue rounded square, its corners clear.
        icon = window_icon(wid)
        assert icon and icon[:2] == (32, 32) and len(icon[2]) == 32 * 32, icon and icon[:2]
        assert icon[2][0] >> 24 == 0 and icon[2][1 * 32 + 16] == 0xFF2563EB, [hex(p) for p in icon[2][:64]]
        # Centred across, above the middle down.
        assert abs(g["x"] - (1280 - 680) / 2) <= 1, g
        assert 0 <= g["y"] < (800 - 520) / 2, g
        wait_for("focus on settings", lambda: run("xdotool", "getwindowfocus").strip() == str(wid))
        time.sleep(0.5)
        im = shot("settings")
        # The close button of the Mac look, drawn by us at the top left.
        r, gg, b = im.getpixel((g["x"] + 20, g["y"] + 15))[:3]
        assert r > 230 and 70 < gg < 120 and 60 < b < 110, (r, gg, b)

        key("ctrl+comma")
        key("ctrl+comma")
        time.sleep(0.5)
        assert len([w for w in windows_named("Orbilune Settings") if (info(w) or {}).get("mapped")]) == 1

        key("ctrl+w")  # closes the settings window
        wait_for("settings to close", lambda: not windows_named("Orbilune Settings"))

        # From the popover, whose page also knows Ctrl+,: one opening only (each
        # opening logs the activation policy once).
        _, icon = tray_icon(app)
        click(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2)
        pid, _ = wait_for("the popover", popover_shown)
        wait_for("focus on the popover", lambda: run("xdotool", "getwindowfocus").strip() == str(pid))
        time.sleep(0.5)  # the page is loaded and listening
        before = app.log_text().count("activation policy: regular")
        key("ctrl+comma")
        wait_for("settings again", lambda: one_window("Orbilune Settings", lambda g: g["mapped"]))
        wait_for("the popover to hide", popover_hidden)
        time.sleep(0.5)
        assert len(windows_named("Orbilune Settings")) == 1
        assert app.log_text().count("activation policy: regular") == before + 1, app.log_text()

        key("ctrl+q")
        assert app.proc.wait(15) == 0
        with open(os.path.join(data, "settings.json")) as f:
            assert json.load(f)["appearance"] == "System"
        app.assert_no_gtk_criticals()
    finally:
        app.stop()

    # At GDK_SCALE=2 the setup window (1120 x 1000 pixels as asked) stays
    # inside the work area of the 800 pixel high screen (640 x 400 points),
    # its app icon square in the room it got; the mirror window beside it
    # keeps every toolbar button inside.
    ctl_dir = os.path.join(data, "scale-ctl")
    app = App(data, show="setup,mirror", extra={"GDK_SCALE": "2", "ORBILUNE_DEV_CTL": ctl_dir})
    try:
        wid, g = wait_for("the setup window", lambda: one_window("Set up Orbilune", lambda g: g["mapped"]))
        a = work_area()
        wait_for("the setup window inside the work area (%s in %s)" % (info(wid), a), lambda: (lambda g: (
            a["x"] <= g["x"] and a["y"] <= g["y"] and g["x"] + g["w"] <= a["x"] + a["w"] and
            g["y"] + g["h"] <= a["y"] + a["h"]))(info(wid)))
        wait_for("the control directory", lambda: os.path.isdir(ctl_dir))
        ctl = Ctl(ctl_dir)
        def app_icon():
            # The icon below the progress bar, at the body's left edge, once
            # the page has rendered its body.
            path, (w, h) = setup_snapshot(ctl, "scale-2")
            with Image.open(path) as im:
                icon = box_of(im.convert("RGB"), ACCENT, (0, h * 16 // 100, w // 4, h * 60 // 100))
            return (icon[2] - icon[0] + 1, icon[3] - icon[1] + 1) if icon else None
        iw, ih = wait_for("the app icon in the setup page", app_icon)
        assert abs(iw - ih) <= 2 and iw > 20, "the app icon drawn %d x %d" % (iw, ih)
        shot("setup-scale-2")

        mid, _ = wait_for("the mirror window", lambda: (lambda m: m if m and m[1]["mapped"] else None)(
            one_window("Orbilune", lambda g: g["h"] > 200 and g["w"] != 340)))

        def toolbar_inside():
            got = page_js(app, ctl, "{view: [innerWidth, innerHeight], buttons: [...document.querySelectorAll("
                                    "'#tb button')].map((b) => { const r = b.getBoundingClientRect(); "
                                    "return [r.left, r.top, r.right, r.bottom]; })}")
            vw, vh = got["view"]
            g = info(mid)
            # The page's room is the window's, which the work area bounds.
            return (len(got["buttons"]) == 11 and g["y"] + g["h"] <= a["y"] + a["h"] and
                    all(0 <= l and 0 <= t and r <= vw and b <= vh for l, t, r, b in got["buttons"]) and got)
        wait_for("every mirror toolbar button inside the window", toolbar_inside)

        # No compositor here: the window takes the shape of what its page
        # draws, in the window's points. Where the page draws the phone's
        # left bezel and the top of its screen, the screen shows the page.
        def drawn_as_page():
            frame = page_rect(app, ctl, "frame")
            path = os.path.join(OUTDIR, "scale-2-mirror.png")
            if os.path.exists(path):
                os.remove(path)
            ctl.run("snap %s scale-2\n" % OUTDIR)
            if not os.path.exists(path):
                return None
            g = info(mid)
            screen = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("RGB")
            with Image.open(path) as im:
                page = im.convert("RGBA")
            points = [(frame["left"] + 3, frame["top"] + frame["height"] / 2),
                      (frame["left"] + frame["width"] / 2, frame["top"] + 30)]
            seen = []
            for x, y in points:
                px, py = int(2 * x), int(2 * y)
                want, got = page.getpixel((px, py)), screen.getpixel((g["x"] + px, g["y"] + py))
                seen.append((want, got))
                if want[3] < 255 or any(abs(a - b) > 12 for a, b in zip(want[:3], got)):
                    return None
            return seen
        try:
            wait_for("the mirror window drawn as its page at scale 2", drawn_as_page)
        finally:
            shot("mirror-scale-2")
    finally:
        app.stop()


def page_js(app, ctl, expr, what=None):
    """What `expr` gives in the mirror page, as JSON through its log line;
    asked again until the page is there to answer."""
    def ask():
        tag = "js-%d" % len(app.log_text())
        ctl.run("js QB.logUi('info', %s + ' ' + JSON.stringify(%s))\n" % (json.dumps(tag), expr))
        end = time.monotonic() + 3
        while time.monotonic() < end:
            m = re.search(re.escape("[ui] " + tag) + r" (\{.*\})", app.log_text()[app.log_start:])
            if m:
                return json.loads(m.group(1))
            time.sleep(0.05)
        return None
    return wait_for(what or "the page's answer to " + expr, ask)


def page_rect(app, ctl, element):
    """The mirror page's element's box, in CSS pixels of the page (its log line)."""
    return page_js(app, ctl, "document.getElementById(%s).getBoundingClientRect()" % json.dumps(element),
                   "the page's " + element)


BELOW = (0xff, 0x00, 0xff)
BELOW_WINDOW = (
    "import gi; gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0')\n"
    "from gi.repository import Gdk, Gtk\n"
    "w = Gtk.Window(title='Below'); w.set_decorated(False); w.move(0, 0); w.resize(1280, 800)\n"
    "w.override_background_color(Gtk.StateFlags.NORMAL, Gdk.RGBA(1, 0, 1, 1)); w.show(); Gtk.main()\n")


def check_uncovered(wid):
    """Without a compositor the mirror window covers only what its page draws:
    around the phone (the window's corners, its sides) the window below
    shows, not a white box."""
    def look():
        g = info(wid)
        im = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("RGB")
        box = (g["x"], g["y"], min(g["x"] + g["w"], im.width), min(g["y"] + g["h"], im.height))
        part = im.crop(box)
        px = list(part.getdata())
        corners = [part.getpixel((x, y)) for x in (2, part.width - 3) for y in (2, part.height // 2)]
        return im, sum(p == BELOW for p in px) / len(px), corners
    # The page draws the frame first: until then the window shows nothing at all.
    wait_for("the phone frame drawn", lambda: look()[1] < 0.95)
    # The window's shape follows the drawn page a moment later.
    last = []

    def shaped():
        last[:] = look()
        return last[1] > 0.15 and all(c == BELOW for c in last[2])
    try:
        wait_for("the window shaped to the phone", shaped)
    finally:
        last[0].save(os.path.join(OUTDIR, "mirror-no-compositor.png"))
        print("uncovered: %.3f below, corners %s" % (last[1], last[2]))


def check_chip_drag(app, ctl, wid):
    """A quick click on the name chip leaves the window where it is; a press,
    a move and a release carry it along."""
    g = info(wid)
    chip = page_rect(app, ctl, "chip")
    cx, cy = g["x"] + int(chip["left"] + chip["width"] / 2), g["y"] + int(chip["top"] + chip["height"] / 2)
    for n in range(3):
        run("xdotool", "mousemove", str(cx), str(cy), "click", "1")
        # Nothing to wait for when nothing happens: the pointer goes on, and
        # a window stuck to it would follow within this time.
        run("xdotool", "mousemove", str(cx + 200), str(cy + 150))
        time.sleep(1.0)
        now = info(wid)
        assert (now["x"], now["y"]) == (g["x"], g["y"]), ("a quick click #%d moved the window" % n, g, now)
    run("xdotool", "mousemove", str(cx), str(cy), "mousedown", "1")
    for step in range(1, 11):
        run("xdotool", "mousemove", str(cx - 15 * step), str(cy + 10 * step))
        time.sleep(0.05)
    wait_for("the window to follow the drag", lambda: (info(wid)["x"], info(wid)["y"]) == (g["x"] - 150, g["y"] + 100),
             timeout=20)
    run("xdotool", "mouseup", "1")
    run("xdotool", "mousemove", str(cx + 100), str(cy + 100))
    time.sleep(0.5)
    assert (info(wid)["x"], info(wid)["y"]) == (g["x"] - 150, g["y"] + 100), info(wid)


def mirror():
    return one_window("Orbilune", lambda g: g["w"] == 460)


def default_mirror_place(g):
    """62 % across, 60 points down; once the page has sized it, moved up as
    far as it must to stay inside the work area."""
    a = work_area()
    return g["x"] == round(0.62 * 1280) and g["y"] in (60, min(60, a["y"] + a["h"] - g["h"]))


def case_mirror(data):
    app = App(data, show="mirror")
    try:
        wid, g = wait_for("the mirror window", lambda: (lambda m: m if m and m[1]["mapped"] else None)(mirror()))
        assert (g["w"], g["h"]) == (460, 780), g
        assert default_mirror_place(g), g
        state = net_state(wid)
        assert "_NET_WM_STATE_ABOVE" in state and sticky(wid), state
        wait_for("focus on the mirror", lambda: run("xdotool", "getwindowfocus").strip() == str(wid))
        # The page sizes the window, which then moves up into the work area.
        a = work_area()
        wait_for("the mirror inside the work area", lambda: (lambda g: g["y"] + g["h"] <= a["y"] + a["h"] and
                                                             default_mirror_place(g))(info(wid)))
        run("xdotool", "windowmove", str(wid), "200", "10")
        wait_for("the move", lambda: (info(wid)["x"], info(wid)["y"]) == (200, 10))
        key("ctrl+w")  # hides it; the window stays
        wait_for("the mirror to hide", lambda: not info(wid)["mapped"])
        # Still there, only hidden (GTK may have given it a new X window).
        # Right after the hide, xwininfo may briefly read it unsized: wait, do not
        # sample once. The page sizes it as its fonts come: a phone's size, not 460 x 780.
        wait_for(lambda: "the hidden mirror window (%s)" % [info(w) for w in windows_named("Orbilune")], lambda: any(
            (lambda g: g and not g["mapped"] and g["w"] > 300 and g["h"] > 500)(info(w))
            for w in windows_named("Orbilune")))
        # Quit from the popover (no window of ours has the focus after the hide).
        _, icon = tray_icon(app)
        click(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2)
        pid, _ = wait_for("the popover", popover_shown)
        wait_for("focus on the popover", lambda: run("xdotool", "getwindowfocus").strip() == str(pid))
        key("ctrl+q")
        assert app.proc.wait(15) == 0
        with open(os.path.join(data, "settings.json")) as f:
            geom = json.load(f)["mirror"][""]
        assert (geom["x"], geom["y"]) == (200, 10), geom
        app.assert_no_gtk_criticals()
    finally:
        app.stop()

    # Off every monitor: the default place instead.
    app = App(data, show="mirror")
    try:
        wid, g = wait_for("the mirror window", lambda: (lambda m: m if m and m[1]["mapped"] else None)(mirror()))
        assert (g["x"], g["y"]) == (200, 10), g
    finally:
        app.stop()
    with open(os.path.join(data, "settings.json")) as f:
        s = json.load(f)
    s["mirror"][""] = {"x": 5000, "y": 10, "shortEdge": None}
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump(s, f)
    # A window of one colour under the mirror: openbox composites nothing,
    # so what of it shows through is what the mirror window leaves uncovered.
    run("xdotool", "mousemove", "400", "400")  # no tray tooltip over the mirror
    below = subprocess.Popen(["/usr/bin/python3", "-c", BELOW_WINDOW])
    wait_for("the window below", lambda: one_window("Below", lambda g: g["mapped"]))
    ctl_dir = os.path.join(data, "ctl")
    app = App(data, show="mirror", extra={"ORBILUNE_DEV_CTL": ctl_dir})
    try:
        wid, g = wait_for("the mirror window", lambda: (lambda m: m if m and m[1]["mapped"] else None)(mirror()))
        assert default_mirror_place(g), g
        check_uncovered(wid)
        wait_for("the control directory", lambda: os.path.isdir(ctl_dir))
        check_chip_drag(app, Ctl(ctl_dir), wid)
    finally:
        app.stop()
        below.terminate()
        below.wait(10)


def mirror_shown():
    # Hidden and shown again, it may be another X window than before.
    return one_window("Orbilune", lambda g: g["w"] == 460 and g["mapped"])


def case_mirror_pinned(data):
    """The mirror window kept on top (the default) is on every desktop when it
    opens, and again when it is shown after Ctrl+W hid it: the window manager
    forgets a withdrawn window's state. The demo's cycle shows it again on its
    next session step, through the same open request as "Show window"."""
    app = App(data, extra={"ORBILUNE_DEMO": "cycle"})
    try:
        wid, _ = wait_for("the mirror window", mirror_shown)
        assert "_NET_WM_STATE_ABOVE" in net_state(wid) and sticky(wid), net_state(wid)
        run("xdotool", "windowactivate", "--sync", str(wid))  # the session opened it without the focus
        wait_for("focus on the mirror", lambda: run("xdotool", "getwindowfocus").strip() == str(wid))
        key("ctrl+w")
        wait_for("the mirror to hide", lambda: not mirror_shown())
        wid, _ = wait_for("the mirror window again", mirror_shown)
        state = net_state(wid)
        assert "_NET_WM_STATE_ABOVE" in state and sticky(wid), (state, run(
            "xprop", "-id", str(wid), "_NET_WM_DESKTOP", check=False))
        shot("mirror-pinned")
        app.assert_no_gtk_criticals()
    finally:
        app.stop()


def glyph_pixels(im, icon):
    """(darker, lighter): counts of icon pixels well below and above the tray's background."""
    bg = sum(im.getpixel((icon["x"] + 1, icon["y"] + 1))[:3])
    darker = lighter = 0
    for y in range(icon["y"], icon["y"] + icon["h"]):
        for x in range(icon["x"], icon["x"] + icon["w"]):
            v = sum(im.getpixel((x, y))[:3])
            darker += v < bg - 60
            lighter += v > bg + 30
    return darker, lighter


def case_appearance(data):
    run("gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "default")
    app = App(data)
    try:
        _, icon = tray_icon(app)
        time.sleep(1)
        darker, lighter = glyph_pixels(shot("tray-light"), icon)
        assert darker > 20 and lighter == 0, (darker, lighter)
        mark = len(app.log_text())
        run("gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        assert os.path.exists(os.path.join(os.environ["XDG_CONFIG_HOME"], "dconf", "user"))
        # The program turns dark, the panel stays light: so does the glyph's
        # place on it, drawn afresh in black.
        wait_for("the dark appearance", lambda: "system appearance: dark" in app.log_text()[mark:])
        mark = app.log_text().index("system appearance: dark", mark)
        wait_for("the icon drawn again", lambda: "tray image set" in app.log_text()[mark:])

        def settled():
            a = glyph_pixels(ImageGrab.grab(xdisplay=os.environ["DISPLAY"]), icon)
            time.sleep(0.3)
            b = glyph_pixels(ImageGrab.grab(xdisplay=os.environ["DISPLAY"]), icon)
            return b if a == b else None
        darker, lighter = wait_for("the icon to settle", settled)
        shot("tray-dark")
        assert darker > 20 and lighter == 0, (darker, lighter)
        app.assert_no_gtk_criticals()
    finally:
        app.stop()


# The StatusNotifierItem, shown by LXQt's panel (XSESSION_PANEL=lxqt-panel):
# read back over D-Bus with Gio, driven as the panel drives it.
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")


def bus():
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def dbus_call(dest, path, iface, method, sig=None, args=(), reply=None):
    from gi.repository import GLib
    v = bus().call_sync(dest, path, iface, method, GLib.Variant(sig, args) if sig else None,
                        GLib.VariantType(reply) if reply else None, 0, 20000, None)
    return v.unpack() if v is not None else None


def name_owner(name):
    try:
        return dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         "(s)", (name,), "(s)")[0]
    except Exception:
        return None


def registered_items():
    try:
        return dbus_call(WATCHER[0], WATCHER[1], "org.freedesktop.DBus.Properties", "Get", "(ss)",
                         (WATCHER[2], "RegisteredStatusNotifierItems"), "(v)")[0]
    except Exception:
        return None


def item_call(name, method, x, y):
    dbus_call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, "(ii)", (x, y))


def item_props(name):
    return dbus_call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", "(s)",
                     ("org.kde.StatusNotifierItem",), "(a{sv})")[0]


def argb(pixmap, x, y):
    w, _, data = pixmap
    i = (y * w + x) * 4
    return tuple(data[i:i + 4])


def check_item(name, glyph_grey):
    p = item_props(name)
    assert (p["Id"], p["Title"], p["Category"], p["Status"]) == ("orbilune", "Orbilune", "ApplicationStatus",
                                                                 "Active"), p
    assert p["ItemIsMenu"] is False and "Menu" not in p, p
    assert p["ToolTip"][2] == "Orbilune", p["ToolTip"]
    sizes = {w: (w, h, bytes(d)) for w, h, d in p["IconPixmap"]}
    for size in (22, 24, 32, 44, 48):
        w, h, d = sizes[size]
        assert h == size and len(d) == size * size * 4, (size, h, len(d))
        assert sum(d[i] > 200 for i in range(0, len(d), 4)) > size, "an empty %d px image" % size
    # The top of the screen outline, drawn 3 px thick from y 7 in the 44 px image.
    a, r, g, b = argb(sizes[44], 22, 8)
    assert a == 255 and (r, g, b) == (glyph_grey,) * 3, (a, r, g, b)
    assert argb(sizes[44], 0, 0)[0] == 0
    return p


def panel_strip():
    for wid in [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", run("xprop", "-root", "_NET_CLIENT_LIST"))]:
        if "LXQt Panel" in run("xprop", "-id", str(wid), "WM_NAME", check=False):
            return info(wid)
    return None


def item_in_panel(panel, grey):
    """The bounding box of the glyph's pixels in the panel's screen grab, or None."""
    im = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    xs, ys = [], []
    for y in range(panel["y"], panel["y"] + panel["h"]):
        for x in range(panel["x"], panel["x"] + panel["w"]):
            if all(abs(c - grey) < 40 for c in im.getpixel((x, y))[:3]):
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs), max(ys)) if len(xs) > 20 else None


def popover_near(x, y):
    """Centred on the point across, above it and clear of the panel, 8 px inside the work area."""
    p, a = popover_shown(), work_area()
    if not p:
        return False
    g = p[1]
    want_x = min(max(x - 340 / 2, a["x"] + 8), a["x"] + a["w"] - 340 - 8)
    return abs(g["x"] - want_x) <= 2 and abs(g["y"] + g["h"] - min(y - 4, a["y"] + a["h"])) <= 2


def case_sni(data):
    run("gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "default")
    panel_env = dict(os.environ, XDG_CONFIG_DIRS="/etc:/etc/xdg:/usr/share")
    started = []

    def start_panel():
        log = open(os.path.join(OUTDIR, "lxqt-panel.log"), "a")
        started.append(subprocess.Popen(["lxqt-panel"], env=panel_env, stdout=log, stderr=subprocess.STDOUT))
        wait_for("the panel's watcher", lambda: name_owner(WATCHER[0]))

    def stop_panel():
        owner = name_owner(WATCHER[0])
        pid = dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", "(s)", (owner,), "(u)")[0]
        os.kill(pid, 15)
        wait_for("the watcher to go", lambda: not name_owner(WATCHER[0]))

    def logged(text, n):
        return lambda: app.log_text()[app.log_start:].count(text) >= n

    registered, xembed = "tray: StatusNotifierItem", "StatusNotifierWatcher on the session bus: XEmbed"
    app = App(data)
    try:
        name = "org.kde.StatusNotifierItem-%d-1" % app.proc.pid
        wait_for("the item in the watcher's list", lambda: name + "/StatusNotifierItem" in (registered_items() or []))
        wait_for("the registration's log line", logged(registered, 1))
        check_item(name, 0)
        panel = panel_strip()
        box = wait_for("the icon in the panel", lambda: item_in_panel(panel, 0))
        assert box[3] - box[1] >= 10 and panel["y"] <= box[1], (box, panel)
        shot("sni-light")
        assert not one_window("Orbilune", lambda g: g["w"] < 64 and g["mapped"]), "an XEmbed icon as well"

        # A real click on the icon: the panel activates the item at the pointer.
        cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
        click(cx, cy)
        wid, _ = wait_for("the popover over the icon", lambda: popover_near(cx, cy) and popover_shown())
        wait_for("focus on the popover", lambda: run("xdotool", "getwindowfocus").strip() == str(wid))
        shot("sni-popover")
        assert popover_shown(), "the popover hid by itself after it took the focus"
        # Closed as the panel would close it (a second click right after the
        # first one is, to the panel, a double click or a click on its tooltip).
        item_call(name, "Activate", cx, cy)
        wait_for("the popover to hide", popover_hidden)

        # As hosts call it: each toggles, placed by the point, or in the corner
        # without one.
        for method, x, y in (("Activate", 900, 780), ("ContextMenu", 60, 790), ("SecondaryActivate", 900, 780)):
            time.sleep(0.3)  # past the re-open guard
            item_call(name, method, x, y)
            wait_for(lambda: "the popover near %d,%d after %s (last %s, work area %s)" % (x, y, method, popover(),
                                                                                       work_area()),
                     lambda: popover_near(x, y))
            item_call(name, method, x, y)
            wait_for("the popover to hide after " + method, popover_hidden)
        # Without a point: at the panel's tray end, not in the screen's corner.
        time.sleep(0.3)
        item_call(name, "Activate", 0, 0)
        wait_popover_by(lambda: {"x": panel["x"] + panel["w"] - panel["h"], "y": panel["y"], "w": panel["h"],
                                 "h": panel["h"]}, "point-less Activate's")
        item_call(name, "Activate", 0, 0)
        wait_for("the popover to hide", popover_hidden)

        # The panel ends: the XEmbed icon stands in; it comes back dark while
        # the desktop stays light: the item is registered again, its glyph
        # white, as its panel needs.
        conf = os.path.join(os.environ["XDG_CONFIG_HOME"], "lxqt", "lxqt.conf")
        with open(conf, "w") as f:
            f.write("[General]\ntheme=dark\n")
        stop_panel()
        wait_for("the XEmbed fallback", logged(xembed, 1))
        start_panel()
        wait_for("the second registration", logged(registered, 2))
        wait_for("the item in the new watcher's list",
                 lambda: name + "/StatusNotifierItem" in (registered_items() or []))
        wait_for("a white glyph", lambda: argb(next((w, h, bytes(d)) for w, h, d in item_props(name)["IconPixmap"]
                                                    if w == 44), 22, 8) == (255, 255, 255, 255))
        check_item(name, 255)
        panel = wait_for("the dark panel", panel_strip)
        wait_for("the white icon in the panel", lambda: item_in_panel(panel, 255))
        shot("sni-dark")
        time.sleep(0.3)
        item_call(name, "Activate", 700, 785)
        wait_for("the popover near 700,785", lambda: popover_near(700, 785))
        item_call(name, "Activate", 700, 785)
        wait_for("the popover to hide", popover_hidden)

        # With an XEmbed tray as well (as Xfce's status tray is both): the
        # XEmbed icon, which tells its place and the tray's colours; the item
        # once that tray has gone.
        stop_panel()
        wait_for("the XEmbed fallback again", logged(xembed, 2))
        # Light again (the panel may have written its theme back as it ended).
        os.remove(conf)
        trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                   "200", "--height", "24", "--transparent", "false"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(trayer)
        tray_icon(app)
        start_panel()
        wait_for("the XEmbed tray kept", logged("tray: an XEmbed tray is on the screen: XEmbed status icon", 1))
        xembed_icon = lambda: one_window("Orbilune", lambda g: g["w"] < 64 and g["mapped"])  # noqa: E731
        assert xembed_icon(), "the XEmbed icon went beside the XEmbed tray"
        assert name + "/StatusNotifierItem" not in (registered_items() or []), "shown twice"
        trayer.terminate()
        trayer.wait(10)
        wait_for("the third registration", logged(registered, 3))
        wait_for("the item in the watcher's list once the XEmbed tray went",
                 lambda: name + "/StatusNotifierItem" in (registered_items() or []))
        wait_for("a black glyph on the light panel again",
                 lambda: argb(next((w, h, bytes(d)) for w, h, d in item_props(name)["IconPixmap"] if w == 44), 22,
                              8) == (255, 0, 0, 0))
        check_item(name, 0)

        # A watcher that no panel's host has joined shows nothing: the XEmbed
        # icon stands in until a host comes (no XEmbed tray now, for the item
        # not to wait for it: the switch shows in the log).
        stop_panel()
        wait_for("the XEmbed fallback a third time", logged(xembed, 3))
        watcher = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "sni_watcher.py")],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(watcher)
        assert watcher.stdout.readline().split() == ["ready"]
        assert watcher.stdout.readline().split() == ["registered", name]
        wait_for("the no-host log line", logged("no StatusNotifierHost shows the item", 1))
        hosted = "tray: the watcher has a host: true"
        before = app.log_text()[app.log_start:].count(hosted)
        watcher.stdin.write("host\n")
        watcher.stdin.flush()
        wait_for("the item shown once a host is there", logged(hosted, before + 1))
        app.assert_no_gtk_criticals()
    finally:
        app.stop()
        for p in reversed(started):
            p.terminate()
            p.wait(10)


def plasma_proxy():
    """KDE's xembedsniproxy from Debian's plasma-workspace, which scripts/deps.sh
    fetches into build/test-cache and this unpacks (never installed: the
    package would put a notification service on every session bus of the
    machine)."""
    cache = os.path.join(os.path.dirname(os.path.abspath(PROGRAM)), *[os.pardir] * 4, "test-cache", "plasma")
    binary = os.path.join(cache, "root", "usr", "bin", "xembedsniproxy")
    if not os.path.exists(binary):
        debs = [f for f in os.listdir(cache) if f.startswith("plasma-workspace_") and f.endswith(".deb")] \
            if os.path.isdir(cache) else []
        assert debs, "plasma-workspace's package is not in %s: run scripts/deps.sh" % cache
        subprocess.run(["dpkg-deb", "-x", os.path.join(cache, debs[0]), os.path.join(cache, "root")], check=True)
    missing = [line for line in run("ldd", binary).splitlines() if "not found" in line]
    assert not missing, "xembedsniproxy's libraries: %s" % missing
    return binary


def case_plasma_proxy(data):
    """As on KDE Plasma's X11 session: xembedsniproxy owns the XEmbed tray
    beside a StatusNotifierWatcher's host (LXQt's panel). The program shows
    its own item, not an XEmbed icon for the proxy to hand on; its glyph
    stands out from the panel before any click; a request's popover opens at
    the panel's tray end, and the item's tooltip is empty while it is shown.
    The panel runs as Plasma's does, under the name plasmashell: the popover
    keeps clear of the strip above it where Plasma lays an item's tooltip
    (an item cannot take that tooltip back). Then at GDK_SCALE=2 on a dark
    panel, the glyph takes the panel's colour."""
    run("gsettings", "set", "org.gnome.desktop.interface", "color-scheme", "default")
    panel_env = dict(os.environ, XDG_CONFIG_DIRS="/etc:/etc/xdg:/usr/share")
    conf = os.path.join(os.environ["XDG_CONFIG_HOME"], "lxqt", "lxqt.conf")
    if os.path.exists(conf):
        os.remove(conf)
    started = []

    def stop(p):
        p.terminate()
        p.wait(10)
        started.remove(p)

    def start_panel():
        if name_owner(WATCHER[0]):
            owner = name_owner(WATCHER[0])
            os.kill(dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", "(s)", (owner,), "(u)")[0], 15)
            wait_for("the watcher to go", lambda: not name_owner(WATCHER[0]))
        log = open(os.path.join(OUTDIR, "lxqt-panel.log"), "a")
        started.append(subprocess.Popen([plasmashell], env=panel_env, stdout=log, stderr=subprocess.STDOUT))
        wait_for("the panel's watcher", lambda: name_owner(WATCHER[0]))
        return wait_for("the panel", panel_strip)

    # The process name is what tells Plasma's panel.
    plasmashell = os.path.join(data, "plasmashell")
    os.symlink(run("which", "lxqt-panel").strip(), plasmashell)
    panel = start_panel()
    proxy_log = open(os.path.join(OUTDIR, "xembedsniproxy.log"), "a")
    proxy = subprocess.Popen([plasma_proxy()], env=dict(os.environ, QT_QPA_PLATFORM="xcb"), stdout=proxy_log,
                             stderr=subprocess.STDOUT)
    started.append(proxy)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 5, "tests", "gui"))
    import xtray
    wait_for("xembedsniproxy to own the XEmbed tray", xtray.owner)
    ctl_dir = os.path.join(data, "proxy-ctl")
    app = App(data, extra={"ORBILUNE_DEV_CTL": ctl_dir})
    try:
        name = "org.kde.StatusNotifierItem-%d-1" % app.proc.pid
        # Ours alone: the XEmbed icon the proxy may have taken first is gone.
        wait_for("the program's own item alone in the watcher's list",
                 lambda: registered_items() == [name + "/StatusNotifierItem"])
        text = app.log_text()[app.log_start:]
        assert "an XEmbed tray is on the screen" not in text, text
        # The panel may draw the item again as it settles: the glyph is looked
        # for and measured in one picture, until it stands out.
        def standing_out():
            box = item_in_panel(panel, 0)
            if not box:
                return None
            icon = {"x": box[0], "y": box[1], "w": box[2] - box[0] + 1, "h": box[3] - box[1] + 1}
            im = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
            return (im, icon) if glyph_contrast(im, icon)[0] >= 4.5 else None

        im, icon = wait_for("the black glyph standing out in the light panel", standing_out)
        save_zoomed(im, icon, "plasma-proxy-icon")
        wait_for("the control directory", lambda: os.path.isdir(ctl_dir))
        assert item_props(name)["ToolTip"][2] == "Orbilune", item_props(name)["ToolTip"]
        Ctl(ctl_dir).run("popover\n")  # as a request opens it, before any click
        # The panel's tray end, with the tooltip's strip above and below it.
        room = 56
        end = {"x": panel["x"] + panel["w"] - panel["h"], "y": panel["y"] - room, "w": panel["h"],
               "h": panel["h"] + 2 * room}
        wait_popover_by(lambda: end, "request's")
        wait_for("no tooltip over the popover", lambda: item_props(name)["ToolTip"][2] == "")
        # The page's height report may still resize and move it: what counts
        # is where it settles.
        def clear_of_strip():
            shown = popover_shown()
            return shown and shown[1]["y"] + shown[1]["h"] <= panel["y"] - room
        wait_for(lambda: "the popover clear of the tooltip's strip: %s, panel %s" % (popover_shown(), panel),
                 clear_of_strip, timeout=30)
        shot("plasma-proxy-popover")
        click(300, 300)
        wait_for("the popover to hide", popover_hidden)
        # Activated at a point on the panel, as Plasma's tray does.
        time.sleep(0.3)  # past the re-open guard
        item_call(name, "Activate", 1100, panel["y"] + panel["h"] // 2)
        wait_for(lambda: "the popover clear of the tooltip's strip (%s, panel %s)" % (popover(), panel),
                 lambda: popover_shown() and popover_shown()[1]["y"] + popover_shown()[1]["h"] == panel["y"] - room - 4)
        click(300, 300)  # elsewhere: the popover hides, the tooltip comes back
        wait_for("the popover to hide", popover_hidden)
        wait_for("the tooltip again", lambda: item_props(name)["ToolTip"][2] == "Orbilune")
        app.assert_no_gtk_criticals()
    finally:
        app.stop()

    # A dark panel on a light desktop, at GDK_SCALE=2: the panel read in X's
    # pixels, the glyph white.
    with open(conf, "w") as f:
        f.write("[General]\ntheme=dark\n")
    start_panel()
    # Synchronous X requests make the proxy's race nearly certain: it destroys
    # its window, and the icon's with it, before the icon gives way to the item.
    app = App(data, extra={"GDK_SCALE": "2", "GDK_SYNCHRONIZE": "1"})
    try:
        name = "org.kde.StatusNotifierItem-%d-1" % app.proc.pid
        wait_for("the item in the watcher's list", lambda: name + "/StatusNotifierItem" in (registered_items() or []))
        wait_for("a white glyph at scale 2", lambda: argb(next((w, h, bytes(d)) for w, h, d in
                                                               item_props(name)["IconPixmap"] if w == 44), 22,
                                                          8) == (255, 255, 255, 255))
        shot("plasma-proxy-scale2")
    finally:
        app.stop()
        os.remove(conf)
        for p in reversed(list(started)):
            stop(p)


def case_sni_all(data):
    case_sni(data)
    case_plasma_proxy(data)


CASES_SNI = {"sni": case_sni_all, "plasma_proxy": case_plasma_proxy}


def luminance(rgb):
    def lin(v):
        c = v / 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(v) for v in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def glyph_contrast(im, icon, reach=30):
    """(ratio, glyph, panel): the WCAG contrast of the glyph against the panel
    behind it. Panels are shaded top to bottom, not across (lxpanel's has a
    light edge and a gradient): the panel is each row's median over a band
    reaching 30 px beyond the icon on either side. The glyph is the grey (not
    the badge's colour) that stands out most from its row, leaving out the
    top 3 % in case of stray pixels."""
    im = im.convert("RGB")
    x0, x1 = max(icon["x"] - reach, 0), min(icon["x"] + icon["w"] + reach, im.width)
    seen = []
    for y in range(icon["y"], icon["y"] + icon["h"]):
        band = sorted((im.getpixel((x, y)) for x in range(x0, x1)), key=luminance)
        panel = band[len(band) // 2]
        for x in range(icon["x"], icon["x"] + icon["w"]):
            p = im.getpixel((x, y))
            if max(p) - min(p) < 40:
                seen.append((contrast(p, panel), p, panel))
    seen.sort()
    return seen[int(len(seen) * 0.97) - 1] if seen else (1.0, None, None)


def save_zoomed(im, icon, name, margin=12, zoom=6):
    box = (max(icon["x"] - margin, 0), max(icon["y"] - margin, 0),
           icon["x"] + icon["w"] + margin, icon["y"] + icon["h"] + margin)
    part = im.crop(box)
    part.resize((part.width * zoom, part.height * zoom)).save(os.path.join(OUTDIR, name + ".png"))


def wait_contrast(app, name, at_least=4.5, timeout=60):
    """Waits until the glyph stands out from the panel; keeps the picture."""
    last = {}

    def enough():
        _, icon = tray_icon(app)
        im = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
        ratio, glyph, panel = glyph_contrast(im, icon)
        last.update(ratio=round(ratio, 2), glyph=glyph, panel=panel, icon=icon, im=im)
        return ratio >= at_least
    try:
        wait_for("%s: a glyph with %s:1 against the panel" % (name, at_least), enough, timeout=timeout)
    finally:
        if "im" in last:
            save_zoomed(last.pop("im"), last["icon"], name)
        print(name, last, file=sys.stderr)
    return last


# The badged image each panel is tried with, so that both badges meet a dark
# and a light panel.
PANEL_BADGE = {"tint2": "request", "lxpanel": "error", "trayer-black": "error", "trayer-light": "request",
               "xfce4-panel": "request", "xfce4-panel-light": "error"}


def popover_by_icon(icon, last):
    """None once the shown popover sits by the icon: centred on it, kept 8 px
    inside the work area, 4 px below it or, on a bottom panel, above it; else
    what is wrong."""
    p = popover_shown()
    if not p:
        return "not shown"
    g, a = p[1], work_area()
    last.update(popover=g, icon=icon, area=a)
    want_x = min(max(icon["x"] + icon["w"] / 2 - 340 / 2, a["x"] + 8), a["x"] + a["w"] - 340 - 8)
    if abs(g["x"] - want_x) > 1:
        return "not at x %s" % want_x
    if g["y"] != icon["y"] + icon["h"] + 4 and g["y"] + g["h"] != min(icon["y"] - 4, a["y"] + a["h"]):
        return "not 4 px below or above the icon"
    return None


def wait_popover_by(icon, what):
    """Waits until the popover sits by icon() (the icon's box, read anew)."""
    last = {}
    try:
        # The page's height report resizes and moves it once more.
        wait_for("the %s popover by the icon" % what,
                 lambda: popover_by_icon(icon(), last) is None and
                 (time.sleep(0.3) or popover_by_icon(icon(), last) is None))
    except AssertionError:
        print("last seen:", last, file=sys.stderr)
        raise


def wait_popover_by_icon(app, what):
    wait_popover_by(lambda: tray_icon(app)[1], what)


def move_xfce_panel(app, ctl):
    """The Xfce panel goes from the bottom to the top while the program runs;
    a popover opened without a click (as a pairing request opens it) drops
    from the icon's new place."""
    _, before = tray_icon(app)
    assert before["y"] > 700, before
    run("xfconf-query", "-c", "xfce4-panel", "-p", "/panels/panel-1/position", "-s", "p=6;x=0;y=0")
    wait_for("the icon at the top", lambda: tray_icon(app)[1]["y"] < 100)
    ctl.run("popover\n")
    wait_popover_by_icon(app, "moved panel's")
    shot("xfce-moved")


def switch_xfce_dark_mode(app):
    """The panel's dark mode goes off and on again while the program runs; the
    panel keeps publishing its old tray colours. Each time, once the panel has
    repainted, the glyph stands out again within a few seconds."""
    for dark, name in (("false", "xfce4-panel-switched-light"), ("true", "xfce4-panel-switched-dark")):
        run("xfconf-query", "-c", "xfce4-panel", "-p", "/panels/dark-mode", "-s", dark)
        # The limit is the few seconds a user would wait, not the loaded machine's.
        wait_contrast(app, name, timeout=15)


def case_panel(data):
    """The glyph on one of Debian's panels (XSESSION_PANEL): it stands out from
    the panel, plain and badged; the pictures are kept for a look."""
    panel = os.environ["XSESSION_PANEL"]
    for scene in ("idle", PANEL_BADGE[panel]):
        ctl_dir = os.path.join(data, "ctl-" + scene)
        app = App(data, extra={"ORBILUNE_DEMO": scene, "ORBILUNE_DEV_CTL": ctl_dir})
        try:
            wait_contrast(app, "%s-%s" % (panel, scene))
            if panel == "xfce4-panel" and scene == "idle":
                wait_for("the control directory", lambda: os.path.isdir(ctl_dir))
                move_xfce_panel(app, Ctl(ctl_dir))
                switch_xfce_dark_mode(app)
            app.assert_no_gtk_criticals()
        finally:
            app.stop()


def case_tray_moved(data):
    """trayer ends and starts again on the bottom edge while the program runs:
    the icon goes with it, and a popover opened without a click drops from its
    new place, not from where the icon was at start."""
    ctl_dir = os.path.join(data, "ctl")
    app = App(data, extra={"ORBILUNE_DEV_CTL": ctl_dir})
    panel = None
    try:
        _, icon = tray_icon(app)
        assert icon["y"] < 100, icon
        wait_for("the control directory", lambda: os.path.isdir(ctl_dir))
        os.kill(int(os.environ["XSESSION_PANEL_PID"]), 15)
        wait_for("the icon out of the tray", lambda: not one_window("Orbilune", lambda g: 16 <= g["w"] < 64 and
                                                                     g["mapped"]))
        panel = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                  "--width", "200", "--height", "24", "--transparent", "false"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the icon at the bottom", lambda: tray_icon(app)[1]["y"] > 700)
        Ctl(ctl_dir).run("popover\n")
        wait_popover_by_icon(app, "re-embedded icon's")
        shot("tray-moved")
        app.assert_no_gtk_criticals()
    finally:
        app.stop()
        if panel:
            panel.terminate()
            panel.wait(10)


def tooltip_shown():
    """The program's tooltip window, when one is on the screen."""
    for line in run("xwininfo", "-root", "-children").splitlines():
        if '("orbilune"' not in line:
            continue
        wid = line.split()[0]
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" in run("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False):
            g = info(int(wid, 16))
            if g and g["mapped"]:
                return wid
    return None


def case_tray_tooltip(data):
    """The icon's tooltip goes while the popover is shown, however the
    popover was opened, and comes back once it has hidden."""
    ctl_dir = os.path.join(data, "ctl")
    app = App(data, extra={"ORBILUNE_DEV_CTL": ctl_dir})
    try:
        _, icon = tray_icon(app)
        cx, cy = icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2
        wait_for("the control directory", lambda: os.path.isdir(ctl_dir))
        run("xdotool", "mousemove", str(cx), str(cy))
        wait_for("the tooltip over the icon", tooltip_shown)
        Ctl(ctl_dir).run("popover\n")  # as a pairing request opens it, the pointer resting on the icon
        wait_for("the popover", popover_shown)
        wait_for("the tooltip to go", lambda: not tooltip_shown())
        # The pointer moves on over the icon: still no tooltip. Nothing to
        # wait for here but the time a tooltip takes to come (half a second).
        for dx, dy in ((1, 0), (0, 1), (-1, 0)):
            run("xdotool", "mousemove", str(cx + dx), str(cy + dy))
            time.sleep(0.7)
            assert not tooltip_shown(), "a tooltip over the popover"
        assert popover_shown()
        shot("tooltip-popover")
        click(300, 500)  # elsewhere: the popover hides ...
        wait_for("the popover to hide", popover_hidden)
        run("xdotool", "mousemove", str(cx), str(cy))
        wait_for("the tooltip again", tooltip_shown)  # ... and the tooltip is back
        app.assert_no_gtk_criticals()
    finally:
        app.stop()


def active_window():
    out = run("xprop", "-root", "_NET_ACTIVE_WINDOW", check=False)
    m = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
    return int(m.group(1), 16) if m else 0


def box_of(im, rgb, box, tol=40):
    """(left, top, right, bottom) of the pixels within tol of rgb inside box, or None."""
    found = None
    for y in range(box[1], box[3]):
        for x in range(box[0], box[2]):
            if all(abs(a - b) <= tol for a, b in zip(im.getpixel((x, y))[:3], rgb)):
                found = (min(found[0], x), min(found[1], y), max(found[2], x), max(found[3], y)) if found else (x, y, x, y)
    return found


ACCENT = (0x14, 0x68, 0xe8)  # the light theme's primary button


def finish_button(g):
    # The setup page's primary button in its foot, once the page has drawn it.
    im = ImageGrab.grab(xdisplay=os.environ["DISPLAY"])
    b = box_of(im, ACCENT, (g["x"] + g["w"] // 2, g["y"] + g["h"] - 70, g["x"] + g["w"], g["y"] + g["h"]))
    return b if b and b[2] - b[0] > 30 and b[3] - b[1] > 15 else None


def case_xfwm4(data):
    """Under xfwm4 (XSESSION_WM=xfwm4): Finish on the last setup step closes the
    wizard and opens the popover, which holds the focus, so that a click on
    another window hides it."""
    other = subprocess.Popen(["xev", "-name", "Other window", "-geometry", "240x160+40+520"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = App(data, show="setup:5")
    try:
        _, og = wait_for("the other window", lambda: one_window("Other window", lambda g: g["mapped"]))
        wid, g = wait_for("the setup window", lambda: one_window("Set up Orbilune", lambda g: g["mapped"]))
        wait_for("the setup window active", lambda: active_window() == wid)
        button = wait_for("the Finish button", lambda: finish_button(g))
        shot("xfwm4-setup")
        click((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        wait_for("the setup window to close", lambda: not windows_named("Set up Orbilune"))
        pid, _ = wait_for("the popover", popover_shown)
        wait_for("the popover as the active window (now 0x%x)" % active_window(), lambda: active_window() == pid)
        assert run("xdotool", "getwindowfocus").strip() == str(pid), "the popover has the keyboard"
        shot("xfwm4-popover")
        click(og["x"] + og["w"] // 2, og["y"] + og["h"] // 2)
        wait_for("the popover to hide", popover_hidden)
        app.assert_no_gtk_criticals()
    finally:
        app.stop()
        other.terminate()
        other.wait(10)


def setup_snapshot(ctl, name):
    """The program's own picture of the setup window, once the page has drawn
    its primary button: (path, size)."""
    path = os.path.join(OUTDIR, name + "-setup.png")

    def drawn():
        ctl.run("snap %s %s\n" % (OUTDIR, name))
        if not os.path.exists(path):
            return None
        with Image.open(path) as im:
            im = im.convert("RGB")
            w, h = im.size
            b = box_of(im, ACCENT, (w // 2, h - h * 70 // 500, w, h))
            return (path, im.size) if b and b[2] - b[0] > 30 else None
    return wait_for("the setup page in its snapshot", drawn)


def case_wayland(data):
    """In a Wayland session (XSESSION_WAYLAND=1) the program takes XWayland,
    where its windows can be placed, kept above and stuck; with no X display
    at all it runs on Wayland itself and says what it then cannot do."""
    assert os.environ.get("WAYLAND_DISPLAY") and os.environ.get("DISPLAY"), "not a Wayland session"
    assert "GDK_BACKEND" not in os.environ, "a Wayland session does not choose GTK's back end"
    ctl_dir = os.path.join(data, "ctl")
    app = App(os.path.join(data, "xwayland"), show="setup", extra={"ORBILUNE_DEV_CTL": ctl_dir})
    try:
        wait_for("the setup window on XWayland's display", lambda: one_window("Set up Orbilune", lambda g: g["mapped"]))
        tree = run("xwininfo", "-root", "-tree")
        assert '"Set up Orbilune": ("orbilune" "Orbilune")' in tree, tree
        assert "display: X11 through XWayland" in app.log_text(), app.log_text()
        wait_for("the control directory", lambda: os.path.isdir(ctl_dir))
        _, size = setup_snapshot(Ctl(ctl_dir), "xwayland")
        assert size == (560, 500), size
        app.assert_no_gtk_criticals()
    finally:
        app.stop()

    native_ctl = os.path.join(data, "native-ctl")
    app = App(os.path.join(data, "native"), show="setup", extra={"ORBILUNE_DEV_CTL": native_ctl}, drop=("DISPLAY",))
    try:
        wait_for("the control directory", lambda: os.path.isdir(native_ctl))
        setup_snapshot(Ctl(native_ctl), "native")
        text = app.log_text()[app.log_start:]
        assert "display: Wayland, without X11: the popover and the mirror window cannot be placed" in text, text
        assert not windows_named("Set up Orbilune"), "a window on XWayland's display"
    finally:
        app.stop()


CASES = {"tray_popover": case_tray_popover, "tray_bottom": case_tray_edge, "tray_left": case_tray_edge, "windows_keys": case_windows_keys, "mirror": case_mirror,
         "mirror_pinned": case_mirror_pinned, "appearance": case_appearance, "xfwm4": case_xfwm4,
         "wayland": case_wayland, "panel": case_panel, "tray_moved": case_tray_moved,
         "tray_tooltip": case_tray_tooltip}
CASES.update(CASES_SNI)

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as d:
        try:
            CASES[CASE](d)
        except BaseException:
            # A run that fails on a loaded machine is read from its log alone.
            log = os.path.join(OUTDIR, CASE + ".log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    tail = f.read().splitlines()[-80:]
                sys.stderr.write("--- the program's log, last %d lines\n%s\n" % (len(tail), "\n".join(tail)))
            raise
    print(CASE + ": ok")
