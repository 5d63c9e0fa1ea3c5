#!/usr/bin/python3
"""What only the real WebKitGTK can show about the pages: every font face loads,
the token cascade resolves the same, local storage keeps the style across a
reload, and a filled icon is drawn filled. Runs under a display (xvfb-run).

The pages are served from desktop/ui on the app's own scheme, with a small
stand-in for the page API; the bridge with real commands is the platform's."""
import json
import os
import sys
import tempfile

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

UI = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "desktop", "ui"))
# Only ends a broken run: every wait below returns at its event, however slow the machine.
LIMIT = 120
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".txt": "text/plain"}

MOCK = r"""
window.__QB_PLATFORM = %(platform)s; window.__QB_HOST = 'linux';
(function () {
  const settings = %(settings)s;
  const clone = (v) => v == null ? v : JSON.parse(JSON.stringify(v));
  let cur = clone(settings);
  const state = { menu: 'idle', discoverable: true, recents: [], screen: { available: false } };
  const handle = { label: 'popover', hide: () => Promise.resolve(), minimize: () => Promise.resolve(), onFocusChanged: () => Promise.resolve(() => {}) };
  window.__calls = []; window.__args = []; window.__listeners = {};
  window.__ORBILUNE__ = {
    core: { invoke(cmd, args) {
      window.__calls.push(cmd); window.__args.push([cmd, args]);
      if (cmd === 'get_settings') return Promise.resolve(clone(cur));
      if (cmd === 'get_state') return Promise.resolve(clone(state));
      if (cmd === 'set_setting') { cur = Object.assign({}, cur, { [args.key]: args.value }); return Promise.resolve(clone(cur)); }
      return Promise.resolve(null);
    } },
    event: { listen: (name, cb) => { window.__listeners[name] = cb; return Promise.resolve(() => {}); } },
    window: { getCurrentWindow: () => handle },
  };
})();
"""

FACES = ([["Material Symbols Rounded", 400], ["Material Symbols Sharp", 400]]
         + [["IBM Plex Sans", w] for w in (400, 500, 600, 700)]
         + [["IBM Plex Mono", w] for w in (400, 500, 600)]
         + [["Nunito", w] for w in (400, 600, 700, 800)]
         + [["Baloo 2", w] for w in (500, 600, 700, 800)])

TOKEN_PAGE = ("<!doctype html><html><head><link rel='stylesheet' href='tokens.css'></head><body style='margin:0;background:#fff'>"
              "<div class='titlebar'><span class='t'>T</span><div class='caption'><button>x</button></div></div>"
              "<span class='ic' id='i0' style='font-size:64px;color:#000'>check_box</span>"
              "<span class='ic fill' id='i1' style='font-size:64px;color:#000'>check_box</span></body></html>")

# Loads the foundation but never asks for settings: its style can only come from storage.
BARE_PAGE = "<!doctype html><html><head><link rel='stylesheet' href='tokens.css'></head><body><script src='common.js'></script></body></html>"


