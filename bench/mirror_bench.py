#!/usr/bin/python3
"""The mirror figures: the real program (release build) mirroring a 1080p60
H.264 stream from the benchmark's test phone, inside tests/gui/xsession.sh.

    tests/gui/xsession.sh /usr/bin/python3 bench/mirror_bench.py BUILD_DIR

One program session gives all four figures, each against a reference taken
in the same run (see bench/README.md):
  mirror_latency  phone's write to the frame drawn on the page's canvas, p50
                  and p99, against the same access units handed to the same
                  page's player from memory at the same pace
  mirror_drops    frames sent, received by the page and drawn, against the
                  in-memory decode's frames handed and drawn
  mirror_cpu      CPU of the program and its WebKit processes per wall second
                  while mirroring, against `ffmpeg -threads 1` decoding the file
                  and (mirror_cpu_player) against a GStreamer pipeline showing it
                  in an X window at the mirror's canvas size
ORBILUNE_BENCH_MIRROR_SECONDS (default 60, at least 5) sets the measured window;
ORBILUNE_BENCH_MIRROR_SIZE (default 1920x1080) and ORBILUNE_BENCH_MIRROR_FPS
(default 60) another stream, to see where the page keeps up (`bench/run.sh
BUILD mirror720` is 1280x720 at 60); ORBILUNE_BENCH_MIRROR_COMPOSITED=1 lets
WebKit composite inside the X session (see bench/README.md).
"""
import http.server
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "gui"))
import session  # noqa: E402

SIZE = os.environ.get("ORBILUNE_BENCH_MIRROR_SIZE", "1920x1080")
FPS = max(1, int(os.environ.get("ORBILUNE_BENCH_MIRROR_FPS", "60")))
PERIOD_US = int(1e6 / FPS + 0.5)  # as the phone makes it
WARM = 2 * FPS          # frames sent before each measured window
# The private X session turns WebKit's DMA-BUF renderer off, and with it all
# compositing; this lets WebKit composite there (its shared-memory buffers,
# software GL), as on a desktop without a GPU.
COMPOSITED = os.environ.get("ORBILUNE_BENCH_MIRROR_COMPOSITED") == "1"
# RESULT lines of another stream or drawing path than the default say which.
TAG = "".join([" stream=%s@%d" % (SIZE, FPS) if (SIZE, FPS) != ("1920x1080", 60) else "",
               " composited" if COMPOSITED else ""])
CLIP_SECONDS = 10       # the stream is this clip, looped; it starts with a key frame
PRESET = "superfast"    # CABAC and deblocking on, as phone encoders make it


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(p / 100.0 * (len(v) - 1) + 0.5))]


# ---- CPU from /proc ----

CLK_TCK = os.sysconf("SC_CLK_TCK")


def _stat_path(path, faults=False):
    """(comm, ppid, utime + stime in seconds[, minor faults]) from a stat file, or None."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    close = text.rindex(")")
    comm = text[text.index("(") + 1:close]
    fields = text[close + 2:].split()
    out = (comm, int(fields[1]), (int(fields[11]) + int(fields[12])) / CLK_TCK)
    return out + (int(fields[7]),) if faults else out


def _stat(pid):
    """(comm, ppid, utime + stime in seconds) of a process, or None."""
    return _stat_path("/proc/%d/stat" % pid)


def process_tree(root):
    """{pid: (comm, cpu seconds)} of root and all its descendants."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = _stat(int(name))
            if s:
                table[int(name)] = s
    out, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in table and pid not in out:
            out[pid] = (table[pid][0], table[pid][2])
            todo.extend(p for p, s in table.items() if s[1] == pid)
    return out


