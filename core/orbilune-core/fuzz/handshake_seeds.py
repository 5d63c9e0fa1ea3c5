#!/usr/bin/python3
"""Writes the seed corpus of core_fuzz_handshake: whole XX and IK
handshakes for the fuzzer's fixed responder keys (made with dissononce, so the
seeds do not come from our own code), plus a few broken ones."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "peers"))
import noise_peer  # noqa: E402
from dissononce.dh.x25519.private import PrivateKey  # noqa: E402
from dissononce.dh.x25519.x25519 import X25519DH  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "corpus", "core_fuzz_handshake")


def fill(first):
    return bytes((first + i) & 0xFF for i in range(32))


def frame(m):
    return struct.pack(">H", len(m)) + bytes(m)


class FixedEphemeral(X25519DH):
    """Hands out the fuzzer's fixed ephemeral key instead of a random one."""

    def generate_keypair(self, privatekey=None):
        return super().generate_keypair(privatekey or PrivateKey(fill(0x41)))


def responder_state(pattern):
    hs = noise_peer.new_state(pattern, False, fill(0x01))
    hs._dh = FixedEphemeral()
    return hs


def xx():
    i = noise_peer.new_state("xx", True, fill(0x81))
    r = responder_state("xx")
    m1 = bytearray()
    i.write_message(b"", m1)
    r.read_message(bytes(m1), bytearray())
    m2 = bytearray()
    r.write_message(b"", m2)
    i.read_message(bytes(m2), bytearray())
    m3 = bytearray()
    i.write_message(b"", m3)
    return bytes(m1), bytes(m3)


def ik():
    pub = X25519DH().generate_keypair(PrivateKey(fill(0x01))).public.data
    i = noise_peer.new_state("ik", True, fill(0x81), pub)
    m1 = bytearray()
    i.write_message(b"", m1)
    return bytes(m1)


def main():
    os.makedirs(OUT, exist_ok=True)
    m1, m3 = xx()
    k1 = ik()
    seeds = {
        "xx_whole": b"\x01\x00" + frame(m1) + frame(m3),
        "xx_message1_only": b"\x01\x00" + frame(m1),
        "xx_bad_message3": b"\x01\x00" + frame(m1) + frame(m3[:-1] + bytes([m3[-1] ^ 1])),
        "ik_accepted": b"\x02\x01" + frame(k1),
        "ik_not_trusted": b"\x02\x00" + frame(k1),
        "ik_truncated": b"\x02\x01" + frame(k1[:40]),
        "empty_frame": b"\x01\x00\x00\x00",
        "unknown_mode": b"\x03\x00",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
