#!/usr/bin/python3
"""An independent phone for the session tests, built on dissononce, cbor2 and
cryptography only.

Connects to the node, runs the XX handshake (mode byte 1, answer byte, three
u16-framed Noise messages, prologue "ORBILUNE/1"), prints the pairing code as
one JSON line {"sas": ...}, then speaks the session records itself: u16 length,
ChaCha20-Poly1305 with nonce = 4 zero bytes + the record counter as 8 bytes
little-endian, channel records (channel, flags, chunk of at most 65,000 bytes)
and CBOR control messages.

  session_phone.py --connect HOST:PORT --static HEX [--proto N] [--name NAME]
  session_phone.py --connect HOST:PORT --static HEX --mirror FILE.h264 [--source ADDR]

Scenario: sends Hello and Confirm(true), answers every Ping, waits for the
node's Confirm; then sends a DeviceInfo, a video message of three records, an
audio message and a Ping of its own; waits for the matching Pong; then waits
for the node's Stop and the end of the stream. Prints one JSON line with what
it saw.

With --mirror the phone is driven line by line, as a real phone would be used
against the whole application: once the node has confirmed it prints
{"event": "Live"} and sends a DeviceInfo and a ControlState with control
enabled; then it prints one JSON line with an "event" for every message it
gets (each input batch decoded as {"event": "Input", "events": [...]}) and
takes commands on stdin: "video" streams the access units of FILE at 30 per
second, "stop" sends Stop("user"), "control JSON" sends the control message
that the JSON text spells (CBOR of the same value), "devices N CHARS" sends N
DeviceInfo messages whose model and manufacturer are CHARS characters long,
"ping T" sends Ping(T) (its Pong prints {"event": "Pong", "body": {"t": T}}),
"quit" ends. The end of the stream prints {"event": "Eof"}. The commands work
from the start, before anybody has accepted the phone.
"""

import argparse
import hashlib
import json
import socket
import struct
import sys
import threading
import time

import cbor2
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"ORBILUNE/1"
SAS_LABEL = b"SAS"
CHUNK = 65000
TIMEOUT_S = 20

VIDEO_PTS = 33333
AUDIO_PTS = 44444
PING_T = 1234567890123


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("end of stream after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def frame(msg):
    return struct.pack(">H", len(msg)) + bytes(msg)


def read_frame(sock):
    (n,) = struct.unpack(">H", read_exact(sock, 2))
    return read_exact(sock, n)


def nonce(n):
    return b"\x00" * 4 + n.to_bytes(8, "little")


def sas_from_hash(h):
    d = hashlib.blake2s(h + SAS_LABEL).digest()
    n = int.from_bytes(d[:4], "big") % 1000000
    return "%03d %03d" % (n // 1000, n % 1000)


class Link:
    """The record layer, written from the wire format alone."""

    def __init__(self, sock, send_key, recv_key):
        self.sock = sock
        self.lock = threading.Lock()  # one sender at a time: counters and record order
        self.send = ChaCha20Poly1305(send_key)
        self.recv = ChaCha20Poly1305(recv_key)
        self.sent = 0
        self.received = 0
        self.pending = {}
        self.records_seen = []  # (channel, flags) of every record received

    def records(self, channel, data):
        if not data:
            return [bytes([channel, 3])]
        out = []
        chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
        for i, c in enumerate(chunks):
            flags = (1 if i == 0 else 0) | (2 if i == len(chunks) - 1 else 0)
            out.append(bytes([channel, flags]) + c)
        return out

    def seal(self, record):
        ct = self.send.encrypt(nonce(self.sent), record, b"")
        self.sent += 1
        return frame(ct)

    def send_message(self, channel, data):
        with self.lock:
            self.sock.sendall(b"".join(self.seal(r) for r in self.records(channel, data)))

    def send_control(self, msg):
        self.send_message(0, cbor2.dumps(msg, canonical=True))

    def read_message(self):
        while True:
            ct = read_frame(self.sock)
            rec = self.recv.decrypt(nonce(self.received), ct, b"")
            self.received += 1
            ch, flags, chunk = rec[0], rec[1], rec[2:]
            self.records_seen.append((ch, flags))
            first, last = flags & 1, flags & 2
            if first and last:
                self.pending.pop(ch, None)
                return ch, chunk
            if first:
                self.pending[ch] = bytearray(chunk)
                continue
            if ch not in self.pending:
                raise ValueError("continuation without start on ch %d" % ch)
            self.pending[ch] += chunk
            if last:
                return ch, bytes(self.pending.pop(ch))


def name_of(msg):
    return msg if isinstance(msg, str) else next(iter(msg))


def handshake(sock, static):
    sock.sendall(b"\x01")
    answer = read_exact(sock, 1)[0]
    if answer != 0:
        raise RuntimeError("answer byte %d" % answer)
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(XXHandshakePattern(), True, PROLOGUE, s=dh.generate_keypair(PrivateKey(static)))
    buf = bytearray()
    hs.write_message(b"", buf)
    sock.sendall(frame(buf))
    hs.read_message(read_frame(sock), bytearray())
    buf = bytearray()
    c1, c2 = hs.write_message(b"", buf)
    sock.sendall(frame(buf))
    return sas_from_hash(hs.symmetricstate.get_handshake_hash()), c1._key, c2._key


def open_session(args):
    """Handshake, the code line, then Hello and Confirm(true)."""
    host, port = args.connect.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT_S,
                                    source_address=(args.source, 0) if args.source else None)
    sas, send_key, recv_key = handshake(sock, bytes.fromhex(args.static))
    print(json.dumps({"sas": sas}), flush=True)
    link = Link(sock, send_key, recv_key)
    link.send_control({"Hello": {"proto": args.proto, "app": "9.9.9", "os": "android", "model": "Pixel 8",
                                 "name": args.name, "caps": ["a11y"], "port": 5555}})
    link.send_control({"Confirm": {"accepted": True}})
    return sas, link


def run(args):
    sas, link = open_session(args)
    seen = {"sas": sas, "pings": 0, "order": []}

    media_sent = False
    while True:
        try:
            ch, data = link.read_message()
        except EOFError:
            seen["eof"] = True
            break
        if ch != 0:
            seen["order"].append("ch%d" % ch)
            continue
        msg = cbor2.loads(data)
        name = name_of(msg)
        if name == "Ping":
            seen["pings"] += 1
            link.send_control({"Pong": {"t": msg["Ping"]["t"]}})
            continue
        seen["order"].append(name)
        if name == "Hello":
            seen["hello"] = msg["Hello"]
        elif name == "Error":
            seen["error"] = msg["Error"]
        elif name == "Confirm":
            seen["confirm"] = msg["Confirm"]["accepted"]
            if seen["confirm"] and not media_sent:
                media_sent = True
                # Ping first: the media events the test waits for then prove
                # the Pong was queued before the test's Stop.
                link.send_control({"Ping": {"t": PING_T}})
                link.send_control({"DeviceInfo": {"w": 1080, "h": 2400, "density": 2.75, "rotation": 0,
                                                  "corner_radius_px": None, "model": "Pixel 8",
                                                  "manufacturer": "Google"}})
                unit = bytes((i * 31) & 0xFF for i in range(2 * CHUNK + 1234))
                link.send_message(1, struct.pack(">Q", VIDEO_PTS) + b"\x01" + unit)
                link.send_message(2, struct.pack(">Q", AUDIO_PTS) + b"\xAA" * 300)
        elif name == "Pong":
            seen["pong_t"] = msg["Pong"]["t"]
        elif name == "Stop":
            seen["stop"] = msg["Stop"]["reason"]
    seen["records_received"] = link.received
    seen["records_sent"] = link.sent
    print(json.dumps(seen), flush=True)
    return 0


def access_units(data):
    """The units of an Annex-B stream, each starting at an access-unit delimiter, with its key flag."""
    cuts = [i for i in range(len(data) - 4) if data[i:i + 4] == b"\0\0\0\1" and data[i + 4] & 0x1F == 9]
    out = []
    for a, b in zip(cuts, cuts[1:] + [len(data)]):
        au = data[a:b]
        key = any(au[i + 3] & 0x1F == 5 for i in range(len(au) - 3) if au[i:i + 3] == b"\0\0\1")
        out.append((au, key))
    return out


class Printer:
    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self, event, **fields):
        with self.lock:
            print(json.dumps(dict(event=event, **fields)), flush=True)


