#!/usr/bin/python3
"""An independent handshake peer built on dissononce, for the node's tests.

Speaks the connection opening: one mode byte from the initiator, one answer
byte from the responder, then Noise XX or IK messages in u16 big-endian frames
with empty payloads, prologue "ORBILUNE/1". After the handshake both sides send
two transport records (u16 length + ciphertext, nonces 0 and 1) and read two.

  noise_peer.py initiate --pattern xx|ik --connect HOST:PORT --static HEX [--remote HEX]
  noise_peer.py respond --static HEX [--accept HEX ...]
      listens on 127.0.0.1, prints "PORT <n>", serves one connection

Prints one JSON line with what happened.
"""

import argparse
import hashlib
import json
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"ORBILUNE/1"
SAS_LABEL = b"SAS"
TIMEOUT_S = 15


def sas_from_hash(h):
    d = hashlib.blake2s(h + SAS_LABEL).digest()
    n = int.from_bytes(d[:4], "big") % 1000000
    return "%03d %03d" % (n // 1000, n % 1000)


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("end of stream after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def read_frame(sock):
    (n,) = struct.unpack(">H", read_exact(sock, 2))
    return read_exact(sock, n)


def frame(msg):
    return struct.pack(">H", len(msg)) + bytes(msg)


def read_rest(sock):
    out = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return out
        out += chunk


def new_state(pattern, initiator, static, remote=None):
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    kp = dh.generate_keypair(PrivateKey(static))
    p = XXHandshakePattern() if pattern == "xx" else IKHandshakePattern()
    hs.initialize(p, initiator, PROLOGUE, s=kp, rs=PublicKey(remote) if remote else None)
    return hs


def nonce(n):
    # Spelled out here rather than taken from the library: 4 zero bytes, then
    # the counter as 8 little-endian bytes.
    return b"\x00" * 4 + n.to_bytes(8, "little")


def transport(sock, send_key, recv_key, result):
    """Two records each way with explicit nonces 0 and 1."""
    send = ChaCha20Poly1305(send_key)
    recv = ChaCha20Poly1305(recv_key)
    for n in range(2):
        sock.sendall(frame(send.encrypt(nonce(n), b"from-python-%d" % n, b"")))
    got = []
    for n in range(2):
        got.append(recv.decrypt(nonce(n), read_frame(sock), b"").decode())
    result["received"] = got


def finish(hs, sock, cipherstates, initiator, ik, result):
    c1, c2 = cipherstates
    h = hs.symmetricstate.get_handshake_hash()
    result.update(
        ok=True,
        ik=ik,
        hash=h.hex(),
        sas=None if ik else sas_from_hash(h),
        remote_static=hs.rs.data.hex(),
    )
    send, recv = (c1, c2) if initiator else (c2, c1)
    transport(sock, send._key, recv._key, result)


def initiate(args):
    host, port = args.connect.rsplit(":", 1)
    static = bytes.fromhex(args.static)
    result = {"ok": False}
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT_S)
    if args.pattern == "xx":
        sock.sendall(b"\x01")
        answer = read_exact(sock, 1)[0]
        result["answer"] = answer
        if answer != 0:
            result["rest"] = read_rest(sock).hex()
            return result
        hs = new_state("xx", True, static)
        buf = bytearray()
        hs.write_message(b"", buf)
        sock.sendall(frame(buf))
        hs.read_message(read_frame(sock), bytearray())
        buf = bytearray()
        cs = hs.write_message(b"", buf)
        sock.sendall(frame(buf))
        finish(hs, sock, cs, True, False, result)
    else:
        hs = new_state("ik", True, static, bytes.fromhex(args.remote))
        buf = bytearray()
        hs.write_message(b"", buf)
        sock.sendall(b"\x02" + frame(buf))  # one write: mode byte and message 1
        answer = read_exact(sock, 1)[0]
        result["answer"] = answer
        if answer != 0:
            result["rest"] = read_rest(sock).hex()
            return result
        cs = hs.read_message(read_frame(sock), bytearray())
        finish(hs, sock, cs, True, True, result)
    return result


def respond(args):
    static = bytes.fromhex(args.static)
    accepted = {bytes.fromhex(k) for k in args.accept}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT_S)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    sock.settimeout(TIMEOUT_S)
    result = {"ok": False}
    mode = read_exact(sock, 1)[0]
    result["mode"] = mode
    if mode == 1:
        sock.sendall(b"\x00")
        hs = new_state("xx", False, static)
        hs.read_message(read_frame(sock), bytearray())
        buf = bytearray()
        hs.write_message(b"", buf)
        sock.sendall(frame(buf))
        cs = hs.read_message(read_frame(sock), bytearray())
        finish(hs, sock, cs, False, False, result)
    elif mode == 2:
        hs = new_state("ik", False, static)
        try:
            hs.read_message(read_frame(sock), bytearray())
            ok = hs.rs is not None and hs.rs.data in accepted
        except Exception:  # a message that does not decrypt is a refusal too
            ok = False
        if not ok:
            sock.sendall(b"\x01")
            result["refused"] = True
            sock.close()
            return result
        buf = bytearray()
        cs = hs.write_message(b"", buf)
        sock.sendall(b"\x00" + frame(buf))
        finish(hs, sock, cs, False, True, result)
    else:
        result["error"] = "unknown mode byte %d" % mode
    return result


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    i = sub.add_parser("initiate")
    i.add_argument("--pattern", choices=["xx", "ik"], required=True)
    i.add_argument("--connect", required=True)
    i.add_argument("--static", required=True)
    i.add_argument("--remote")
    r = sub.add_parser("respond")
    r.add_argument("--static", required=True)
    r.add_argument("--accept", action="append", default=[])
    args = ap.parse_args()
    try:
        result = initiate(args) if args.cmd == "initiate" else respond(args)
    except Exception as e:  # reported, not raised: the test reads one JSON line
        result = {"ok": False, "exception": "%s: %s" % (type(e).__name__, e)}
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    sys.exit(main())
