"""An independent phone for the abuse tests: its own Noise (dissononce) and
CBOR (cbor2), with the record layer of core/orbilune-core/tests/peers/
session_phone.py. Unlike that scenario script it is a library, so that a test
can open many connections at once and make each misbehave in its own way.
"""

import base64
import hashlib
import os
import socket
import struct
import sys
import threading

import cbor2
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

_PEERS = os.path.join(os.environ.get("ORBILUNE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "core", "orbilune-core", "tests", "peers")
sys.path.insert(0, _PEERS)
from session_phone import PROLOGUE, Link, frame, read_exact, read_frame, sas_from_hash  # noqa: E402

TIMEOUT_S = 20


def peer_id(public_key):
    return base64.b32encode(hashlib.blake2s(public_key).digest()).decode().lower()[:12]


def hello(name="Pixel", caps=("a11y",)):
    return {"Hello": {"proto": 1, "app": "9.9.9", "os": "android", "model": "Pixel 8", "name": name,
                      "caps": list(caps), "port": 5555}}


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT_S)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Phone:
    """One device identity; each call opens a new connection."""

    def __init__(self, name="Pixel"):
        self.name = name
        self.dh = X25519DH()
        self.keypair = self.dh.generate_keypair()
        self.public = bytes(self.keypair.public.data)
        self.id = peer_id(self.public)

    def _state(self, pattern, remote=None):
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), self.dh)
        hs.initialize(pattern, True, PROLOGUE, s=self.keypair, rs=PublicKey(remote) if remote else None)
        return hs

    def xx(self, port, source="127.0.0.1"):
        """(answer byte, Session or None); the Session has `sas`."""
        s = connect(port, source)
        s.sendall(b"\x01")
        answer = read_exact(s, 1)[0]
        if answer != 0:
            s.close()
            return answer, None
        hs = self._state(XXHandshakePattern())
        buf = bytearray()
        hs.write_message(b"", buf)
        s.sendall(frame(buf))
        hs.read_message(read_frame(s), bytearray())
        buf = bytearray()
        c1, c2 = hs.write_message(b"", buf)
        s.sendall(frame(buf))
        return 0, Session(s, c1._key, c2._key, sas_from_hash(hs.symmetricstate.get_handshake_hash()))

    def ik(self, port, node_public, source="127.0.0.1"):
        """(answer byte, Session or None)."""
        s = connect(port, source)
        hs = self._state(IKHandshakePattern(), node_public)
        buf = bytearray()
        hs.write_message(b"", buf)
        s.sendall(b"\x02" + frame(buf))
        answer = read_exact(s, 1)[0]
        if answer != 0:
            s.close()
            return answer, None
        c1, c2 = hs.read_message(read_frame(s), bytearray())
        return 0, Session(s, c1._key, c2._key, None)

    def stored_entry(self, last_addr=None):
        """This phone as a trusted entry of the node's peers.json."""
        return {"id": self.id, "name": self.name, "model": "Pixel 8", "os": "android", "last_used": 1,
                "last_addr": last_addr, "public_key": self.public.hex()}


class Session:
    """The records of one connection after its handshake. `start()` runs a
    reader that answers Pings and keeps every other control message."""

    def __init__(self, sock, send_key, recv_key, sas):
        self.sock = sock
        self.link = Link(sock, send_key, recv_key)
        self.sas = sas
        self.got = []
        self.closed = threading.Event()
        self.ended = None
        self._cond = threading.Condition()

    def start(self):
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        try:
            while True:
                ch, data = self.link.read_message()
                if ch != 0:
                    continue
                msg = cbor2.loads(data)
                name = msg if isinstance(msg, str) else next(iter(msg))
                if name == "Ping":
                    self.link.send_control({"Pong": {"t": msg["Ping"]["t"]}})
                    continue
                with self._cond:
                    self.got.append(msg)
                    self._cond.notify_all()
        except (EOFError, OSError, ValueError) as e:
            self.ended = e  # a reset is a ConnectionResetError, an orderly end an EOFError
        finally:
            self.closed.set()
            with self._cond:
                self._cond.notify_all()

    def wait_control(self, name, timeout=TIMEOUT_S):
        """The first control message of that name, or of any of a tuple of
        names (dicts by their key)."""
        names = name if isinstance(name, tuple) else (name,)

        def find():
            for m in self.got:
                if (m if isinstance(m, str) else next(iter(m))) in names:
                    return m
            return None
        with self._cond:
            self._cond.wait_for(lambda: find() is not None or self.closed.is_set(), timeout)
            return find()

    def send(self, msg):
        try:
            self.link.send_control(msg)
            return True
        except OSError:
            return False

    def send_raw_message(self, channel, data):
        try:
            self.link.send_message(channel, data)
            return True
        except OSError:
            return False

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
