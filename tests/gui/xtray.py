"""The XEmbed tray of the display in $DISPLAY, read through libX11 itself.

    xtray.py owner     prints the tray manager's window (0x...) and exits 0,
                       or exits 1 while no tray owns the screen's selection

    import xtray; xtray.owner() -> window id or 0
"""
import ctypes
import ctypes.util
import os
import sys

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XGetSelectionOwner.restype = ctypes.c_ulong
_x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XDefaultScreen.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]


def owner():
    dpy = _x.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not dpy:
        raise OSError("cannot open display " + os.environ["DISPLAY"])
    try:
        sel = ("_NET_SYSTEM_TRAY_S%d" % _x.XDefaultScreen(dpy)).encode()
        return _x.XGetSelectionOwner(dpy, _x.XInternAtom(dpy, sel, 0))
    finally:
        _x.XCloseDisplay(dpy)


if __name__ == "__main__":
    if sys.argv[1:] != ["owner"]:
        sys.exit("usage: xtray.py owner")
    w = owner()
    if w:
        print("0x%x" % w)
    sys.exit(0 if w else 1)
