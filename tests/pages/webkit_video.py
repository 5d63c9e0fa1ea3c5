#!/usr/bin/python3
"""The mirror page's real decode in WebKitGTK (GStreamer's H.264 decoder) under a
display (xvfb-run): ffmpeg makes a green, a red and a blue test pattern of known size,
the access units go through the page's own channel handler, and the page must log its
first frame with that size and show each colour in the centre of its screen. The
green one comes first and as a phone encoder sends it: SPS and PPS in a message of
their own, the key frames without them. Then the toolbar's screenshot (encoded in a
worker) must give a PNG of the blue picture, and a stream whose SPS claims
profile_idc 0 must bring the refusal message, logged once, with no decoder per key
frame. Last, a phone's full size at 60 fps from a worker at the stream's own pace: fresh
players drop nothing before their first frame or in the second after it, and a page
held up for half a second's messages drops to the next key frame and logs the drop."""
import base64
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import webkit_parity as wp  # noqa: E402
from webkit_parity import Gio, GLib, WebKit2  # noqa: E402

W, H = 320, 640

MOCK = r"""
window.__QB_PLATFORM = 'mac'; window.__QB_HOST = 'linux';
(function () {
  const settings = { appearance: 'System', style: 'Native', frame: 'Auto', mirror: {}, keepOnTop: false, dim: false, keysAsText: true, showTouches: true };
  const state = { menu: 'live', peer: { id: 'p', name: 'Pixel 8', model: 'Pixel 8' }, control: { enabled: true, known: true }, screen: { available: false }, demo: false };
  const handle = { label: 'mirror', setSize: () => Promise.resolve(), outerPosition: () => Promise.resolve({ x: 0, y: 0 }), scaleFactor: () => Promise.resolve(1), onFocusChanged: () => Promise.resolve(() => {}) };
  window.__logs = []; window.__chans = []; window.__shots = [];
  // As the page API's: the program's web-process reader hands each message whole.
  const nativeChannel = window.__orbiluneNativeChannel;
  delete window.__orbiluneNativeChannel;
  window.__got = 0;
  class Channel {
    constructor() {
      window.__chans.push(this);
      this.onmessage = null;
      this.native = typeof nativeChannel === 'function' &&
        nativeChannel(1, (m) => { window.__got++; if (this.onmessage) this.onmessage(m); });
    }
    toJSON() { return { __channel: 1 }; }
  }
  window.__ORBILUNE__ = {
    core: { Channel, invoke(cmd, args) {
      if (cmd === 'log_ui') window.__logs.push(args.msg);
      if (cmd === 'save_screenshot') window.__shots.push(args.pngBase64);
      if (cmd === 'get_settings') return Promise.resolve(JSON.parse(JSON.stringify(settings)));
      if (cmd === 'get_state') return Promise.resolve(JSON.parse(JSON.stringify(state)));
      return Promise.resolve(null);
    } },
    event: { listen: () => Promise.resolve(() => {}) },
    window: { getCurrentWindow: () => handle },
    dpi: { LogicalSize: function (w, h) { this.width = w; this.height = h; } },
  };
})();
"""


ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXTENSIONS = os.environ.get("ORBILUNE_WEB_EXTENSIONS_DIR", os.path.join(ROOT, "build", "debug", "web-extensions"))


class Pipe:
    """The program's side of the page's channel: the pipe's reading end goes to the web
    process when the page asks for it; frames are written as the pipe takes them."""

    def __init__(self, view):
        self.r, self.w = os.pipe2(os.O_CLOEXEC)
        os.set_blocking(self.w, False)
        self.out = bytearray()
        self.watch = None
        self.asked = 0
        view.connect("user-message-received", self.on_message)

    def on_message(self, view, msg):
        if msg.get_name() != "orbilune.channel":
            return False
        self.asked += 1
        fds = Gio.UnixFDList.new_from_array([self.r]) if self.r is not None else None
        self.r = None
        msg.send_reply(WebKit2.UserMessage.new_with_fd_list("orbilune.channel", None, fds))
        return True

    def send(self, messages, every_ms=35):
        """Frames the messages into the pipe one by one, every_ms apart, as a phone sends them."""
        todo = list(messages)

        def next_one():
            m = todo.pop(0)
            self.out += len(m).to_bytes(4, "big") + m
            self.flush()
            return bool(todo)
        if todo and next_one():
            GLib.timeout_add(every_ms, next_one)

    def flush(self, *_):
        try:
            while self.out:
                del self.out[:os.write(self.w, self.out)]
        except BlockingIOError:
            if self.watch is None:
                self.watch = GLib.io_add_watch(self.w, GLib.IO_OUT, self.writable)
        return False

    def writable(self, *_):
        self.watch = None
        self.flush()
        return False


