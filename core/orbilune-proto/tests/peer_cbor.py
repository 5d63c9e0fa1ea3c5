"""Independent CBOR peer for the protocol library tests (python3-cbor2).

  check  < lines "hex<TAB>json"   decode each hex with cbor2, compare with the json
                                   (values and key order); print "ok" or the faults
  gen                              print lines "kind<TAB>hex<TAB>expected" built with
                                   cbor2: indefinite lengths, tags, bignums, half floats;
                                   expected is the json of the message or "!error text"
"""
import json
import struct
import sys

import cbor2


def same(a, b, path="$"):
    """Equal values with maps in the same key order; floats compared exactly."""
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a.keys()) != list(b.keys()):
            return f"{path}: keys {list(a.keys())} != {list(b.keys())}"
        for k in a:
            r = same(a[k], b[k], f"{path}.{k}")
            if r:
                return r
        return None
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            r = same(x, y, f"{path}[{i}]")
            if r:
                return r
        return None
    if isinstance(a, bool) or isinstance(b, bool):
        return None if a is b else f"{path}: {a!r} != {b!r}"
    if isinstance(a, float) and a in (float("inf"), float("-inf")) and b == str(a):
        return None
    if isinstance(a, float) or isinstance(b, float):
        if isinstance(a, float) and isinstance(b, (float, int)) and float(b) == a:
            return None
        if a != a and b != b:
            return None
        return f"{path}: {a!r} != {b!r}"
    return None if a == b and type(a) == type(b) else f"{path}: {a!r} != {b!r}"


def float_width(raw):
    """Every float in the item, as (width, value), by walking the raw bytes."""
    out = []

    def walk(i):
        ib = raw[i]
        major, info = ib >> 5, ib & 31
        i += 1
        if major == 7:
            if info == 25:
                out.append((2, struct.unpack(">e", raw[i:i + 2])[0]))
                return i + 2
            if info == 26:
                out.append((4, struct.unpack(">f", raw[i:i + 4])[0]))
                return i + 4
            if info == 27:
                out.append((8, struct.unpack(">d", raw[i:i + 8])[0]))
                return i + 8
            return i
        n = info
        if info >= 24:
            size = 1 << (info - 24)
            n = int.from_bytes(raw[i:i + size], "big")
            i += size
        if major in (2, 3):
            return i + n
        if major == 4:
            for _ in range(n):
                i = walk(i)
            return i
        if major == 5:
            for _ in range(2 * n):
                i = walk(i)
            return i
        if major == 6:
            return walk(i)
        return i

    walk(0)
    return out


def check():
    faults = []
    count = 0
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        hx, want = line.split("\t", 1)
        raw = bytes.fromhex(hx)
        count += 1
        try:
            got = cbor2.loads(raw)
        except Exception as e:  # noqa: BLE001
            faults.append(f"{hx}: cbor2 failed: {e}")
            continue
        r = same(got, json.loads(want))
        if r:
            faults.append(f"{hx}: {r}")
        # A 32-bit float is written as half or single, and as the shortest of them.
        for width, value in float_width(raw):
            if width == 8:
                faults.append(f"{hx}: double written for {value}")
            elif width == 4 and value == value:
                try:
                    if struct.unpack(">e", struct.pack(">e", value))[0] == value:
                        faults.append(f"{hx}: single written where a half holds {value}")
                except OverflowError:
                    pass
        # Only definite lengths, no tags, no undefined.
        if cbor2.dumps(got) != raw and not any(w for w, _ in float_width(raw)):
            faults.append(f"{hx}: not the plain definite form cbor2 writes ({cbor2.dumps(got).hex()})")
    if faults:
        print("\n".join(faults))
    else:
        print(f"ok {count}")


def indef_text(*chunks):
    return b"\x7f" + b"".join(cbor2.dumps(c) for c in chunks) + b"\xff"


def indef_array(*items):
    return b"\x9f" + b"".join(items) + b"\xff"


def indef_map(*pairs):
    return b"\xbf" + b"".join(cbor2.dumps(k) + v for k, v in pairs) + b"\xff"


def d(v):
    return cbor2.dumps(v)