def _threads(pid):
    """{tid: (comm, cpu seconds)} of one process, and its minor page faults."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out, 0
    for tid in tids:
        s = _stat_path("/proc/%d/task/%s/stat" % (pid, tid))
        if s:
            out[int(tid)] = (s[0], s[2])
    whole = _stat_path("/proc/%d/stat" % pid, faults=True)
    return out, whole[3] if whole else 0


# ORBILUNE_BENCH_MIRROR_STRACE=1: syscall counts of the program and of the mirror
# page's web process (the one that has used the most CPU by then) over the path's
# window, from `strace -c -f`; tracing slows both, so the CPU figures of such a run
# are not comparable.
TRACE = os.environ.get("ORBILUNE_BENCH_MIRROR_STRACE") == "1"
TRACED = "mmap,munmap,read,readv,write,writev,recvmsg,sendmsg,poll,ppoll,epoll_wait,futex"


def trace_syscalls(root, tree):
    if not TRACE:
        return []
    webs = [(cpu, pid) for pid, (comm, cpu) in tree.items() if comm == "WebKitWebProces"]
    out = []
    for name, pid in [("program", root)] + ([("web process", max(webs)[1])] if webs else []):
        f = tempfile.NamedTemporaryFile(prefix="orbilune-strace-", suffix=".txt", delete=False)
        f.close()
        out.append((name, f.name, subprocess.Popen(["strace", "-c", "-f", "-e", "trace=" + TRACED, "-p", str(pid),
                                                    "-o", f.name], stderr=subprocess.DEVNULL)))
    return out


def end_traces(tracers):
    """{name: {syscall: calls}} from the tracers' summaries."""
    out = {}
    for name, path, proc in tracers:
        proc.send_signal(2)
        proc.wait(30)
        calls = {}
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[-1] in TRACED.split(",") and parts[3].isdigit():
                    calls[parts[-1]] = int(parts[3])
        os.unlink(path)
        out[name] = calls
    return out


def web_processes(tree):
    """The WebKit web processes of a process_tree, each with its threads and faults."""
    return {pid: _threads(pid) for pid, (comm, _) in tree.items() if comm == "WebKitWebProces"}


def busiest_web(before, after, wall):
    """Of the web processes, the one that used the most CPU between the samples
    (the mirror page's while video runs): {"threads": [(name, CPU s per wall s)],
    "main": main thread's CPU s per wall s, "faults": minor faults, "composited": bool}."""
    best = None
    for pid, (threads, faults) in after.items():
        old, old_faults = before.get(pid, ({}, 0))
        per, main = {}, 0.0
        for tid, (comm, cpu) in threads.items():
            used = cpu - old.get(tid, (comm, 0.0))[1]
            # Threads left unnamed (libav's decoder threads among them) carry the process's
            # name; numbered pools (llvmpipe-0, -1, ...) count as one.
            if tid == pid:
                name = "main thread"
            else:
                name = "unnamed" if comm == "WebKitWebProces" else re.sub(r"-\d+$", "-*", comm)
            per[name] = per.get(name, 0.0) + used
            if tid == pid:
                main = used
        total = sum(per.values())
        if best is None or total > best[0]:
            # WebKit keeps the last 15 characters of a thread's name: "ThreadedCompositor".
            composited = any(c.endswith("Compositor") for c, _ in threads.values())
            best = (total, {"threads": sorted(((k, v / wall) for k, v in per.items()), key=lambda kv: -kv[1]),
                            "main": main / wall, "faults": faults - old_faults, "composited": composited})
    return best[1] if best else None


def cpu_between(before, after):
    """CPU seconds used between two samples, in total and per command name;
    a process that started in between counts from zero."""
    per = {}
    for pid, (comm, cpu) in after.items():
        used = cpu - before.get(pid, (comm, 0.0))[1]
        per[comm] = per.get(comm, 0.0) + used
    return sum(per.values()), per


def x_server():
    """The pid of this session's Xvfb: a child of the xsession script that runs us."""
    parent = os.getppid()
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = _stat(int(name))
            if s and s[0] == "Xvfb" and s[1] == parent:
                return int(name)
    return None


def ffmpeg_decode_cpu(clip):
    """User + system CPU seconds of a single-threaded software decode of the file."""
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                             "-i", clip, "-f", "null", "-"])
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("ffmpeg could not decode the stream")
    return usage.ru_utime + usage.ru_stime


# The mirror's canvas for a 1920 x 1080 stream in its default window.
PLAYER_SIZE = (604, 340)