def pictures(messages):
    """The messages that hold a slice: each one is a frame to draw."""
    return sum(1 for m in messages if any(m[i + 3] & 0x1F in (1, 5) for i in range(9, len(m) - 3) if m[i:i + 3] == b"\0\0\1"))


def pattern(colour):
    out = os.path.join(tempfile.mkdtemp(prefix="orbilune-video-"), colour + ".h264")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"color={colour}:s={W}x{H}:r=30:d=0.5",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline",
                    "-x264-params", "aud=1:keyint=5", "-f", "h264", out], check=True)
    with open(out, "rb") as f:
        data = f.read()
    # Access units start at each access-unit delimiter.
    cuts = [i for i in range(len(data) - 4) if data[i:i + 4] == b"\0\0\0\1" and data[i + 4] & 0x1F == 9]
    return [data[a:b] for a, b in zip(cuts, cuts[1:] + [len(data)])]


def split_params(aus):
    """Each access unit's SPS and PPS moved into a unit of their own before it."""
    out = []
    for au in aus:
        nals = [n.rstrip(b"\0") for n in au.split(b"\0\0\1")]
        nals = [n for n in nals if n]
        params = [n for n in nals if n[0] & 0x1F in (7, 8)]
        if params:
            out.append(b"".join(b"\0\0\0\1" + n for n in params))
        out.append(b"".join(b"\0\0\0\1" + n for n in nals if n[0] & 0x1F not in (7, 8)))
    return out


def message(pts, au, key=None):
    if key is None:
        key = any(au[i + 3] & 0x1F == 5 for i in range(len(au) - 3) if au[i:i + 3] == b"\0\0\1")
    return pts.to_bytes(8, "big") + bytes([1 if key else 0]) + au


BIG_W, BIG_H, BIG_FPS, BIG_GOP, BIG_FRAMES = 1080, 2340, 60, 24, 96


def big_stream():
    """A detailed still (under noise) at a phone's size, held, key frames every BIG_GOP:
    channel messages cut at the delimiters, which are left out."""
    out = os.path.join(tempfile.mkdtemp(prefix="orbilune-video-"), "big.h264")
    still = (f"testsrc2=s={BIG_W}x{BIG_H}:r={BIG_FPS},trim=end_frame=1,noise=alls=20:allf=u,"
             f"loop=loop={BIG_FRAMES - 1}:size=1,setpts=N/{BIG_FPS}/TB")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", still,
                    "-frames:v", str(BIG_FRAMES), "-r", str(BIG_FPS), "-c:v", "libx264", "-preset", "ultrafast",
                    "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", str(BIG_GOP),
                    "-x264-params", "aud=1:repeat-headers=1", "-f", "h264", out], check=True, timeout=300)
    with open(out, "rb") as f:
        data = f.read()
    nals = [n.rstrip(b"\0") for n in data.split(b"\0\0\1")]
    pics, pic = [], None
    for n in (n for n in nals if n):
        if n[0] & 0x1F == 9:
            if pic:
                pics.append(pic)
            pic = []
        elif pic is not None:
            pic.append(n)
    pics.append(pic)
    period = round(1e6 / BIG_FPS)
    return [message(i * period, b"".join(b"\0\0\0\1" + n for n in p)) for i, p in enumerate(pics)]


# The feeder shared with the Chromium run: window.installFeeder and window.__feed.
with open(os.path.join(os.path.dirname(__file__), "mirror-feeder.js")) as _f:
    FEEDER = _f.read()

# A fresh player on the page's canvas fed until a second after its first frame, paced
# from there on; or, held up, until the last key frame is drawn. Its decoder is closed after.
FEED = """const p = new Player(pageView);
  const r = await window.__feed(p, { %s, until: (p, r) => p.errors > 0 || (%s) });
  if (p.dec) p.dec.close();
  return { ...r, errors: p.errors };"""
