"""Loopback end-to-end tests: the headless node against the phone simulator.

Every test starts its own processes on 127.0.0.1 with fresh data directories
and bounds every wait. Run one with:
  ORBILUNE_NODE_BIN=... ORBILUNE_PHONE_BIN=... /usr/bin/python3 -m unittest test_e2e.Pairing.test_first_pairing
"""

import json
import os
import resource
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import ToolTest, free_port
import netns


def wait_until(pred, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Pairing(ToolTest):
    def test_first_pairing_codes_match_and_trust_recorded(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        port = node.started["port"]
        self.assertTrue(node.started["pair_link"].startswith("orbilune://pair?h="))
        self.assertIn(f"&p={port}&k={node.started['peer_id']}", node.started["pair_link"])
        node.wait_for("Listening", port=port)
        phone = self.phone(args=["--connect", f"127.0.0.1:{port}", "--hello-port", "47123"])
        t0 = time.time() * 1000
        n_req = node.wait_for("PairRequest")
        p_req = phone.wait_for("PairRequest")
        self.assertEqual(n_req["sas"], p_req["sas"])
        self.assertRegex(n_req["sas"], r"^\d{3} \d{3}$")
        self.assertEqual(n_req["peer_name"], "Pixel")
        self.assertEqual(n_req["peer_model"], "Pixel 8")
        self.assertEqual(n_req["peer_os"], "android")
        self.assertTrue(n_req["incoming"])
        # The code lives 60 s by default.
        self.assertAlmostEqual(n_req["expires_at_ms"], t0 + 60000, delta=10000)
        # The phone sees the computer's identity and name.
        self.assertEqual(p_req["peer_id"], node.started["peer_id"])
        self.assertEqual(p_req["peer_name"], "Desk")
        self.assertEqual(self.peers_file(), [])  # nothing stored before both confirm

        node.send("accept trust")
        phone.send("confirm")
        live = node.wait_for("Live")
        phone.wait_for("Live", ik=False)
        self.assertTrue(live["trusted"])
        self.assertEqual(live["peer"], {"id": phone.started["peer_id"], "name": "Pixel",
                                        "model": "Pixel 8", "os": "android"})
        peers = self.peers_file()
        self.assertEqual(len(peers), 1)
        entry = peers[0]
        self.assertEqual(list(entry.keys()), ["id", "name", "model", "os", "last_used", "last_addr", "public_key"])
        self.assertEqual(entry["id"], phone.started["peer_id"])
        self.assertEqual(entry["public_key"], phone.started["public_key"])
        # An accepted phone is reached again at its address with its Hello port.
        self.assertEqual(entry["last_addr"], "127.0.0.1:47123")
        self.assertAlmostEqual(entry["last_used"], time.time() * 1000, delta=30000)
        node.send("peers")
        listed = node.wait_for("peers")["peers"]
        self.assertEqual([p["id"] for p in listed], [phone.started["peer_id"]])

    def test_pairing_by_link_then_ik_by_the_same_link(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        link = node.started["pair_link"]
        # Loopback only: keep the link's port and id, point its host at 127.0.0.1.
        query = dict(kv.split("=", 1) for kv in link.split("?", 1)[1].split("&"))
        self.assertEqual(query["k"], node.started["peer_id"])
        self.assertEqual(int(query["p"]), node.started["port"])
        local = f"orbilune://pair?h=127.0.0.1&p={query['p']}&k={query['k']}"
        phone = self.phone(args=["--link", local])
        phone.wait_for("Connected", mode="xx")
        self.pair(node, phone)
        node.wait_for("Rtt")  # the phone answers the node's pings once live
        phone.send("stop bye")
        node.wait_for("Ended", reason="bye")
        phone.close()
        again = self.phone(args=["--link", local], name="phone2")
        again.wait_for("Connected", mode="ik")
        again.wait_for("Live", ik=True)

    def test_link_naming_another_computer_is_refused_before_it_learns_the_phone(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        port, real = node.started["port"], node.started["peer_id"]
        wrong = real[:-1] + ("x" if real[-1] != "x" else "o")  # one letter mistyped
        link = f"orbilune://pair?h=127.0.0.1&p={port}&k=%s"
        phone = self.phone(args=["--link", link % wrong])
        refused = phone.wait_for("WrongComputer")
        self.assertEqual((refused["peer_id"], refused["expected"]), (real, wrong))
        self.assertEqual(phone.wait_exit(), 3)
        err = phone.stderr_text()
        self.assertIn(real, err)
        self.assertIn(wrong, err)
        self.assertEqual(phone.events("Connected"), [])
        # The node's responder never got message 3, so never the phone's key.
        self.assertTrue(wait_until(lambda: "incoming handshake failed" in node.stderr_text()), node.describe())
        self.assertNotIn(phone.started["peer_id"], node.stderr_text())
        self.assertEqual(node.events("PairRequest"), [])
        self.assertEqual(node.events("Connecting"), [])

        # Typed into a running simulator, the wrong link is refused and the
        # simulator stays for the right one.
        again = self.phone(data="phone2", name="phone2")
        again.send("link " + link % wrong)
        again.wait_for("WrongComputer", peer_id=real, expected=wrong)
        again.send("link " + link % real)
        again.wait_for("Connected", mode="xx", peer_id=real)
        self.pair(node, again)

    def test_reconnection_by_ik_needs_no_code(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        port = node.started["port"]
        phone = self.phone(args=["--connect", f"127.0.0.1:{port}"])
        self.pair(node, phone)
        phone.send("stop bye")
        node.wait_for("Ended", reason="bye")
        phone.close()

        mark = node.count()
        again = self.phone(args=["--connect", f"127.0.0.1:{port}"], name="phone2")
        again.wait_for("Connected", mode="ik")
        live = node.wait_for("Live", start=mark)
        again.wait_for("Live", ik=True)
        self.assertTrue(live["trusted"])
        self.assertEqual(node.events("PairRequest", start=mark), [])
        self.assertEqual(again.events("PairRequest"), [])

    def test_not_trusted_phone_reconnects_by_ik_only_while_the_node_runs(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        port = node.started["port"]
        phone = self.phone(args=["--connect", f"127.0.0.1:{port}"])
        _, live = self.pair(node, phone, trust=False)
        self.assertFalse(live["trusted"])
        self.assertEqual(self.peers_file(), [])
        phone.send("stop bye")
        node.wait_for("Ended", reason="bye")
        phone.close()

        # Same run: it went live before, so IK is accepted, still untrusted.
        mark = node.count()
        p2 = self.phone(args=["--connect", f"127.0.0.1:{port}"], name="phone2")
        p2.wait_for("Connected", mode="ik")
        live2 = node.wait_for("Live", start=mark)
        self.assertFalse(live2["trusted"])
        p2.send("stop bye")
        node.wait_for("Ended", start=mark, reason="bye")
        p2.close()
        node.close()

        # A new run knows nothing of it: IK is refused and XX asks for a code.
        node2 = self.node(args=["--listen", f"127.0.0.1:{port}"], name="node2")
        p3 = self.phone(args=["--connect", f"127.0.0.1:{port}"], name="phone3")
        p3.wait_for("IkRefused")
        p3.wait_for("Connected", mode="xx")
        node2.wait_for("PairRequest")
        self.assertIn("IK refused (unknown peer)", node2.stderr_text())

    def test_declines_from_either_side(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        port = node.started["port"]
        phone = self.phone(args=["--connect", f"127.0.0.1:{port}"])
        node.wait_for("PairRequest")
        phone.wait_for("PairRequest")
        node.send("decline")
        node.wait_for("Ended", reason="declined")
        phone.wait_for("Control", msg="Confirm { accepted: false }")
        phone.wait_for("Ended", reason="peer_declined")
        self.assertEqual(self.peers_file(), [])

        mark = node.count()
        p2 = self.phone(args=["--connect", f"127.0.0.1:{port}"], name="phone2")
        node.wait_for("PairRequest", start=mark)
        p2.wait_for("PairRequest")
        p2.send("decline")
        node.wait_for("Ended", start=mark, reason="peer_declined")
        self.assertEqual(self.peers_file(), [])

    def test_pairing_code_expires(self):
        node = self.node(args=["--listen", "127.0.0.1:0", "--pair-timeout-ms", "1500"])
        phone = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}"])
        node.wait_for("PairRequest")
        err = node.wait_for("Error", code="E-SAS-TIMEOUT")
        self.assertEqual(err["detail"], "the code expired")
        phone.wait_for("Control", msg='Stop { reason: "timeout" }')

    def test_protocol_version_mismatch(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        phone = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}", "--proto", "2"])
        err = node.wait_for("Error", code="E-VERSION")
        self.assertEqual(err["detail"], "peer protocol v2, this app v1")
        phone.wait_for("Control", msg='Error { code: "E-VERSION", detail: "peer protocol v2, this app v1" }')
        self.assertEqual(node.events("PairRequest"), [])


class Session(ToolTest):
    def live_pair(self, node_args=None, phone_args=None):
        node = self.node(args=["--listen", "127.0.0.1:0"] + (node_args or []))
        phone = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}"] + (phone_args or []))
        self.pair(node, phone)
        return node, phone

    def test_busy_while_live(self):
        node, phone = self.live_pair()
        other = self.phone(data="other", args=["--connect", f"127.0.0.1:{node.started['port']}"], name="other")
        other.wait_for("Busy")
        time.sleep(0.3)
        self.assertEqual(node.events("Ended"), [])
        self.assertEqual(node.events("PairRequest"), [node.events("PairRequest")[0]])
        # The live session still carries messages.
        node.send("control 6a52657175657374496472")  # RequestIdr
        phone.wait_for("Control", msg="RequestIdr")
        self.assertIn("rejecting connection: busy", node.stderr_text())

    def test_stop_from_the_node(self):
        node, phone = self.live_pair()
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        phone.wait_for("Control", msg='Stop { reason: "user" }')
        phone.wait_for("Ended", reason="user", by="peer")
        # Nothing pending afterwards: a second stop reports nothing.
        mark = node.count()
        node.send("stop again")
        node.send("peers")
        node.wait_for("peers", start=mark)
        self.assertEqual(node.events("Ended", start=mark), [])

    def test_stop_from_the_phone(self):
        node, phone = self.live_pair()
        phone.send("stop bye")
        node.wait_for("Ended", reason="bye")
        self.assertEqual(node.events("Reconnecting"), [])
        self.assertEqual(node.events("Error"), [])

    def test_quitting_node_tells_the_phone(self):
        node, phone = self.live_pair()
        node.send("quit")
        self.assertEqual(node.wait_exit(), 0)
        phone.wait_for("Control", msg='Stop { reason: "quit" }')
        phone.wait_for("Ended", reason="quit", by="peer")

    def test_node_dropped_right_after_a_stop_exits_cleanly(self):
        """Stop, then drop at once (stdin's end) while the session still tears down."""
        node, phone = self.live_pair()
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        node.p.stdin.close()
        self.assertEqual(node.wait_exit(), 0)
        self.assertNotIn("event channel still open at exit", node.stderr_text())

    def test_node_dropped_mid_session_exits_cleanly(self):
        node, phone = self.live_pair()
        node.p.stdin.close()
        self.assertEqual(node.wait_exit(), 0)
        self.assertNotIn("event channel still open at exit", node.stderr_text())
        phone.wait_for("ConnectionError")

    def test_forget_from_the_node(self):
        node, phone = self.live_pair()
        pid = phone.started["peer_id"]
        self.assertEqual(len(self.peers_file()), 1)
        node.send(f"forget {pid}")
        node.wait_for("Ended", reason="forgotten")
        phone.wait_for("Control", msg="Forget")
        phone.wait_for("Control", msg='Stop { reason: "forgotten" }')
        self.assertEqual(self.peers_file(), [])
        node.send("peers")
        self.assertEqual(node.wait_for("peers")["peers"], [])

    def test_forgotten_phone_must_pair_again(self):
        node, phone = self.live_pair()
        node.send(f"forget {phone.started['peer_id']}")
        node.wait_for("Ended", reason="forgotten")
        # The phone drops the pairing too when it hears Forget.
        phone.wait_for("Control", msg="Forget")
        phone.wait_for("Ended", reason="forgotten")
        phone.close()
        self.assertEqual(self.read_json("phone", "phone.json")["computers"], [])
        mark = node.count()
        again = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}"], name="phone2")
        again.wait_for("Connected", mode="xx")
        node.wait_for("PairRequest", start=mark)

    def test_forget_from_the_phone_keeps_the_session(self):
        node, phone = self.live_pair()
        phone.send("forget")
        node.wait_for("Control", msg="Forget")
        self.assertTrue(wait_until(lambda: self.peers_file() == []))
        node.send("control 6a52657175657374496472")
        phone.wait_for("Control", msg="RequestIdr")
        self.assertEqual(node.events("Ended"), [])

    def test_forget_of_another_phone_leaves_the_session(self):
        node, phone = self.live_pair()
        node.send("forget aaaaaaaaaaaa")
        node.send("control 6a52657175657374496472")
        phone.wait_for("Control", msg="RequestIdr")
        self.assertEqual(node.events("Ended"), [])
        self.assertEqual(len(self.peers_file()), 1)

    def test_control_and_input_both_ways(self):
        node, phone = self.live_pair()
        batch = {"events": [{"Pointer": {"id": 0, "act": 2, "x": 100, "y": 200, "t": 5}}]}
        node.send("input " + json.dumps(batch))
        got = phone.wait_for("Input")
        self.assertEqual(got["batch"], "InputBatch { events: [Pointer { id: 0, act: 2, x: 100, y: 200, t: 5 }] }")
        self.assertTrue(got["live"])
        phone.send("input " + json.dumps({"events": [{"Global": {"action": "BACK"}}]}))
        n_in = node.wait_for("Input")
        self.assertEqual(n_in["cbor"], "a1666576656e747381a166476c6f62616ca166616374696f6e644241434b")
        # A DeviceInfo made by an independent encoder reaches the node decoded.
        import cbor2
        info = cbor2.dumps({"DeviceInfo": {"w": 1080, "h": 2400, "density": 2.75, "rotation": 0,
                                           "corner_radius_px": None, "model": "X", "manufacturer": "M"}})
        phone.send("control " + info.hex())
        c = node.wait_for("Control", msg=lambda m: m.startswith("DeviceInfo"))
        self.assertEqual(cbor2.loads(bytes.fromhex(c["cbor"])), cbor2.loads(info))
        self.assertIn("w: 1080, h: 2400", c["msg"])
        # A bad command is answered, not fatal.
        node.send("input {\"events\": [{\"Pointer\": {\"id\": 0}}]}")
        self.assertIn("missing field", node.wait_for("error")["error"])

    def test_remote_control_reported_as_phones_do(self):
        # From the start option, once live; then each change at once.
        node, phone = self.live_pair(phone_args=["--remote-control", "off"])
        import cbor2
        want = lambda on: {"ControlState": {"backend": "a11y", "enabled": on}}
        ctl = lambda start, on: node.wait_for(
            "Control", start=start, cbor=lambda c: c is not None and cbor2.loads(bytes.fromhex(c)) == want(on))
        ctl(0, False)
        mark = node.count()
        phone.send("remote-control on")
        ctl(mark, True)
        phone.send("remote-control maybe")
        self.assertIn("on or off", phone.wait_for("error")["error"])
        # The next session starts with the phone's current state.
        phone.send("stop bye")
        node.wait_for("Ended", reason="bye")
        mark = node.count()
        phone.send(f"connect 127.0.0.1:{node.started['port']}")
        node.wait_for("Live", start=mark)
        ctl(mark, True)

    def test_heartbeat_loss_of_a_live_incoming_session(self):
        node, phone = self.live_pair(node_args=["--heartbeat-ms", "200", "--reconnect-ms", "1500"])
        phone.send("silent on")
        _, t_rec, _ = node.wait_for_at("Reconnecting", timeout=10)
        self.assertIn("heartbeat lost", node.stderr_text())
        _, t_err, err = node.wait_for_at("Error", code="E-NET-LOST", timeout=10)
        self.assertEqual(err["detail"], "Pixel")
        self.assertGreaterEqual(t_err - t_rec, 1.3)


class Incoming(ToolTest):
    """Connections that never become sessions leave no event behind."""

    def test_silent_connection_is_closed_without_an_event(self):
        node = self.node(args=["--listen", "127.0.0.1:0", "--handshake-timeout-ms", "500"])
        mark = node.count()
        with socket.create_connection(("127.0.0.1", node.started["port"]), timeout=10) as c:
            c.settimeout(10)
            t0 = time.monotonic()
            self.assertEqual(c.recv(1), b"")  # closed by the node, nothing written
            self.assertGreaterEqual(time.monotonic() - t0, 0.4)
        node.send("peers")
        node.wait_for("peers", start=mark)
        self.assertEqual([o for o in node.events("Error", start=mark)], [])

    def test_unknown_mode_byte_gets_no_answer(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        with socket.create_connection(("127.0.0.1", node.started["port"]), timeout=10) as c:
            c.settimeout(10)
            c.sendall(b"\x03")
            self.assertEqual(c.recv(1), b"")
        self.assertTrue(wait_until(lambda: "incoming handshake failed: unknown mode byte 3" in node.stderr_text()))
        # The slot was released: a phone pairs right after.
        phone = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}"])
        node.wait_for("PairRequest")
        phone.wait_for("PairRequest")


class Flood(ToolTest):
    """Connections that never say a word cannot take the node's descriptors."""

    def test_silent_flood_leaves_room_for_files_and_phones(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1400  # the flood's own sockets, on this side
        if hard != resource.RLIM_INFINITY and hard < want:
            self.skipTest(f"open-file limit {hard} is below {want}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        # A desktop session's limit; silent connections held for a minute each.
        node = self.node(args=["--listen", "127.0.0.1:0", "--handshake-timeout-ms", "60000"],
                         prefix=["prlimit", "--nofile=1024:1024", "--"])
        port = node.started["port"]
        flood = []
        try:
            for i in range(1100):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                flood.append(s)
                s.settimeout(2)
                s.bind((f"127.0.0.{2 + i % 4}", 0))  # four addresses, none the phone's
                s.connect_ex(("127.0.0.1", port))
                # Paced: an overflowing accept queue would lose connections
                # before the node ever saw them.
                time.sleep(0.002)
            felt = lambda: any(t in node.stderr_text() for t in ("closing the oldest", "Too many open files"))
            self.assertTrue(wait_until(felt, timeout=30), node.describe())
            # Meanwhile a phone pairs, and the node writes its trust file.
            phone = self.phone(args=["--connect", f"127.0.0.1:{port}"])
            self.pair(node, phone)
            self.assertEqual([p["id"] for p in self.peers_file()], [phone.started["peer_id"]])
        finally:
            for s in flood:
                s.close()
        err = node.stderr_text()
        self.assertNotIn("Too many open files", err)
        self.assertEqual(err.count("closing the oldest"), 1)  # once per flood
        self.assertTrue(wait_until(lambda: "handshake flood over" in node.stderr_text()), node.describe())


    def test_out_of_descriptors_the_listener_sheds_and_logs_once(self):
        # Fewer descriptors than the handshake bound: the process itself runs out.
        node = self.node(args=["--listen", "127.0.0.1:0", "--handshake-timeout-ms", "60000"],
                         prefix=["prlimit", "--nofile=40:40", "--"])
        port = node.started["port"]
        flood = []

        def connect(source):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            flood.append(s)
            s.settimeout(5)
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
            time.sleep(0.002)
            return s

        try:
            for i in range(100):
                connect(f"127.0.1.{1 + i % 8}")
            self.assertTrue(wait_until(lambda: "Too many open files" in node.stderr_text()), node.describe())
            # A connection that comes now is taken and closed, not left in the backlog.
            late = connect("127.0.2.1")
            self.assertEqual(late.recv(1), b"")
            self.assertEqual(node.stderr_text().count("accept failed"), 1)  # once for the whole run
        finally:
            for s in flood:
                s.close()
        phone = self.phone(args=["--connect", f"127.0.0.1:{port}"])
        self.pair(node, phone)


class Network(ToolTest):
    """The address the pairing link gives a phone."""

    def test_pairing_link_names_the_lan_address_without_a_default_route(self):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            self.skipTest("needs root and ip for a network namespace")
        ns = f"orbe2e-r-{os.getpid() % 100000}"
        if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
            self.skipTest("cannot create network namespaces here")
        try:
            # One LAN address and no default route; the veth's far end is in the same namespace.
            for argv in (["link", "set", "lo", "up"], ["link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                         ["addr", "add", "10.77.98.1/24", "dev", "v0"], ["link", "set", "v0", "up"],
                         ["link", "set", "v1", "up"]):
                netns.run("ip", "-n", ns, *argv)
            node = self.node(prefix=["ip", "netns", "exec", ns])
            self.assertIn("?h=10.77.98.1&", node.started["pair_link"])
            node.close()
        finally:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


class Listener(ToolTest):
    """The node waits for a phone that had connected to it."""

    def setUp(self):
        super().setUp()
        self.node_ = self.node(args=["--listen", "127.0.0.1:0", "--reconnect-ms", "2500"])
        self.port = self.node_.started["port"]
        self.phone_ = self.phone(args=["--connect", f"127.0.0.1:{self.port}"])
        self.pair(self.node_, self.phone_)

    def lose_phone(self):
        self.phone_.kill()
        return self.node_.wait_for_at("Reconnecting")

    def test_phone_back_within_the_window(self):
        node = self.node_
        _, t_lost, _ = self.lose_phone()
        mark = node.count()
        back = self.phone(args=["--connect", f"127.0.0.1:{self.port}"], name="phone2")
        back.wait_for("Connected", mode="ik")
        node.wait_for("Live", start=mark)
        # No loss is reported after the window.
        left = 2.5 - (time.monotonic() - t_lost) + 1.0
        time.sleep(max(left, 0))
        self.assertEqual(node.events("Error"), [])

    def test_phone_gone_for_the_whole_window(self):
        node = self.node_
        _, t_lost, _ = self.lose_phone()
        _, t_err, err = node.wait_for_at("Error", code="E-NET-LOST")
        self.assertEqual(err["detail"], "Pixel")
        self.assertGreaterEqual(t_err - t_lost, 2.3)
        self.assertLess(t_err - t_lost, 8.0)
        # The node never dialled: nothing but the phone makes a new session.
        self.assertEqual(node.events("Connecting"), [])

    def test_stop_during_the_wait(self):
        node = self.node_
        _, t_lost, _ = self.lose_phone()
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        time.sleep(max(2.5 - (time.monotonic() - t_lost) + 1.0, 0))
        self.assertEqual(node.events("Error"), [])


class AttemptRecorder:
    """A plain TCP listener standing in for a vanished phone: records when each
    connection arrives and closes it at once."""

    def __init__(self, port):
        self.times = []
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind(("127.0.0.1", port))
        self.s.listen(16)
        self.s.settimeout(0.2)
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.s.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.times.append(time.monotonic())
            c.close()

    def close(self):
        self.stop = True
        self.t.join(timeout=5)
        self.s.close()


class Dialer(ToolTest):
    """The node dials a phone that listens; after a loss it redials by IK."""

    def dial_and_pair(self, reconnect_ms):
        node = self.node(args=["--listen", "127.0.0.1:0", "--reconnect-ms", str(reconnect_ms)])
        phone = self.phone(args=["--listen", "127.0.0.1:0"])
        port = phone.started["port"]
        node.send(f"dial 127.0.0.1 {port}")
        node.wait_for("Connecting", peer_name=f"127.0.0.1:{port}")
        req = node.wait_for("PairRequest")
        self.assertFalse(req["incoming"])
        phone.wait_for("Connected", role="responder", mode="xx")
        phone.wait_for("PairRequest")
        node.send("accept trust")
        phone.send("confirm")
        node.wait_for("Live")
        phone.wait_for("Live")
        self.assertEqual(self.peers_file()[0]["last_addr"], f"127.0.0.1:{port}")
        return node, phone, port

    def dial_when_free(self, node, target, start):
        """A session that just ended still holds the slot until its teardown is
        over; a dial in that moment is refused with E-BUSY, so try again."""
        deadline = time.monotonic() + 10
        while True:
            mark = node.count()
            node.send(target)
            _, _, ev = node.wait_for_at(None, start=mark,
                                        event=lambda e: e in ("Connecting", "Error"))
            if ev["event"] == "Connecting" or ev.get("detail") != "a session is already active":
                return mark, ev
            self.assertLess(time.monotonic(), deadline, "the slot stayed held after the session ended")
            time.sleep(0.1)

    def test_dial_failure_is_reported(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        port = free_port()
        node.send(f"dial 127.0.0.1 {port}")
        node.wait_for("Connecting", peer_name=f"127.0.0.1:{port}")
        err = node.wait_for("Error", code="E-NET-LOST")
        self.assertTrue(err["detail"].startswith(f"could not reach 127.0.0.1:{port}: "), err["detail"])

    def test_dial_of_a_busy_phone(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        phone = self.phone(args=["--listen", "127.0.0.1:0"])
        # Keep the phone busy with another computer.
        other = self.node(data="other", args=["--listen", "127.0.0.1:0"], name="other")
        other.send(f"dial 127.0.0.1 {phone.started['port']}")
        other.wait_for("PairRequest")
        node.send(f"dial 127.0.0.1 {phone.started['port']}")
        err = node.wait_for("Error", code="E-BUSY")
        self.assertEqual(err["detail"], "the other device is in another session")

    def test_dial_while_a_session_is_live_is_busy(self):
        node, phone, port = self.dial_and_pair(30000)
        mark = node.count()
        node.send(f"dial 127.0.0.1 {port}")
        err = node.wait_for("Error", start=mark, code="E-BUSY")
        self.assertEqual(err["detail"], "a session is already active")
        self.assertEqual(node.events("Connecting", start=mark), [])

    def test_dial_peer_unknown_and_known(self):
        node, phone, port = self.dial_and_pair(30000)
        node.send("dial-peer zzzzzzzzzzzz")
        err = node.wait_for("Error", code="E-HANDSHAKE")
        self.assertEqual(err["detail"], "unknown peer zzzzzzzzzzzz")
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        phone.wait_for("Ended", reason="user")
        mark, ev = self.dial_when_free(node, f"dial-peer {phone.started['peer_id']}", node.count())
        self.assertEqual(ev, {"event": "Connecting", "peer_name": "Pixel"})
        node.wait_for("Live", start=mark)
        self.assertEqual(node.events("PairRequest", start=mark), [])

    def test_redial_after_a_stop_uses_ik_and_the_stored_name(self):
        node, phone, port = self.dial_and_pair(30000)
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        phone.wait_for("Ended", reason="user")
        mark, ev = self.dial_when_free(node, f"dial 127.0.0.1 {port}", node.count())
        self.assertEqual(ev, {"event": "Connecting", "peer_name": "Pixel"})
        live = node.wait_for("Live", start=mark)
        self.assertTrue(live["trusted"])
        phone.wait_for("Connected", mode="ik", role="responder")

    def test_phone_that_forgot_the_computer_refuses_ik_and_pairs_by_xx(self):
        node, phone, port = self.dial_and_pair(30000)
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        phone.close()
        # The same phone, its key kept, no longer trusting the computer.
        path = os.path.join(self.tmp, "phone", "phone.json")
        with open(path) as f:
            kept = json.load(f)
        kept["computers"] = []
        with open(path, "w") as f:
            json.dump(kept, f)
        again = self.phone(args=["--listen", f"127.0.0.1:{port}"], name="again")
        mark, ev = self.dial_when_free(node, f"dial 127.0.0.1 {port}", node.count())
        self.assertEqual(ev["peer_name"], "Pixel")
        again.wait_for("RefusedIk")
        req = node.wait_for("PairRequest", start=mark)
        self.assertFalse(req["incoming"])
        self.assertEqual(req["sas"], again.wait_for("PairRequest")["sas"])
        self.assertIn("IK refused; falling back to XX", node.stderr_text())

    def test_another_device_at_the_phones_address_is_not_taken_for_it(self):
        node, phone, port = self.dial_and_pair(30000)
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        phone.close()
        other = self.phone(data="other", args=["--listen", f"127.0.0.1:{port}"], name="other")
        dial_peer = f"dial-peer {phone.started['peer_id']}"
        mark, ev = self.dial_when_free(node, dial_peer, node.count())
        self.assertEqual(ev["peer_name"], "Pixel")
        other.wait_for("RefusedIk")
        err = node.wait_for("Error", start=mark)
        self.assertEqual(err["code"], "E-HANDSHAKE")
        self.assertEqual(err["detail"], f"the device at 127.0.0.1:{port} is not Pixel; "
                                        "if it is a new phone, pair it with the code from the phone")
        self.assertEqual(node.events("PairRequest", start=mark), [])
        self.assertEqual(other.events("PairRequest"), [])
        self.assertEqual(other.events("Connected"), [])
        # The trusted phone itself, back at that address, still comes by IK.
        other.close()
        back = self.phone(args=["--listen", f"127.0.0.1:{port}"], name="back")
        mark, _ = self.dial_when_free(node, dial_peer, node.count())
        back.wait_for("Connected", mode="ik", role="responder")
        self.assertTrue(node.wait_for("Live", start=mark)["trusted"])

    def test_reconnection_attempts_and_final_loss(self):
        window = 3000
        node, phone, port = self.dial_and_pair(window)
        phone.kill()
        rec = None
        _, t_lost, _ = node.wait_for_at("Reconnecting")
        rec = AttemptRecorder(port)
        try:
            _, t_err, err = node.wait_for_at("Error", code="E-NET-LOST", timeout=20)
        finally:
            rec.close()
        self.assertEqual(err["detail"], "Pixel")
        # The window runs from the loss; attempts stop at its end.
        self.assertGreaterEqual(t_err - t_lost, window / 1000 - 0.2)
        self.assertLess(t_err - t_lost, window / 1000 + 4.0)
        times = rec.times
        self.assertGreaterEqual(len(times), 2, times)
        gaps = [b - a for a, b in zip(times, times[1:])]
        for g in gaps:
            self.assertGreaterEqual(g, 0.49, gaps)
        for t in times:
            self.assertLessEqual(t, t_lost + window / 1000 + 0.2)
        self.assertEqual(node.events("PairRequest"), [node.events("PairRequest")[0]])

    def test_reconnection_succeeds_when_the_phone_returns(self):
        node, phone, port = self.dial_and_pair(15000)
        phone.kill()
        _, t_lost, _ = node.wait_for_at("Reconnecting")
        mark = node.count()
        time.sleep(1.2)
        back = self.phone(args=["--listen", f"127.0.0.1:{port}"], name="phone2")
        back.wait_for("Connected", mode="ik", role="responder", timeout=20)
        live = node.wait_for("Live", start=mark, timeout=20)
        self.assertTrue(live["trusted"])
        self.assertEqual(node.events("PairRequest", start=mark), [])
        self.assertIn("reconnected", node.stderr_text())
        self.assertEqual(node.events("Error"), [])

    def test_phone_that_comes_back_by_itself_resumes_the_session(self):
        node, phone, port = self.dial_and_pair(20000)
        phone.kill()
        node.wait_for("Reconnecting")
        mark = node.count()
        # Another device meanwhile is turned away: the slot waits for this phone.
        other = self.phone(data="other", args=["--connect", f"127.0.0.1:{node.started['port']}"], name="other")
        other.wait_for("Busy")
        self.assertEqual(node.events("PairRequest", start=mark), [])
        # The node logs the refusal once its answer is out: the phone may hear it first.
        self.assertTrue(wait_until(lambda: "rejecting connection: busy" in node.stderr_text()), node.describe())
        busy_lines = node.stderr_text().count("rejecting connection: busy")
        # Back from elsewhere: the node's own attempts at the old address fail.
        back = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}"], name="back")
        back.wait_for("Connected", mode="ik")
        live = node.wait_for("Live", start=mark)
        self.assertTrue(live["trusted"])
        back.wait_for("Live")
        self.assertEqual(node.events("Error"), [])
        self.assertEqual(node.events("Ended", start=mark), [])
        self.assertEqual(node.events("PairRequest", start=mark), [])
        self.assertEqual(node.stderr_text().count("rejecting connection: busy"), busy_lines, "the phone was turned away")
        # It is the live session: stopping it reaches the phone.
        node.send("stop user")
        back.wait_for("Ended", reason="user")

    def test_stop_during_reconnection(self):
        node, phone, port = self.dial_and_pair(20000)
        phone.kill()
        node.wait_for("Reconnecting")
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        time.sleep(1.0)
        self.assertEqual(node.events("Error"), [])
        # The slot is free again: a new dial starts.
        _, ev = self.dial_when_free(node, f"dial 127.0.0.1 {free_port()}", node.count())
        self.assertEqual(ev["event"], "Connecting")


class Ports(ToolTest):
    def start(self, env=None, name="node", data="node"):
        return self.node(data=data, env=env, name=name)

    def port_file(self, data="node"):
        with open(os.path.join(self.tmp, data, "listen_port")) as f:
            return f.read()

    def test_system_port_is_written_and_reused(self):
        n1 = self.start()
        p = n1.started["port"]
        self.assertNotEqual(p, 0)
        self.assertEqual(self.port_file(), str(p))
        n1.close()
        n2 = self.start(name="node2")
        self.assertEqual(n2.started["port"], p)

    def test_port_file_with_line_end_and_taken_port(self):
        d = self.dir("node")
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        taken = held.getsockname()[1]
        try:
            free = free_port()
            with open(os.path.join(d, "listen_port"), "w") as f:
                f.write(f" {free}\n")
            n1 = self.start()
            self.assertEqual(n1.started["port"], free)
            self.assertEqual(self.port_file(), str(free))
            n1.close()
            with open(os.path.join(d, "listen_port"), "w") as f:
                f.write(str(taken))
            n2 = self.start(name="node2")
            self.assertNotEqual(n2.started["port"], taken)
            self.assertEqual(self.port_file(), str(n2.started["port"]))
            moved = f"remembered port {taken} is taken; listening on port {n2.started['port']} instead"
            self.assertTrue(wait_until(lambda: moved in n2.stderr_text()), n2.describe())
        finally:
            held.close()

    def test_orbilune_port_rules(self):
        n1 = self.start()
        file_port = n1.started["port"]
        n1.close()
        q = free_port()
        n2 = self.start(env={"ORBILUNE_PORT": f"+{q}"}, name="node-env")
        self.assertEqual(n2.started["port"], q)
        self.assertEqual(self.port_file(), str(file_port))  # untouched
        n2.close()
        for bad in [f"{q} ", "70000", "-1", "+", ""]:
            n = self.start(env={"ORBILUNE_PORT": bad}, name=f"node-bad{len(self.procs)}")
            port = n.started["port"]
            if port != file_port:
                # Another program on this machine took the remembered port meanwhile.
                moved = f"remembered port {file_port} is taken; listening on port {port} instead"
                self.assertTrue(wait_until(lambda: moved in n.stderr_text()), f"ORBILUNE_PORT={bad!r}: {n.describe()}")
                file_port = port
            n.close()

    def test_orbilune_port_taken_fails_the_start(self):
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        try:
            n = self.node(env={"ORBILUNE_PORT": str(held.getsockname()[1])}, wait_started=False)
            failed = n.wait_for("StartFailed")
            # The error names the port that was asked for.
            self.assertEqual(failed["error"], f"port {held.getsockname()[1]}: Address already in use")
            self.assertNotEqual(n.wait_exit(), 0)
            self.assertEqual(n.events("Started"), [])
        finally:
            held.close()

    def test_listen_option_ignores_port_file(self):
        d = self.dir("node")
        with open(os.path.join(d, "listen_port"), "w") as f:
            f.write("1")
        n = self.node(args=["--listen", "127.0.0.1:0"])
        self.assertNotEqual(n.started["port"], 1)
        self.assertEqual(self.port_file(), "1")


def have_ffmpeg():
    return shutil.which("ffmpeg") is not None


README = os.path.join(os.environ.get("ORBILUNE_SOURCE_DIR") or
                      os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def readme_commands(marker):
    """The shell lines of the README's fenced blocks that mention `marker`,
    continuation lines joined."""
    with open(README, encoding="utf-8") as f:
        blocks = f.read().split("```")[1::2]
    out = []
    for block in blocks:
        if marker not in block:
            continue
        for line in block.replace("\\\n", " ").splitlines():
            if line.strip():
                out.append(line.strip())
    return out


@unittest.skipUnless(have_ffmpeg(), "ffmpeg not installed")
class Readme(ToolTest):
    """The README's walkthrough as written: its ffmpeg lines (twice, as a second
    try would), then its simulator command and commands against the headless node."""

    def test_walkthrough_commands_work_as_written(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        media = self.dir("media")
        encodes = [shlex.split(c.replace("/tmp/", media + "/")) for c in readme_commands("ffmpeg")]
        self.assertEqual([c[0] for c in encodes], ["ffmpeg", "ffmpeg"], encodes)
        for _ in range(2):  # the second run meets the files of the first
            for argv in encodes:
                r = subprocess.run(argv + ["-loglevel", "error"], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))

        node = self.node(args=["--listen", "127.0.0.1:0"])
        link = f"orbilune://pair?h=127.0.0.1&p={node.started['port']}&k={node.started['peer_id']}"
        lines = readme_commands("orbilune-phone")
        self.assertEqual(lines[0], "PHONE_DIR=$(mktemp -d)")
        argv = shlex.split(lines[1])
        self.assertTrue(argv[0].endswith("tools/orbilune-phone/orbilune-phone"), argv)
        self.assertEqual(argv[1:3], ["--data-dir", "$PHONE_DIR"])
        self.assertEqual(argv[3], "--link")
        # The link is written with the placeholders the node's start line fills in.
        self.assertEqual(argv[4], "orbilune://pair?h=127.0.0.1&p=PORT&k=ID")
        # The README's binary is the release build's; this is the tested build of it.
        phone = self.phone(data="readme-phone", name="readme-phone", args=argv[5:] + ["--link", link])

        # Every simulator command the walkthrough names, as it names it.
        commands = ["confirm", "remote-control on", "video /tmp/clip.h264", "audio /tmp/tone.aac", "stop", "quit"]
        for c in commands:
            self.assertIn("`%s`" % c, text)
        self.assertIn("Ctrl+D", text)
        run = lambda c: phone.send(c.replace("/tmp/", media + "/"))

        # Limits that only end a broken run: the encodes above leave a loaded
        # machine slow to pair.
        node.wait_for("PairRequest", timeout=60)
        # As a user would, confirm once the simulator shows the code: before its
        # own PairRequest it refuses the confirm and the code runs out.
        phone.wait_for("PairRequest", timeout=60)
        node.send("accept trust")
        run("confirm")
        node.wait_for("Live", timeout=60)
        run("remote-control on")
        node.wait_for("Control", timeout=60, msg=lambda m: m is not None and m.startswith("ControlState"))
        run("video /tmp/clip.h264")
        run("audio /tmp/tone.aac")
        video = phone.wait_for("StreamDone", kind="video", timeout=60)
        audio = phone.wait_for("StreamDone", kind="audio", timeout=60)
        self.assertEqual(video["count"], 300)  # 10 s at 30 fps
        self.assertEqual(audio["codec"], "aac")
        node.wait_for("Video", key=True)
        node.wait_for("Audio")

        # After stop the simulator stays; the same link comes back without a code.
        run("stop")
        node.wait_for("Ended")
        phone.wait_for("Ended")
        self.assertIsNone(phone.p.poll())
        mark = node.count()
        # Typed at once, the link may find the computer still letting the last
        # session go ("Busy"); a user, or a phone, tries again.
        for _ in range(100):
            at = phone.count()
            phone.send("link " + link)
            got = phone.wait_for(None, start=at, timeout=30, event=lambda e: e in ("Connected", "Busy"))
            if got["event"] == "Connected":
                break
            time.sleep(0.1)
        self.assertEqual((got["event"], got.get("mode")), ("Connected", "ik"), got)
        node.wait_for("Live", start=mark)
        self.assertEqual(node.events("PairRequest", start=mark), [])
        run("quit")
        self.assertEqual(phone.wait_exit(), 0)


@unittest.skipUnless(have_ffmpeg(), "ffmpeg not installed")
class Media(ToolTest):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="orbilune-e2e-media-")
        run = lambda args: subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args,
                                          check=True, timeout=60)
        cls.video = os.path.join(cls.media, "v.h264")
        run(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=20", "-t", "1", "-c:v", "libx264", "-g", "5",
             "-pix_fmt", "yuv420p", cls.video])
        cls.aac = os.path.join(cls.media, "a.aac")
        run(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-ac", "2", "-c:a", "aac", cls.aac])
        cls.opus = os.path.join(cls.media, "a.ogg")
        run(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-ac", "1", "-c:a", "libopus",
             cls.opus])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def test_media_arrives_only_once_live_and_unchanged(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        phone = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}"])
        node.wait_for("PairRequest")
        phone.wait_for("PairRequest")
        # Sent during pairing: dropped by the node.
        phone.send(f"video {self.video}")
        phone.wait_for("StreamDone", kind="video")
        node.send("peers")
        node.wait_for("peers")
        self.assertEqual(node.events("Video"), [])

        node.send("accept trust")
        phone.send("confirm")
        node.wait_for("Live")
        phone.wait_for("Live")
        mark = phone.count()
        phone.send(f"video {self.video}")
        phone.send(f"audio {self.aac}")
        done_v = phone.wait_for("StreamDone", kind="video", start=mark)
        done_a = phone.wait_for("StreamDone", kind="audio", start=mark)
        self.assertEqual(done_v["count"], 20)
        self.assertEqual(done_v["fps"], 20)
        self.assertEqual(done_a["sample_rate"], 44100)
        self.assertEqual(done_a["channels"], 2)
        sent_v = [e for e in phone.events("SentVideo", start=mark)]
        sent_a = [e for e in phone.events("SentAudio", start=mark)]
        self.assertTrue(all(e["live"] for e in sent_v))
        self.assertTrue(wait_until(lambda: len(node.events("Video")) >= len(sent_v)
                                   and len(node.events("Audio")) >= len(sent_a)))
        got_v = node.events("Video")
        got_a = node.events("Audio")
        key = lambda e: (e["pts_us"], e["len"], e["sha256"])
        self.assertEqual([key(e) for e in got_v], [key(e) for e in sent_v])
        self.assertEqual([e["key"] for e in got_v], [e["key"] for e in sent_v])
        self.assertTrue(got_v[0]["key"])
        self.assertEqual([key(e) for e in got_a], [key(e) for e in sent_a])
        cfg = node.wait_for("Control", msg=lambda m: m.startswith("AudioConfig"))
        self.assertEqual(cfg["msg"], 'AudioConfig { codec: "aac", sample_rate: 44100, channels: 2 }')
        # Paced at the file's own speed: 20 frames at 20 fps take about a second.
        v_times = [t for t, o in phone.lines[mark:] if o.get("event") == "SentVideo"]
        self.assertGreaterEqual(v_times[-1] - v_times[0], 0.8)

    def test_opus_stream_with_its_config(self):
        node = self.node(args=["--listen", "127.0.0.1:0"])
        phone = self.phone(args=["--connect", f"127.0.0.1:{node.started['port']}", "--audio", self.opus])
        self.pair(node, phone)
        done = phone.wait_for("StreamDone", kind="audio")
        self.assertEqual((done["codec"], done["sample_rate"], done["channels"]), ("opus", 48000, 1))
        cfg = node.wait_for("Control", msg=lambda m: m.startswith("AudioConfig"))
        self.assertEqual(cfg["msg"], 'AudioConfig { codec: "opus", sample_rate: 48000, channels: 1 }')
        sent = phone.events("SentAudio")
        self.assertTrue(wait_until(lambda: len(node.events("Audio")) >= len(sent)))
        self.assertEqual([e["sha256"] for e in node.events("Audio")], [e["sha256"] for e in sent])


class DnsSd(ToolTest):
    """The phone advertises itself by DNS-SD in a private network of two
    namespaces; the node dials the trusted phone at its advertised address
    before its stale stored one."""

    def setUp(self):
        why = netns.available()
        if why:
            self.skipTest(why)
        super().setUp()
        self.lan = netns.PrivateLan()
        try:
            self.lan.start()
        except Exception:
            self.lan.stop()
            raise

    def tearDown(self):
        super().tearDown()
        self.lan.stop()

    def test_dial_peer_prefers_the_advertised_address(self):
        a, b = self.lan.a, self.lan.b
        node = self.node(prefix=a.prefix(), mdns=True, args=["--listen", f"{a.addr}:0"])
        phone = self.phone(prefix=b.prefix(), args=["--listen", f"{b.addr}:0", "--advertise"])
        self.assertNotIn("mdns_error", phone.started)
        first = phone.started["port"]
        node.send(f"dial {b.addr} {first}")
        self.pair(node, phone)
        self.assertEqual(self.peers_file()[0]["last_addr"], f"{b.addr}:{first}")
        node.send("stop user")
        node.wait_for("Ended", reason="user")
        phone.kill()

        # Back on another port: the stored address is stale, the advertised one is not.
        again = self.phone(prefix=b.prefix(), args=["--listen", f"{b.addr}:0", "--advertise"], name="phone2")
        second = again.started["port"]
        self.assertNotEqual(second, first)
        pid = phone.started["peer_id"]
        self.assertTrue(wait_until(lambda: f"sa={b.addr}:{second}" in node.stderr_text(), timeout=30),
                        "the node never resolved the phone's new advertisement")
        mark = node.count()
        node.send(f"dial-peer {pid}")
        node.wait_for("Connecting", start=mark, peer_name="Pixel")
        node.wait_for("Live", start=mark)
        again.wait_for("Connected", mode="ik", role="responder")
        self.assertIn(f"id={pid}", node.stderr_text())
        # The advertised address came first: the stale one was never tried.
        self.assertNotIn(f"dial {b.addr}:{first} failed", node.stderr_text())


if __name__ == "__main__":
    unittest.main()
