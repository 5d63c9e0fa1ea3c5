"""The program's pages read as a screen reader reads them, over AT-SPI.

    import a11y
    a11y.start_bus()                          # before the program starts
    env.update(a11y.PROGRAM_ENV)              # the program joins the a11y bus
    text = a11y.window_text(pid, "Set up Orbilune")   # all text of that window, or None
    a11y.wait_text(pid, "Orbilune", lambda t: "Recent phones" in t)
    x, y = a11y.wait_centre(pid, "Orbilune", "Dismiss")  # screen point of a named button, to click

xsession.sh switches accessibility off for everything it starts (NO_AT_BRIDGE,
GTK_A11Y); a program started with PROGRAM_ENV joins the session's a11y bus
again, and WebKit hands its pages' text to that bus. The texts of a window's
accessible objects are joined with line ends, embedded-object marks dropped,
so a test looks for phrases in it, not for exact layout.
"""
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# An empty value switches the bridge back on; "none" would keep it off.
PROGRAM_ENV = {"NO_AT_BRIDGE": "0", "GTK_A11Y": "atspi"}


def start_bus():
    """Starts the session's accessibility bus and its registry, so that a
    program started next joins them at once instead of waiting on their start."""
    Atspi.get_desktop(0).get_child_count()


def bus_address():
    """The session's accessibility bus: a program on a session bus of its own
    joins this one when AT_SPI_BUS_ADDRESS names it."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0]


def _app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def _texts(node, out, depth=0):
    if node is None or depth > 60:
        return
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the one call that names the interface
            text = node.get_text_iface()
        if text is not None:
            out.append(text.get_text(0, text.get_character_count()).replace("\ufffc", " "))
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return  # a node that went away while we read
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        _texts(child, out, depth + 1)


def window_text(pid, title):
    """The text of the program's top-level windows named `title`, or None when it has none."""
    app = _app(pid)
    if app is None:
        return None
    found = []
    try:
        count = app.get_child_count()
    except gi.repository.GLib.Error:
        return None
    for i in range(count):
        try:
            frame = app.get_child_at_index(i)
            if frame is None or frame.get_name() != title:
                continue
        except gi.repository.GLib.Error:
            continue
        _texts(frame, found)
    return "\n".join(t for t in found if t.strip()) if found else None


def wait_text(pid, title, pred, timeout=40.0, step=0.2):
    """The window's text once pred(text) holds; else the last text read (or None)."""
    end = time.monotonic() + timeout
    text = None
    while True:
        text = window_text(pid, title)
        if text is not None and pred(text):
            return text
        if time.monotonic() > end:
            return text
        time.sleep(step)


def _find(node, pred, depth=0):
    if node is None or depth > 60:
        return None
    try:
        if pred(node):
            return node
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return None
    for i in range(count):
        try:
            hit = _find(node.get_child_at_index(i), pred, depth + 1)
        except gi.repository.GLib.Error:
            continue
        if hit is not None:
            return hit
    return None


def checked(pid, name):
    """Whether the check box whose name ends with `name` is ticked; None when there is none."""
    app = _app(pid)
    if app is None:
        return None
    box = _find(app, lambda n: n.get_role() == Atspi.Role.CHECK_BOX and (n.get_name() or "").endswith(name))
    if box is None:
        return None
    try:
        return box.get_state_set().contains(Atspi.StateType.CHECKED)
    except gi.repository.GLib.Error:
        return None


def _button_named(node, name):
    """Whether node is a push button whose name or text is `name` (an icon ligature before it allowed)."""
    if node.get_role() != Atspi.Role.PUSH_BUTTON:
        return False
    label = (node.get_name() or "").strip()
    if not label:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            text = node.get_text_iface()
        label = text.get_text(0, text.get_character_count()).strip() if text else ""
    return label == name or label.endswith(" " + name)


def button_centre(pid, title, name):
    """The screen point at the middle of the button `name` (its text, an icon
    ligature before it allowed) in the program's window `title`, or None."""
    app = _app(pid)
    if app is None:
        return None
    try:
        for i in range(app.get_child_count()):
            frame = app.get_child_at_index(i)
            if frame is None or frame.get_name() != title:
                continue
            node = _find(frame, lambda n: _button_named(n, name))
            if node is None:
                continue
            r = node.get_extents(Atspi.CoordType.SCREEN)
            if r.width > 0 and r.height > 0:
                return r.x + r.width // 2, r.y + r.height // 2
    except gi.repository.GLib.Error:
        return None
    return None


def wait_centre(pid, title, name, timeout=40.0, step=0.2):
    end = time.monotonic() + timeout
    while True:
        found = button_centre(pid, title, name)
        if found or time.monotonic() > end:
            return found
        time.sleep(step)