class Harness:
    def __init__(self, extensions=None):
        """extensions: a directory of web-process extensions to load (the program's)."""
        self.data = tempfile.mkdtemp(prefix="orbilune-parity-")
        manager = WebKit2.WebsiteDataManager(base_data_directory=self.data, base_cache_directory=self.data)
        self.ctx = WebKit2.WebContext.new_with_website_data_manager(manager)
        if extensions:
            self.ctx.set_web_extensions_directory(extensions)
        self.ctx.register_uri_scheme("orbilune-ui", self.serve)
        sec = self.ctx.get_security_manager()
        sec.register_uri_scheme_as_secure("orbilune-ui")
        sec.register_uri_scheme_as_cors_enabled("orbilune-ui")
        self.pages = {"tokens-check.html": TOKEN_PAGE.encode(), "bare.html": BARE_PAGE.encode()}
        self.view = None
        self.win = None
        self.late = {}  # path -> ms: files served that much later, as a loaded machine does

    def serve(self, req):
        path = req.get_path().lstrip("/")
        if path in self.late:
            GLib.timeout_add(self.late.pop(path), lambda: self.serve(req) and False)
            return
        body = self.pages.get(path)
        if body is None:
            full = os.path.realpath(os.path.join(UI, path))
            if not full.startswith(UI + os.sep) or not os.path.isfile(full):
                req.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
                return
            with open(full, "rb") as f:
                body = f.read()
        ext = os.path.splitext(path)[1]
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body))
        req.finish(stream, len(body), TYPES.get(ext, "application/octet-stream"))

    def open(self, page, platform="mac", settings=None):
        self.open_with(page, MOCK % {"platform": json.dumps(platform), "settings": json.dumps(settings)})

    def open_with(self, page, script, size=(420, 640), prepare=None):
        """A fresh view of `page` with `script` run before the page's own; prepare(view)
        runs before the page loads."""
        if self.win:
            self.win.destroy()
        ucm = WebKit2.UserContentManager()
        ucm.add_script(WebKit2.UserScript.new(script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView(web_context=self.ctx, user_content_manager=ucm)
        self.win = Gtk.OffscreenWindow()
        self.win.set_default_size(*size)
        self.win.add(self.view)
        self.win.show_all()
        if prepare:
            prepare(self.view)
        self.load("orbilune-ui://localhost/" + page)

    @staticmethod
    def run(loop, what):
        """Runs loop until its event quits it; fails when LIMIT seconds pass first."""
        late = []

        def expire():
            late.append(True)
            loop.quit()
            return GLib.SOURCE_REMOVE
        source = GLib.timeout_add_seconds(LIMIT, expire)
        loop.run()
        if late:
            raise RuntimeError(f"{what}: nothing within {LIMIT} s")
        GLib.source_remove(source)

    def load(self, uri=None):
        loop = GLib.MainLoop()

        def changed(view, event):
            if event == WebKit2.LoadEvent.FINISHED:
                loop.quit()
        hid = self.view.connect("load-changed", changed)
        if uri:
            self.view.load_uri(uri)
        else:
            self.view.reload()
        self.run(loop, "loading " + (uri or "a reload"))
        self.view.disconnect(hid)

    def js(self, body):
        """Runs an async function body in the page and returns its JSON result."""
        loop = GLib.MainLoop()
        out = {}

        def done(view, res):
            try:
                out["v"] = view.call_async_javascript_function_finish(res).to_json(0)
            except GLib.Error as e:
                out["e"] = e.message
            loop.quit()
        self.view.call_async_javascript_function("return JSON.stringify(await (async () => {" + body + "})());",
                                                 -1, None, None, None, None, done)
        self.run(loop, "a script")
        if "e" in out:
            raise RuntimeError(out["e"])
        return json.loads(json.loads(out["v"]))

    def snapshot(self):
        loop = GLib.MainLoop()
        out = {}

        def done(view, res):
            out["s"] = view.get_snapshot_finish(res)
            loop.quit()
        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)
        self.run(loop, "a snapshot")
        return out["s"]


def ink(surface, rect):
    """Share of dark pixels inside rect (CSS px at scale 1) of an ARGB32 cairo surface."""
    stride = surface.get_stride()
    data = surface.get_data()
    x0, y0, w, h = (int(round(v)) for v in rect)
    dark = 0
    for y in range(y0, y0 + h):
        row = y * stride
        for x in range(x0, x0 + w):
            b, g, r = data[row + 4 * x], data[row + 4 * x + 1], data[row + 4 * x + 2]
            if r + g + b < 3 * 128:
                dark += 1
    return dark / max(1, w * h)


def main():
    h = Harness()
    results = []

    def check(name, got, want):
        ok = got == want
        results.append(ok)
        print(("ok" if ok else "not ok") + " - " + name + ("" if ok else f": got {got!r}, want {want!r}"))

    h.open("tokens-check.html")
    faces = h.js("const out = []; for (const [f, w] of %s) { const s = w + ' 16px \"' + f + '\"'; "
                 "const l = await document.fonts.load(s, 'abc'); out.push([f, w, l.length, document.fonts.check(s, 'abc')]); } return out;"
                 % json.dumps(FACES))
    check("every font face loads", faces, [[f, w, 1, True] for f, w in FACES])

    combos = [
        ({}, {"--accent": "#1468e8", "--radius": "12px", "--pop-w": "340px"}),
        ({"data-platform": "windows", "data-theme": "dark"}, {"--accent": "#4cc2ff", "--knob": "#000000", "--success": "#4cd472", "--pop-w": "360px"}),
        ({"data-platform": "windows", "data-style": "signal"}, {"--accent": "#c6f432", "--radius": "4px", "--icon-font": '"Material Symbols Sharp"', "--pop-w": "360px"}),
        ({"data-style": "soft", "data-theme": "dark"}, {"--btn-radius": "999px", "--accent": "#64d2ff", "--display-font": '"Baloo 2", "Nunito", sans-serif'}),
    ]
    for attrs, want in combos:
        got = h.js("const r = document.documentElement; for (const a of ['data-platform','data-style','data-theme']) r.removeAttribute(a);"
                   "for (const [k, v] of Object.entries(%s)) r.setAttribute(k, v); const cs = getComputedStyle(r);"
                   "return Object.fromEntries(%s.map((n) => [n, cs.getPropertyValue(n).trim()]));" % (json.dumps(attrs), json.dumps(list(want))))
        check("tokens " + json.dumps(attrs), got, want)
    got = h.js("document.documentElement.setAttribute('data-platform', 'windows');"
               "return getComputedStyle(document.querySelector('.titlebar')).paddingRight;")
    check("the title bar makes room for its caption", got, "138px")

    h.js("document.documentElement.removeAttribute('data-platform'); await document.fonts.load('64px \"Material Symbols Rounded\"', 'check_box');"
         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;")
    rects = h.js("return ['i0', 'i1'].map((i) => { const b = document.getElementById(i).getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; });")
    shot = h.snapshot()
    outlined, filled = ink(shot, rects[0]), ink(shot, rects[1])
    check(f"a filled icon is drawn filled (ink {filled:.2f} vs {outlined:.2f})", outlined > 0.05 and filled > 1.5 * outlined, True)

    h.open("popover.html", "mac", {"style": "Signal", "appearance": "Light", "trustDefault": True, "showStats": True})
    got = h.js("while (!document.querySelector('#panel .head')) await new Promise((r) => setTimeout(r, 20));"
               "return [document.documentElement.dataset.style, localStorage.getItem('qb.style'), document.getElementById('panel').innerText.split('\\n')[0]];")
    check("the popover renders and stores its style", got, ["signal", "signal", "cast"])
    shots = os.environ.get("ORBILUNE_PARITY_SHOTS")
    if shots:
        h.snapshot().write_to_png(os.path.join(shots, "webkit-popover-idle-signal.png"))
    h.open("bare.html")
    got = h.js("return [document.documentElement.dataset.style, localStorage.getItem('qb.style'), window.__calls.length];")
    check("local storage keeps the style for the next page", got, ["signal", "signal", 0])
    h.load()
    got = h.js("return [document.documentElement.dataset.style, document.documentElement.dataset.platform];")
    check("and across a reload", got, ["signal", "mac"])

    # A style whose faces come after the redrawn view was measured: the last
    # height reported is the panel's with those faces (WebKit's fonts.ready
    # does not wait for faces that a later layout asks for).
    soft = ["Nunito-400", "Nunito-600", "Nunito-700", "Nunito-800", "Baloo2-500", "Baloo2-600", "Baloo2-700", "Baloo2-800"]
    h.late = {"fonts/%s.woff2" % f: 500 for f in soft}
    h.open("popover.html", "mac", {"style": "Native", "appearance": "Light", "trustDefault": True, "showStats": True})
    got = h.js("while (!document.querySelector('#panel .head')) await new Promise((r) => setTimeout(r, 20));"
               "await document.fonts.ready; window.__args.length = 0;"
               "window.__listeners.settings({ payload: { style: 'Soft', appearance: 'Light', trustDefault: true, showStats: true } });"
               "const nunito = () => [...document.fonts].filter((f) => f.family === 'Nunito');"
               "while (!nunito().some((f) => f.status === 'loaded') || [...document.fonts].some((f) => f.status === 'loading'))"
               "  await new Promise((r) => setTimeout(r, 20));"
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
               "const reports = window.__args.filter((c) => c[0] === 'popover_resize').map((c) => c[1].height);"
               "return [document.documentElement.dataset.style, reports.at(-1) === Math.ceil(document.getElementById('panel').getBoundingClientRect().height)];")
    check("a late face brings a new height report", got, ["soft", True])
    h.late = {}

    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
