"""A stand-in desktop notification service (org.freedesktop.Notifications) on
the session bus that DBUS_SESSION_BUS_ADDRESS names, for the GUI tests.

    notifications.py LOG [CAPABILITY...]

Announces the capabilities given, answers Notify with a fresh id and
CloseNotification with nothing, and appends one JSON line per call to LOG:
{"call": "Notify", "id": 1, "summary": ..., "body": ..., "replaces": 0} or
{"call": "CloseNotification", "id": 1}. Prints "ready" once it owns the name.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>"""


def main():
    log_path, caps = sys.argv[1], sys.argv[2:]
    state = {"next": 1}

    def record(entry):
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = replaces or state["next"]
            state["next"] += 1
            record({"call": "Notify", "id": nid, "summary": summary, "body": body, "replaces": replaces})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            record({"call": "CloseNotification", "id": params.unpack()[0]})
            invocation.return_value(None)
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "orbilune-tests", "1", "1.2")))

    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/Notifications", info, on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, lambda c, n: print("ready", flush=True), lambda c, n: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