def half(v):
    return b"\xf9" + struct.pack(">e", v)


def variant(name, body):
    return b"\xa1" + d(name) + body


def gen():
    cases = []

    def ctl(raw, want):
        cases.append(("control", raw, want))

    def inp(raw, want):
        cases.append(("input", raw, want))

    # cbor2 reads each of these as intended before we do.
    stop_chunked = variant("Stop", indef_map(("reason", indef_text("us", "", "er"))))
    assert cbor2.loads(stop_chunked) == {"Stop": {"reason": "user"}}
    ctl(stop_chunked, {"Stop": {"reason": "user"}})

    hello = variant("Hello", indef_map(
        ("name", d("Pixel")), ("proto", d(1)), ("caps", indef_array(d("opus"), indef_text("a", "ac"))),
        ("app", d("1.2")), ("os", d(cbor2.CBORTag(0, "android"))), ("model", d("P8")), ("port", d(40000))))
    ctl(hello, {"Hello": {"proto": 1, "app": "1.2", "os": "android", "model": "P8", "name": "Pixel",
                          "caps": ["opus", "aac"], "port": 40000}})
    ctl(variant("Hello", d([1, "a", "android", "m", "n", []])),
        {"Hello": {"proto": 1, "app": "a", "os": "android", "model": "m", "name": "n", "caps": []}})

    ctl(variant("DeviceInfo", d({"w": 1080, "h": 2400, "density": 2.75, "rotation": 0, "corner_radius_px": None,
                                 "model": "P", "manufacturer": "G"})),
        {"DeviceInfo": {"w": 1080, "h": 2400, "density": 2.75, "rotation": 0, "corner_radius_px": None,
                        "model": "P", "manufacturer": "G"}})
    # density as a half float and as a double that rounds to the nearest 32-bit value.
    ctl(variant("DeviceInfo", d([1, 2, 0.1, 3, 44, "m", "g"])),
        {"DeviceInfo": {"w": 1, "h": 2, "density": struct.unpack(">f", struct.pack(">f", 0.1))[0], "rotation": 3,
                        "corner_radius_px": 44, "model": "m", "manufacturer": "g"}})
    ctl(variant("DeviceInfo", b"\x87\x01\x02" + half(2.75) + b"\x03\xf7" + d("m") + d("g")),
        {"DeviceInfo": {"w": 1, "h": 2, "density": 2.75, "rotation": 3, "corner_radius_px": None,
                        "model": "m", "manufacturer": "g"}})

    # Bignums where integers are expected; cbor2 writes ints past 64 bits as tag 2 itself.
    ctl(variant("Stats", d({"rtt_ms": cbor2.CBORTag(2, b"\x00\x07"), "fps": 60, "bitrate_kbps": 1, "battery_pct": 255})),
        {"Stats": {"rtt_ms": 7, "fps": 60, "bitrate_kbps": 1, "battery_pct": 255}})
    ctl(variant("Ping", d({"t": cbor2.CBORTag(2, (2**64 - 1).to_bytes(8, "big"))})), {"Ping": {"t": 2**64 - 1}})
    big = d({"t": 2**64})
    assert big[3] == 0xC2, big.hex()
    ctl(variant("Ping", big), "!integer too large")
    ctl(variant("Stats", d({"rtt_ms": cbor2.CBORTag(2, (2**32).to_bytes(5, "big")), "fps": 1, "bitrate_kbps": 1,
                            "battery_pct": 1})), "!invalid value: integer `4294967296`, expected u32")
    ctl(variant("Ping", d({"t": -(2**70)})), "!unexpected negative integer")
    ctl(variant("Ping", d({"t": cbor2.CBORTag(2, b"\x01" * 17)})), "!bigint too large")

    # Tags in front of anything are skipped; unknown keys of any shape too.
    ctl(d(cbor2.CBORTag(55799, {"Pong": {"x": [1, {"y": [b"\x00", None, 1.5]}], "t": cbor2.CBORTag(1, 5)}})),
        {"Pong": {"t": 5}})
    ctl(d("RequestIdr"), "RequestIdr")
    ctl(d({"Forget": [1, 2, 3]}), "Forget")
    ctl(d({"ConsentPending": None}), "ConsentPending")
    ctl(d("Hello"), "!failed to fill whole buffer")
    ctl(d({"Ping": {"t": 1}, "Pong": {"t": 2}}), "!invalid type: map, expected enum")
    ctl(d({"Settings": {"quality": "Auto", "fps": 60, "audio": 1, "dim": False, "show_touches": False,
                        "control": True}}), "!expected bool")
    ctl(d({"Settings": {"quality": "Auto", "fps": 60, "audio": True, "dim": False, "show_touches": False,
                        "control": True}}),
        {"Settings": {"quality": "Auto", "fps": 60, "audio": True, "dim": False, "show_touches": False,
                      "control": True}})
    ctl(d({"SecureWindow": {"active": True}}), {"SecureWindow": {"active": True}})
    ctl(d({"ControlState": {"enabled": False, "backend": "uinput"}}),
        {"ControlState": {"backend": "uinput", "enabled": False}})
    ctl(d({"Error": {"code": "E-A11Y-OFF"}}), {"Error": {"code": "E-A11Y-OFF", "detail": None}})
    ctl(d({"AudioConfig": ["aac", 44100, 2]}), {"AudioConfig": {"codec": "aac", "sample_rate": 44100, "channels": 2}})
    ctl(d({"Confirm": [False]}), {"Confirm": {"accepted": False}})

    # Input batches.
    scroll = {"Scroll": {"x": 32768, "y": 32768, "dx": 0.5, "dy": struct.unpack(">f", struct.pack(">f", -93.6))[0]}}
    inp(indef_map(("events", indef_array(d({"Pointer": [0, 1, 100, 200, 5]}), d(scroll)))),
        {"events": [{"Pointer": {"id": 0, "act": 1, "x": 100, "y": 200, "t": 5}}, scroll]})
    inp(d({"events": [{"Scroll": {"x": 1, "y": 2, "dx": -93.6, "dy": 1e300}}]}),
        {"events": [{"Scroll": {"x": 1, "y": 2, "dx": struct.unpack(">f", struct.pack(">f", -93.6))[0],
                                "dy": "inf"}}]})
    inp(d({"events": [{"Text": {"value": "x" * 10000, "op": "insert", "extra": {"k": [1, 2]}}}]}),
        {"events": [{"Text": {"op": "insert", "value": "x" * 10000}}]})
    inp(indef_map(("events", indef_array(variant("Text", indef_map(("op", d("insert")),
                                                                   ("value", indef_text("ab", "cd"))))))),
        {"events": [{"Text": {"op": "insert", "value": "abcd"}}]})
    inp(d({"events": [{"Pinch": {"act": 0, "x0": cbor2.CBORTag(2, b"\x01\x00"), "y0": 2, "x1": 3, "y1": 4,
                                 "t": 2**32 - 1}}]}),
        {"events": [{"Pinch": {"act": 0, "x0": 256, "y0": 2, "x1": 3, "y1": 4, "t": 2**32 - 1}}]})
    inp(d({"events": [{"Global": {"action": ""}}], "v": 2}), {"events": [{"Global": {"action": ""}}]})
    inp(d([[]]), "!invalid type: sequence, expected map")
    inp(d({"events": [{"Pointer": {"id": 0, "act": 0, "x": 65536, "y": 0, "t": 0}}]}),
        "!invalid value: integer `65536`, expected u16")
    inp(d({"events": [{"Scroll": {"x": 1, "y": 2, "dx": 3, "dy": 0.0}}]}), "!invalid type: integer `3`, expected float")
    inp(d({"events": [{"Pointer": [0, 1, 100, 200]}]}),
        "!invalid length 4, expected struct variant InputEvent::Pointer with 5 elements")

    for kind, raw, want in cases:
        exp = want[1:] if isinstance(want, str) and want.startswith("!") else json.dumps(want)
        if not (isinstance(want, str) and want.startswith("!")):
            exp = "=" + exp
        print(f"{kind}\t{raw.hex()}\t{exp}")


if __name__ == "__main__":
    {"check": check, "gen": gen}[sys.argv[1]]()