FRESH = FEED % ("paced: true", "r.firstAt !== null && performance.now() > r.firstAt + 1000")
HELD = FEED % ("hold: %d" % (BIG_FPS // 2), "r.drawn.includes(%d)")


def big_checks(h, fails):
    msgs = big_stream()
    period = round(1e6 / BIG_FPS)
    keys = [i * period for i, m in enumerate(msgs) if m[8] == 1]
    h.pages["stream.bin"] = b"".join(msgs)
    h.js(FEEDER + "\nawait window.installFeeder(%s, %d, 'stream.bin'); return true;" % (json.dumps([len(m) for m in msgs]), BIG_FPS))
    for start in range(4):
        rec = h.js(FRESH)
        drops = [r for r in rec["reasons"] if r["why"] == "decoder backlog"]
        early = [d for d in drops if rec["firstAt"] is None or d["t"] < rec["firstAt"] + 1000]
        # The frames drawn up to a second after the first one: each message's in turn.
        second = [t for t, at in zip(rec["drawn"], rec["drawnAt"]) if at <= rec["firstAt"] + 1000] if rec["drawn"] else []
        whole = second == [i * period for i in range(len(second))]
        print(f"fresh start {start}: {len(second)} drawn in the first second, {len(rec['drawn'])} in all, "
              f"drops {drops}", "ok" if not early and second and whole else "FAIL")
        if early or not second or not whole or rec["errors"]:
            fails.append(f"fresh start {start}")
    rec = h.js(HELD % keys[-1])
    drops = [r for r in rec["reasons"] if r["why"] == "decoder backlog"]
    after = [d for d in drops if rec["stalledAt"] is not None and d["at"] >= rec["stalledAt"]]
    ok = bool(after) and rec["lines"] == [d["at"] for d in drops]
    if ok:
        drop_at = after[0]["at"] * period
        nxt = next((k for k in keys if k > drop_at), None)
        ok = nxt is not None and all(t <= drop_at or t >= nxt for t in rec["drawn"]) and keys[-1] in rec["drawn"]
    print(f"held up for {BIG_FPS // 2} messages at message {rec['stalledAt']}: drops {[d['at'] for d in drops]}, logged at {rec['lines']}, "
          f"{len(rec['drawn'])} drawn", "ok" if ok else "FAIL")
    if not ok:
        fails.append("held-up page")


def main():
    if not os.path.isfile(os.path.join(EXTENSIONS, "liborbilune-channel.so")):
        print(f"FAILED: no web-process extension in {EXTENSIONS} (build first)")
        return 1
    h = wp.Harness(extensions=EXTENSIONS)
    pipes = []
    h.open_with("mirror.html", MOCK, size=(460, 780), prepare=lambda view: pipes.append(Pipe(view)))
    pipe = pipes[0]
    fails = []
    pts = 0
    for colour, want in (("0x00ff00", (0, 255, 0)), ("red", (255, 0, 0)), ("blue", (0, 0, 255))):
        aus = pattern(colour)
        if colour == "0x00ff00":
            # As a phone flags its codec-config buffer: a key frame.
            units = [(au, True if au[4] & 0x1F == 7 else None) for au in split_params(aus)]
        else:
            units = [(au, None) for au in aus]
        raw = [message(pts + i * 33333, au, key) for i, (au, key) in enumerate(units)]
        pts += len(raw) * 33333
        # Through the program's channel: every message arrives and every frame is drawn.
        ready = h.js("""
          const pause = (ms) => new Promise((r) => setTimeout(r, ms));
          while (!window.__chans.length) await pause(50);
          window.__drawn = 0;
          window.__base = window.__got;
          if (!player.__counted) {
            const draw = player.draw.bind(player);
            player.draw = (f) => { window.__drawn++; draw(f); };
            player.__counted = true;
          }
          return window.__chans[0].native;
        """)
        if not ready:
            fails.append(colour + ": no channel from the web process")
            break
        pipe.send(raw)
        got = h.js("""
          const pause = (ms) => new Promise((r) => setTimeout(r, ms));
          const n = %d, frames = %d;
          while (window.__got - window.__base < n || window.__drawn < frames) await pause(20);
          const cv = document.getElementById('cv');
          const want = %s;
          const drawn = () => {
            const px = cv.getContext('2d').getImageData(cv.width >> 1, cv.height >> 1, 1, 1).data;
            return want.every((v, i) => Math.abs(px[i] - v) < 60);
          };
          while (!drawn()) await pause(20);
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const r = cv.getBoundingClientRect();
          return { logs: window.__logs, w: cv.width, h: cv.height, cx: r.left + r.width / 2, cy: r.top + r.height / 2,
                   got: window.__got - window.__base, drawn: window.__drawn };
        """ % (len(raw), pictures(raw), json.dumps(want)))
        surface = h.snapshot()
        stride, data = surface.get_stride(), surface.get_data()
        o = int(got["cy"]) * stride + 4 * int(got["cx"])
        rgb = (data[o + 2], data[o + 1], data[o])
        ok = all(abs(a - b) < 60 for a, b in zip(rgb, want))
        ok = ok and (got["got"], got["drawn"]) == (len(raw), pictures(raw))
        print(f"{colour}: {got['got']} messages, {got['drawn']} frames drawn, canvas {got['w']}x{got['h']}, centre {rgb}",
              "ok" if ok else "FAIL")
        if not ok:
            fails.append(colour)
        if (got["w"], got["h"]) != (W, H):
            fails.append(colour + " size")
    # The screenshot: a PNG of the blue picture at the canvas's size, from the worker.
    shot = h.js('''
      screenshot();
      const pause = (ms) => new Promise((r) => setTimeout(r, ms));
      while (!window.__shots.length) await pause(20);
      const url = window.__shots[0];
      const b = Uint8Array.from(atob(url.slice(url.indexOf(',') + 1)), (c) => c.charCodeAt(0));
      const bm = await createImageBitmap(new Blob([b], { type: 'image/png' }));
      const c = document.createElement('canvas');
      c.width = bm.width; c.height = bm.height;
      const g = c.getContext('2d');
      g.drawImage(bm, 0, 0);
      return { head: url.slice(0, 22), size: [bm.width, bm.height], centre: [...g.getImageData(bm.width >> 1, bm.height >> 1, 1, 1).data.slice(0, 3)],
               worker: !window.__logs.some((m) => m.startsWith('screenshot worker')) };
    ''')
    print("screenshot:", shot)
    if shot["head"] != "data:image/png;base64," or shot["size"] != [W, H] or not shot["worker"] or \
            not all(abs(a - b) < 60 for a, b in zip(shot["centre"], (0, 0, 255))):
        fails.append("screenshot")

    # A format the decoder refuses: parameter sets before every key frame, each key frame
    # after the page has learnt of the refusal.
    aus = pattern("red")
    bad = [base64.b64encode(message(pts + i * 33333, au.replace(b"\0\0\0\1\x67\x42", b"\0\0\0\1\x67\x00", 1))).decode()
           for i, au in enumerate(aus)]
    refused = h.js('''
      const pause = (ms) => new Promise((r) => setTimeout(r, ms));
      const made = { n: 0 };
      const Real = window.VideoDecoder;
      window.VideoDecoder = class extends Real { constructor(i) { super(i); made.n++; } };
      window.VideoDecoder.isConfigSupported = (c) => Real.isConfigSupported(c);
      const ch = window.__chans[0];
      const msgs = %s;
      const feed = (m) => ch.onmessage(Uint8Array.from(atob(m), (c) => c.charCodeAt(0)).buffer);
      feed(msgs[0]);
      for (let i = 0; i < 400 && !player.refused; i++) await pause(25);
      for (const m of msgs.slice(1)) { feed(m); await pause(10); }
      await pause(300);
      return { refused: player.refused, made: made.n, title: document.getElementById('waitT').textContent,
               shown: getComputedStyle(document.getElementById('ovWait')).display !== 'none',
               lines: window.__logs.filter((m) => /^decoder refused|^decoder error/.test(m)) };
    ''' % json.dumps(bad))
    print("refused:", refused)
    if not (refused.get("refused") and refused["made"] == 1 and refused["shown"] and refused["title"] == "Video format not supported"
            and len(refused["lines"]) == 1 and refused["lines"][0].startswith("decoder refused ")):
        fails.append("refused format")

    big_checks(h, fails)

    first = [m for m in got["logs"] if m.startswith("first frame")]
    print("logs:", [m for m in got["logs"] if not m.startswith("RequestIdr")][:8])
    if first != [f"first frame {W}x{H}"]:
        fails.append("first frame line")
    if fails:
        print("FAILED:", fails)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
