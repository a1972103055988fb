"""Bad input to the link layer, written frame by frame through the unix:
backend (a SOCK_SEQPACKET socket this test listens on): runts, frames for
other stations, unknown types, malformed ARP, a flood of ARP replies from
distinct senders, and frames larger than the interrupt pool's buffers."""

import os
import socket
import tempfile
import time

import quollnet
import rawlink
from linkutil import arp_listing, ifconfig, pkstat
from quollnet import QUOLL_ADDR

PEER_MAC = rawlink.mac_bytes("02:00:00:aa:00:01")
PEER_IP = "192.0.2.1"
CAP = 1024  # ARP entries one interface may hold


class UnixLinkTest(quollnet.QuollTestCase):

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="quoll-unix-")
        self.addCleanup(lambda: os.path.isdir(self.dir) and __import__("shutil").rmtree(self.dir, True))
        self.path = os.path.join(self.dir, "wire")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.addCleanup(self.listener.close)
        self.listener.bind(self.path)
        self.listener.listen(1)
        root = quollnet.make_root(script=[quollnet.ATTACH_LINE])
        self.q = self.start_quoll(root=root, env={"VEXPKTDRV": "0x60=unix:%s" % self.path})
        self.listener.settimeout(10)
        self.wire, _ = self.listener.accept()
        self.addCleanup(self.wire.close)
        self.q.wait_prompt()
        self.card = rawlink.mac_bytes(ifconfig(self.q.command("ifconfig eth0"))["eth0"]["link"])

    # ---- helpers -------------------------------------------------------------
    def send(self, frames):
        self.wire.settimeout(30)
        for f in frames:
            self.wire.send(f)

    def receive(self, wait=0.5, expect=None):
        """Frames QUOLL sent within wait seconds (or until expect came)."""
        got = []
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and (expect is None or len(got) < expect):
            self.wire.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                got.append(self.wire.recv(70000))
            except socket.timeout:
                break
        return got

    def request(self, sender_ip=PEER_IP, sender_mac=PEER_MAC, target=QUOLL_ADDR, dest=rawlink.BROADCAST, **kw):
        return rawlink.arp_frame(1, sender_mac, sender_ip, target, dest=dest, **kw)

    def counters(self):
        return arp_listing(self.q.command("arp", timeout=60))

    def stats(self):
        return pkstat(self.q.command("pkstat"))["eth0"]

    def assert_still_answers(self):
        self.send([self.request()])
        replies = [r for r in map(rawlink.parse_arp_frame, self.receive(3, expect=1)) if r and r["op"] == 2]
        self.assertEqual(len(replies), 1, self.q.describe())
        self.assertEqual(replies[0]["length"], 60)
        self.assertEqual(replies[0]["sender_ip"], QUOLL_ADDR)

    # ---- tests ---------------------------------------------------------------
    def test_bad_frames_dropped_and_counted(self):
        body_ok = rawlink.arp_body(1, PEER_MAC, PEER_IP, b"\0" * 6, QUOLL_ADDR)
        cases = [
            # name, frame, counter that moves (pkstat or arp), by how much
            ("runt of 5 bytes", b"\xff" * 5, "errors_in", 1),
            ("runt of 13 bytes", b"\xff" * 13, "errors_in", 1),
            ("another station, own-address mode", self.request(dest=rawlink.mac_bytes("02:00:00:00:00:99")),
             None, 0),
            ("multicast", self.request(dest=rawlink.mac_bytes("01:00:5e:00:00:01")), None, 0),
            ("unknown type", rawlink.ether(self.card, PEER_MAC, 0x88B5, b"\x00" * 46), "lost", 1),
            ("hardware type 6", self.request(htype=6), "badtype", 1),
            ("protocol 0x86dd", self.request(ptype=0x86DD), "badtype", 1),
            ("hardware length 8", self.request(hlen=8), "badtype", 1),
            ("protocol length 16", self.request(plen=16), "badtype", 1),
            ("body of 20 bytes", rawlink.ether(rawlink.BROADCAST, PEER_MAC, 0x0806, body_ok[:20]), "badtype", 1),
            ("sender ff:ff:ff:ff:ff:ff", self.request(sender_mac=rawlink.BROADCAST), "bogus", 1),
            ("sender address 0", self.request(sender_ip="0.0.0.0"), "bogus", 1),
            ("target address 0", self.request(target="0.0.0.0"), "bogus", 1),
        ]
        for name, frame, counter, delta in cases:
            with self.subTest(name):
                arp_before, _ = self.counters()
                pk_before = self.stats()
                self.send([frame])
                self.assertEqual(self.receive(0.3), [], "%s was answered" % name)
                arp_after, entries = self.counters()
                pk_after = self.stats()
                self.assertEqual(entries, {}, "%s was learned from" % name)
                self.assertEqual(arp_after["reqst_in"], arp_before["reqst_in"])
                moved = {k: pk_after[k] - pk_before[k] for k in ("errors_in", "lost")}
                moved.update({k: arp_after[k] - arp_before[k] for k in ("badtype", "bogus")})
                expected = {k: 0 for k in moved}
                if counter:
                    expected[counter] = delta
                self.assertEqual(moved, expected, name)
        self.assertIsNone(self.q.proc.poll())
        self.assert_still_answers()

    def test_other_station_in_promiscuous_mode_dropped_by_ethernet(self):
        self.assertEqual(self.q.command("param eth0 rcvmode 6"), "RcvMode: 6\n")
        before = self.stats()
        self.send([self.request(dest=rawlink.mac_bytes("02:00:00:00:00:99"))])
        self.assertEqual(self.receive(0.3), [])
        self.assertEqual(self.stats()["packets_in"] - before["packets_in"], 1)
        counters, entries = self.counters()
        self.assertEqual((counters["received"], entries), (0, {}))
        self.assertEqual(self.q.command("param eth0 rcvmode 3"), "RcvMode: 3\n")
        self.assert_still_answers()

    def test_reply_flood_keeps_the_cache_at_its_cap(self):
        flood = 10000
        frames = []
        for i in range(flood):
            mac = bytes([0x02, 0x10, 0, (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF])
            ip = "10.%d.%d.%d" % ((i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF)
            frames.append(rawlink.arp_frame(2, mac, ip, QUOLL_ADDR, target_mac=self.card, dest=self.card))
        self.send(frames)
        # Everything written has been taken once the counter shows it.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            counters, entries = self.counters()
            if counters["received"] >= flood:
                break
            time.sleep(0.2)
        self.assertEqual(counters["received"], flood)
        self.assertEqual(counters["replies"], flood)
        self.assertEqual(len(entries), CAP)
        self.assertTrue(all(e["ip"].startswith("10.") and e["iface"] == "eth0" for e in entries.values()))
        # Full: still answered, not learned.
        self.assert_still_answers()
        self.assertNotIn(PEER_IP, self.counters()[1])
        self.assertEqual(self.stats()["failed_rx"], 0)
        self.q.command("arp flush")
        self.assertEqual(self.counters()[1], {})
        self.assert_still_answers()
        self.assertIn(PEER_IP, self.counters()[1])

    def test_frames_larger_than_the_pool_buffers_refused(self):
        self.assertIn("Interrupt buffer size: 2048", self.q.command("memory ibufsize"))
        # A pool buffer holds the frame and the input header in front of it.
        largest = self.request() + b"\0" * (2048 - 16 - 42)
        cases = [("largest that fits", largest, 0), ("one byte more", largest + b"\0", 1),
                 ("3000 bytes", largest + b"\0" * (3000 - len(largest)), 1)]
        for name, frame, refused in cases:
            with self.subTest(name):
                before = self.stats()
                self.send([frame])
                replies = self.receive(1 if refused else 3, expect=1)
                self.assertEqual(len(replies), 1 - refused, name)
                after = self.stats()
                self.assertEqual(after["failed_rx"] - before["failed_rx"], refused)
                self.assertEqual(after["lost"] - before["lost"], refused)
        self.assertIn("  Failed RX upcalls: 2\n", self.q.command("pkstat"))
        self.assert_still_answers()


class AttachMessages(quollnet.QuollTestCase):
    """attach, detach and param with four drivers loaded on unix: sockets."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="quoll-unix-")
        self.addCleanup(lambda: __import__("shutil").rmtree(self.dir, True))
        self.listeners = []
        spec = []
        for i in range(4):
            path = os.path.join(self.dir, "wire%d" % i)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            self.addCleanup(s.close)
            s.bind(path)
            s.listen(1)
            self.listeners.append(s)
            spec.append("0x%x=unix:%s" % (0x60 + i, path))
        self.q = self.start_quoll(root=quollnet.make_root(script=[]), env={"VEXPKTDRV": ",".join(spec)})
        self.q.wait_prompt()

    def test_messages(self):
        q = self.q
        cases = [
            ("attach packet 0x60 eth0 5", "Usage: attach packet <int#> <label> <buffers> <mtu> [ip_addr]\n"),
            ("attach", "Usage: attach <hardware> <hw specific options>\n"),
            ("attach packet 0x70 eth0 5 1500 192.0.2.2", "No packet driver loaded at int 0x70\n"),
            ("attach packet 0x60 eth0 5 1500 0.0.0.0", "IP address field missing, and ip address not set\n"),
            ("attach packet 60 eth0 5 1500 192.0.2.2", ""),
            ("attach packet 0x61 ETH0 5 1500 192.0.2.3", "Interface ETH0 already exists\n"),
            ("attach packet 0x61 eth1 5 576 192.0.2.3", ""),
            ("attach packet 0x62 eth2 5 1500 192.0.2.4", ""),
            ("attach packet 0x63 eth3 5 1500 192.0.2.5", "Too many packet drivers\n"),
            ("param eth0", ""),
            ("param eth0 speed", "Parameter speed not supported\n"),
            ("param eth0 bogus", "Unknown parameter bogus\n"),
            ("param eth0 253", "RcvMode: 3\n"),
            ("param eth0 rcvmode 9", "Cannot set packet driver to mode 9 - error 8\nRcvMode: 0\n"),
            ("param eth0 rcvmode", "RcvMode: 3\n"),
            ("param lo", "Not supported\n"),
            ("detach lo", "Can't detach loopback or encap interface\n"),
            ("detach eth9", 'Interface "eth9" unknown\n'),
            ("detach eth1", ""),
            ("attach packet 0x63 eth3 5 1500 192.0.2.5", ""),
        ]
        for line, expected in cases:
            self.assertEqual(q.command(line), expected, line)
        shown = ifconfig(q.command("ifconfig"))
        self.assertEqual(list(shown), ["eth3", "eth2", "eth0", "lo"])
        self.assertEqual(shown["eth0"]["mtu"], 1500)
        self.assertEqual(shown["eth0"]["encap"], "Ethernet")
        self.assertEqual(shown["eth3"]["address"], "192.0.2.5")
        stats = pkstat(q.command("pkstat"))
        self.assertEqual(sorted(stats), ["eth0", "eth2", "eth3"])
        self.assertEqual(stats["eth3"]["vector"], 0x63)
        self.assertEqual(stats["eth0"]["failed_rx"], 0)


if __name__ == "__main__":
    quollnet.main()