def player_cpu(clip, like_pid):
    """User + system CPU seconds and wall seconds of the player a user would pick instead:
    a GStreamer pipeline showing the file in an X window at the mirror's canvas size, on
    the cores the program may use; every frame drawn (no frame dropped for lateness)."""
    cores = os.sched_getaffinity(like_pid)
    proc = subprocess.Popen(["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "h264parse", "!",
                             "avdec_h264", "!", "videoscale", "!", "video/x-raw,width=%d,height=%d" % PLAYER_SIZE,
                             "!", "videoconvert", "!", "ximagesink", "qos=false", "max-lateness=-1"],
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))
    t0 = time.monotonic()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("gst-launch-1.0 could not play the stream")
    return usage.ru_utime + usage.ru_stime, wall


# ---- the test phone and the page ----

class Phone:
    """`orbilune_bench mirror-phone`: JSON lines out, commands in."""

    def __init__(self, bench, port, clip, out_dir, log_path):
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([bench, "mirror-phone", str(port), clip, out_dir, str(FPS)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put({"event": "exited"})

    def wait(self, event, timeout=session.LIMIT):
        end = time.monotonic() + timeout
        while True:
            try:
                msg = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                raise RuntimeError("phone: no %s in time" % event)
            if msg["event"] == event:
                return msg
            if msg["event"] in ("failed", "exited", "closed", "stopped", "declined"):
                raise RuntimeError("phone: %s while waiting for %s" % (msg, event))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("stop")
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def serve(folder):
    """A loopback HTTP server for the page's fetch of the access units."""
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=folder, **kw)

        def end_headers(self):
            self.send_header("Access-Control-Allow-Origin", "*")
            super().end_headers()

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Page:
    """The mirror page's stamps (bench/mirror_page.js), read back from the log."""

    def __init__(self, prog):
        self.prog = prog

    def js(self, script):
        self.prog.ctl.run("js " + script + "\n")

    def ask(self, script, reply, timeout=session.LIMIT):
        start = self.prog.mark()
        self.js(script)
        m = self.prog.wait_log(r"\[ui\] mbench " + reply + r"(?: (.*))?$", start, timeout)
        return json.loads(m.group(1)) if m.group(1) else None

    def install(self):
        with open(os.path.join(HERE, "mirror_page.js"), encoding="utf-8") as f:
            src = f.read()
        # One line: the script as a string literal, evaluated in the page's global scope.
        self.ask("(0, eval)(%s)" % json.dumps(src), "ready")

    def dump(self, tag):
        start = self.prog.mark()
        self.js("__mb.dump(%s)" % json.dumps(tag))
        end = self.prog.wait_log(r"\[ui\] mbench %s end (.*)$" % tag, start, 30)
        text = self.prog.log_text()[start:end.end()]
        rows = {"pushes": [], "dues": [], "draws": []}
        for kind, body in re.findall(r"\[ui\] mbench %s (pushes|dues|draws) (.*)$" % tag, text, re.M):
            rows[kind].extend(json.loads(body))
        info = json.loads(end.group(1))
        if info["parts"] != len(re.findall(r"\[ui\] mbench %s (?:pushes|dues|draws) " % tag, text)):
            raise RuntimeError("page: %s dump incomplete" % tag)
        return rows, info


def idr_reasons(log_text):
    out = {}
    for why in re.findall(r"\[ui\] RequestIdr: (.*)$", log_text, re.M):
        out[why] = out.get(why, 0) + 1
    return out


# ---- one run ----

def run(build, seconds, root):
    bench = os.path.join(build, "bench", "orbilune_bench")
    binary = os.path.join(build, "desktop", "src", "main", "orbilune")
    clip = os.path.join(root, "clip.h264")
    units_dir = os.path.join(root, "units")
    os.makedirs(units_dir)
    width, height = (int(x) for x in SIZE.split("x"))
    if subprocess.run([bench, "make-h264", clip, str(CLIP_SECONDS), PRESET, str(width), str(height),
                       str(FPS)]).returncode != 0:
        raise RuntimeError("ffmpeg could not make the H.264 stream")
    ffmpeg_cpu = [ffmpeg_decode_cpu(clip)]

    res = {"seconds": seconds, "load_before": os.getloadavg()}
    server = serve(units_dir)
    prog = session.Program(os.path.join(root, "program"), binary=binary,
                           env={"WEBKIT_DISABLE_DMABUF_RENDERER": "0"} if COMPOSITED else None)
    phone = None
    try:
        port = prog.wait_started()["port"]
        phone = Phone(bench, port, clip, units_dir, os.path.join(root, "phone.log"))
        n_units = phone.wait("units")["count"]
        phone.wait("pairing")
        prog.wait_menu("request")
        prog.ctl.run("accept\n")
        phone.wait("live")
        prog.wait_log(r"\[ui\] video subscribed")
        page = Page(prog)
        page.install()
        loaded = page.ask("__mb.load('http://127.0.0.1:%d')" % server.server_address[1], "loaded")
        if loaded.get("units") != n_units:
            raise RuntimeError("page: could not load the access units: %s" % loaded)
        res["feeder_offset"] = loaded["offsetMs"]
        res["clock_start"] = page.ask("__mb.clock('start')", "start clock")

        tree_root = prog.proc.pid
        xvfb = x_server()
        count = seconds * FPS
        half = count // 2
        # Each phase starts on a key frame (a multiple of the clip's length),
        # with presentation times above the last phase's, as one stream has them.
        def after(last):
            return -(-last // n_units) * n_units
        windows = {"ref": [], "path": []}
        cpu = {}

        def feed(first, n, tag):
            start = prog.mark()
            t0 = process_tree(tree_root)
            page.js("__mb.feed(%d, %d, %d, %d)" % (first, WARM + n, FPS, PERIOD_US))
            prog.wait_log(r"\[ui\] mbench fed ", start, (WARM + n) / FPS + 60)
            cpu[tag] = (cpu_between(t0, process_tree(tree_root)), (WARM + n) / FPS)
            time.sleep(1.0)
            windows["ref"].extend(range(first + WARM, first + WARM + n))
            return page.dump(tag), idr_reasons(prog.log_text()[start:])

        ref_a = feed(0, half, "refa")

        path_first = after(WARM + half)
        start = prog.mark()
        phone.send("stream %d %d %d" % (path_first, WARM, count))
        phone.wait("window", 30)
        t0, x0, w0 = process_tree(tree_root), process_tree(xvfb) if xvfb else {}, time.monotonic()
        web0 = web_processes(t0)
        tracers = trace_syscalls(tree_root, t0)
        streamed = phone.wait("streamed", seconds + 60)
        res["syscalls"] = end_traces(tracers)
        t1, x1, w1 = process_tree(tree_root), process_tree(xvfb) if xvfb else {}, time.monotonic()
        res["web"] = busiest_web(web0, web_processes(t1), w1 - w0)
        time.sleep(1.0)
        path_dump = page.dump("path")
        path_idr = idr_reasons(prog.log_text()[start:])
        windows["path"] = [i for i, _ in streamed["stamps"]]

        ref_b = feed(after(path_first + WARM + count), count - half, "refb")
        res["clock_end"] = page.ask("__mb.clock('end')", "end clock")
        res["load_after"] = os.getloadavg()

        res["streamed"] = {k: v for k, v in streamed.items() if k != "stamps"}
        res["path"] = (streamed["stamps"], path_dump, path_idr)
        res["refs"] = (ref_a, ref_b)
        res["windows"] = windows
        res["cpu_app"] = (cpu_between(t0, t1), w1 - w0)
        res["cpu_x"] = cpu_between(x0, x1)[0] if xvfb else None
        res["cpu_ref"] = cpu
        # Beside the program (idle now) in the same X session.
        res["player"] = player_cpu(clip, prog.proc.pid)
        prog.ctl.run("stop\n")
    finally:
        if phone:
            phone.close()
        prog.stop()
        server.shutdown()
    ffmpeg_cpu.append(ffmpeg_decode_cpu(clip))
    res["ffmpeg_cpu_per_video_s"] = sum(ffmpeg_cpu) / len(ffmpeg_cpu) / (n_units / FPS)
    res["ffmpeg_cpu"] = ffmpeg_cpu
    return res


# ---- the figures ----

def by_pts(rows):
    return {r[0]: r for r in rows}


def page_offset(res):
    return (res["clock_start"]["offsetMs"] + res["clock_end"]["offsetMs"]) / 2


def page_to_system(res):
    """What turns a page stamp into system time, in ms: Date.now() is the
    system clock floored (0.5 ms early on average), and the page clock sits
    offsetMs from it."""
    return 0.5 - page_offset(res)


def latency(res):
    """Per drawn frame of the measured windows, in ms. Path: from the phone's
    write; reference: from the feeder's post. Both also from the page's
    hand-off to the player, and the drawing itself."""
    stamps, (rows, _), _ = res["path"]
    pushes, draws = by_pts(rows["pushes"]), by_pts(rows["draws"])
    shift = page_to_system(res)
    out = {k: [] for k in ("path", "path_raf", "transport", "path_page", "ref", "ref_raf", "ref_page", "ref_wait",
                                  "drawing")}
    for idx, at_us in stamps:
        pts, start = idx * PERIOD_US, at_us / 1000 - shift
        p, d = pushes.get(pts), draws.get(pts)
        if p:
            out["transport"].append(p[1] - start)
        if d:
            out["path"].append(d[2] - start)
            out["drawing"].append(d[2] - d[1])
            if d[3]:
                out["path_raf"].append(d[3] - start)
            if p:
                out["path_page"].append(d[2] - p[1])
    # The feeder worker's clock has an offset of its own.
    feeder = res["feeder_offset"] - page_offset(res)
    window = set(i * PERIOD_US for i in res["windows"]["ref"])
    for (rows, _), _ in res["refs"]:
        pushes, dues, draws = by_pts(rows["pushes"]), by_pts(rows["dues"]), by_pts(rows["draws"])
        for pts, d in draws.items():
            if pts not in window or pts not in dues:
                continue
            out["ref"].append(d[2] - dues[pts][1] + feeder)
            if d[3]:
                out["ref_raf"].append(d[3] - dues[pts][1] + feeder)
            if pts in pushes:
                out["ref_page"].append(d[2] - pushes[pts][1])
                out["ref_wait"].append(pushes[pts][1] - dues[pts][1] + feeder)
    return out


def drops(res):
    """Frames of the measured windows: the path's sent, received and drawn;
    each reference half's handed and drawn."""
    stamps, (rows, _), _ = res["path"]
    window = set(i * PERIOD_US for i, _ in stamps)
    out = {"sent": len(stamps), "received": len(window & set(r[0] for r in rows["pushes"])),
           "drawn": len(window & set(r[0] for r in rows["draws"])), "refs": []}
    ref_window = set(i * PERIOD_US for i in res["windows"]["ref"])
    for (r, _), _ in res["refs"]:
        out["refs"].append((len(ref_window & set(x[0] for x in r["dues"])),
                            len(ref_window & set(x[0] for x in r["draws"]))))
    return out


def report(res):
    ok = True
    s = res["seconds"]
    print("mirror: %s at %d fps H.264 (libx264 %s, 20 Mbit/s at 1080p60 in proportion, %d s clip looped), %d s"
          " windows; load %s before, %s after"
          % (SIZE, FPS, PRESET, CLIP_SECONDS, s, "/".join("%.1f" % x for x in res["load_before"]),
             "/".join("%.1f" % x for x in res["load_after"])))
    print("mirror: page clock minus Date.now() %.3f ms at the start, %.3f ms at the end; page stamps moved"
          " by %+.3f ms to system time; the feeder's clock %.3f ms" % (
              res["clock_start"]["offsetMs"], res["clock_end"]["offsetMs"], page_to_system(res), res["feeder_offset"]))
    st = res["streamed"]
    print("mirror: phone pacing worst %.1f ms late; %d key-frame requests while streaming (not honoured)"
          % (st["worst_late_us"] / 1000, st["idr_requests"]))

    lat = latency(res)
    p = {k: (percentile(v, 50), percentile(v, 99)) for k, v in lat.items()}
    print("mirror_latency: reference, from memory: feeder's post to drawn p50 %.1f ms, p99 %.1f ms (%d frames);"
          " to the next animation frame p50 %.1f, p99 %.1f; hand-off to drawn p50 %.1f, p99 %.1f"
          % (p["ref"] + (len(lat["ref"]),) + p["ref_raf"] + p["ref_page"]))
    print("mirror_latency: whole path: phone's write to drawn p50 %.1f ms, p99 %.1f ms (%d frames);"
          " to the next animation frame p50 %.1f, p99 %.1f; hand-off to drawn p50 %.1f, p99 %.1f"
          % (p["path"] + (len(lat["path"]),) + p["path_raf"] + p["path_page"]))
    print("mirror_latency: phone's write to the page's hand-off p50 %.1f ms, p99 %.1f ms (min %.1f); feeder's"
          " post to hand-off p50 %.1f ms, p99 %.1f ms; drawImage of a decoded frame p50 %.1f ms, p99 %.1f ms"
          % (p["transport"] + (min(lat["transport"] or [float("nan")]),) + p["ref_wait"] + p["drawing"]))
    # Against the reference from its post, the wait of a message from outside for the page's main
    # thread counts on both sides; the goal takes it from the hand-off, charging that wait to the path.
    print("mirror_latency: (for comparison) added against the reference from the feeder's post: p50 %.1f ms,"
          " p99 %.1f ms" % (p["path"][0] - p["ref"][0], p["path"][1] - p["ref"][1]))
    a50, a99 = p["path"][0] - p["ref_page"][0], p["path"][1] - p["ref_page"][1]
    # Frames that survive a page that cannot keep up say little of the path: counted only when nearly all are drawn.
    drawn = len(lat["path"]) / len(res["path"][0]) if res["path"][0] else 0
    met = a99 < 4.0 and drawn >= 0.99
    ok &= met
    print("RESULT mirror_latency%s added_p50_ms=%.1f added_p99_ms=%.1f ratio_p99=%.2f drawn=%.0f%%"
          " goal<4ms_drawing_all %s"
          % (TAG, a50, a99, p["path"][1] / p["ref_page"][1], 100 * drawn, "met" if met else "MISSED"))

    d = drops(res)
    path_idr, ref_idr = res["path"][2], {}
    for _, reasons in res["refs"]:
        for k, v in reasons.items():
            ref_idr[k] = ref_idr.get(k, 0) + v
    print("mirror_drops: path: %d sent, %d received by the page, %d drawn; key-frame requests %s"
          % (d["sent"], d["received"], d["drawn"], json.dumps(path_idr)))
    handed, drawn_ref = sum(h for h, _ in d["refs"]), sum(n for _, n in d["refs"])
    print("mirror_drops: reference: %d handed from memory, %d drawn (halves: %s); key-frame requests %s"
          % (handed, drawn_ref, ", ".join("%d of %d" % (n, h) for h, n in d["refs"]), json.dumps(ref_idr)))
    lost = d["sent"] - d["received"]
    path_dec, ref_dec = d["received"] - d["drawn"], handed - drawn_ref
    # The decoder's own share, and how far it varies: the two reference halves' rates apart.
    rates = [(h - n) / h for h, n in d["refs"] if h]
    allowed = ref_dec / handed * d["sent"] + (max(rates) - min(rates)) * d["sent"] if handed else 0
    met = d["sent"] > 0 and lost == 0 and path_dec <= allowed
    ok &= met
    print("RESULT mirror_drops%s lost_before_page=%d path_not_drawn=%d ref_not_drawn=%d of_%d allowed=%.0f"
          " goal=none_beyond_decoder %s" % (TAG, lost, path_dec, ref_dec, handed, allowed, "met" if met else "MISSED"))
    drawn_share = d["drawn"] / d["sent"] if d["sent"] else 0

    for name, calls in res.get("syscalls", {}).items():
        print("mirror_syscalls: %s over the path's window, per second: %s" % (name, ", ".join(
            "%s %.0f" % (k, v / res["cpu_app"][1]) for k, v in sorted(calls.items()))))
    (app, per), wall = res["cpu_app"]
    ref_core = res["ffmpeg_cpu_per_video_s"]
    print("mirror_cpu: program and WebKit processes %.2f CPU s per wall s over %.1f s: %s"
          % (app / wall, wall, ", ".join("%s %.2f" % (k, v / wall) for k, v in sorted(per.items()))))
    for tag, ((c, _), w) in sorted(res["cpu_ref"].items()):
        print("mirror_cpu: (for comparison) the same during the in-memory reference %s: %.2f CPU s per wall s"
              % (tag, c / w))
    web = res.get("web")
    if web:
        # Where a compositor runs, the canvas is drawn on its own; otherwise every frame
        # drawn to the canvas repaints that part of the page on the main thread.
        print("mirror_cpu: the mirror page's web process %s; per thread, CPU s per wall s: %s"
              % ("draws composited (WebKit's threaded compositor)" if web["composited"] else
                 "draws without compositing (each canvas update repaints the page on its main thread)",
                 ", ".join("%s %.2f" % (k, v) for k, v in web["threads"] if v >= 0.005)))
        if d["drawn"]:
            print("mirror_cpu: its main thread per drawn frame %.1f ms; minor page faults per drawn frame %.0f"
                  % (1000 * web["main"] * wall / d["drawn"], web["faults"] / d["drawn"]))
    if res["cpu_x"] is not None:
        print("mirror_cpu: (not counted) the X server %.2f CPU s per wall s" % (res["cpu_x"] / wall))
    print("mirror_cpu: reference: ffmpeg -threads 1 decode %.2f CPU s per video s (%s CPU s for %d s)"
          % (ref_core, " and ".join("%.2f" % c for c in res["ffmpeg_cpu"]), CLIP_SECONDS))
    player, player_wall = res["player"]
    player_core = player / CLIP_SECONDS
    print("mirror_cpu: reference: the player a user would pick instead (gst-launch-1.0 h264parse ! avdec_h264 !"
          " videoscale ! ximagesink at %dx%d, every frame drawn, same cores) %.2f CPU s per video s (%.2f CPU s"
          " for %d s, played in %.1f s)" % (PLAYER_SIZE + (player_core, player, CLIP_SECONDS, player_wall)))
    ratio = app / wall / ref_core
    player_ratio = app / wall / player_core
    # Dropping frames makes mirroring cheap: the figure counts only when nearly every frame was drawn.
    print("mirror_cpu: frames drawn while measured: %.1f per second (%.0f %% of those sent); per drawn frame"
          " scaled to %d a second the program would use %.2f CPU s per wall s"
          % (d["drawn"] / wall, 100 * drawn_share, FPS, app / d["drawn"] * FPS if d["drawn"] else float("nan")))
    met = ratio <= 1.5 and drawn_share >= 0.99
    ok &= met
    print("RESULT mirror_cpu%s app_cores=%.2f ffmpeg_cores=%.2f ratio=%.2f drawn=%.0f%% goal<=1.5_drawing_all %s"
          % (TAG, app / wall, ref_core, ratio, 100 * drawn_share, "met" if met else "MISSED"))
    met = player_ratio < 2.4 and drawn_share >= 0.99
    ok &= met
    print("RESULT mirror_cpu_player%s app_cores=%.2f player_cores=%.2f ratio=%.2f drawn=%.0f%% goal<2.4_drawing_all %s"
          % (TAG, app / wall, player_core, player_ratio, 100 * drawn_share, "met" if met else "MISSED"))
    return ok


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "release"))
    seconds = max(5, int(os.environ.get("ORBILUNE_BENCH_MIRROR_SECONDS", "60")))
    root = tempfile.mkdtemp(prefix="orbilune-bench-mirror-")
    try:
        res = run(build, seconds, root)
    except (RuntimeError, AssertionError) as e:
        print("mirror: %s" % e)
        for fig in ("mirror_latency", "mirror_drops", "mirror_cpu", "mirror_cpu_player"):
            print("RESULT %s%s skipped: the run failed" % (fig, TAG))
        if os.environ.get("ORBILUNE_KEEP_BENCH"):
            print("mirror: kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
        return 1
    if os.environ.get("ORBILUNE_KEEP_BENCH"):
        with open(os.path.join(root, "raw.json"), "w") as f:
            json.dump(res, f)
        print("mirror: kept %s" % root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    report(res)
    return 0


if __name__ == "__main__":
    sys.exit(main())