def read_mirror(link, say):
    """The receiving half of --mirror, on its own thread."""
    live = False
    while True:
        try:
            ch, data = link.read_message()
        except (EOFError, OSError):
            say("Eof")
            return
        if ch == 3:
            say("Input", events=cbor2.loads(data)["events"])
            continue
        if ch != 0:
            say("Message", channel=ch, len=len(data))
            continue
        msg = cbor2.loads(data)
        name = name_of(msg)
        body = msg[name] if isinstance(msg, dict) else None
        if name == "Ping":
            link.send_control({"Pong": {"t": body["t"]}})
        elif name == "Confirm" and body["accepted"] and not live:
            live = True
            link.send_control({"DeviceInfo": {"w": 1080, "h": 2160, "density": 2.75, "rotation": 0,
                                              "corner_radius_px": None, "model": "Pixel 8",
                                              "manufacturer": "Google"}})
            link.send_control({"ControlState": {"backend": "a11y", "enabled": True}})
            say("Live")
        else:
            say(name, body=body)


def run_mirror(args):
    with open(args.mirror, "rb") as f:
        units = access_units(f.read())
    if not units:
        raise ValueError("no access units in " + args.mirror)
    _, link = open_session(args)
    link.sock.settimeout(None)
    say = Printer()
    reader = threading.Thread(target=read_mirror, args=(link, say), daemon=True)
    reader.start()
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "video":
            start = time.monotonic()
            for i, (au, key) in enumerate(units):
                time.sleep(max(0.0, start + i / 30 - time.monotonic()))
                link.send_message(1, struct.pack(">Q", i * 33333) + (b"\x01" if key else b"\x00") + au)
            say("StreamDone", count=len(units))
        elif cmd == "stop":
            link.send_control({"Stop": {"reason": "user"}})
        elif cmd.startswith("control "):
            link.send_control(json.loads(cmd[len("control "):]))
        elif cmd.startswith("devices "):
            n, chars = (int(v) for v in cmd.split()[1:3])
            for i in range(n):
                text = chr(ord("a") + i % 26) * chars
                link.send_control({"DeviceInfo": {"w": 1080 + i, "h": 2400, "density": 2.75, "rotation": 0,
                                                  "corner_radius_px": None, "model": text,
                                                  "manufacturer": text}})
        elif cmd.startswith("ping "):
            link.send_control({"Ping": {"t": int(cmd.split()[1])}})
        elif cmd == "quit":
            break
    try:
        link.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    reader.join(5)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connect", required=True)
    ap.add_argument("--static", required=True)
    ap.add_argument("--proto", type=int, default=1)
    ap.add_argument("--name", default="Pixel")
    ap.add_argument("--mirror", metavar="FILE")
    ap.add_argument("--source", metavar="ADDR", help="the local address to connect from")
    args = ap.parse_args()
    try:
        return run_mirror(args) if args.mirror else run(args)
    except Exception as e:  # reported to the test, which fails on it
        print(json.dumps({"exception": repr(e)}), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
