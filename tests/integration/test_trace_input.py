"""Bad input to ping, route tracing and the packet tracer, written frame by
frame through the unix: backend while every frame is traced in
hexadecimal: forged echo replies naming each open socket, absurd stamps,
short data, quotes that lie to hop, lying lengths and deep nesting. QUOLL
stays up and still answers ping."""

import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quollnet  # noqa: E402
import rawip  # noqa: E402
from linkutil import ifconfig  # noqa: E402

PEER_MAC = rawip.mac_bytes("02:00:00:aa:00:01")
PEER = "192.0.2.1"
QUOLL = quollnet.QUOLL_ADDR
KEY_WAIT = "Hit enter to continue"


class TraceInputTest(quollnet.QuollTestCase):

    def setUp(self):
        super().setUp()
        self.root = quollnet.make_root()
        self.lo_file = os.path.join(self.root, "lo.txt")
        lines = ["ifconfig eth0 netmask ffffff00", "strace off",
                 "arp add %s ether 02:00:00:aa:00:01 eth0" % PEER,
                 "start http", "start ftp", "trace lo 11 %s" % self.lo_file, "trace eth0 211"]
        self.q, self.wire = self.start_wire_quoll(lines)
        self.card = rawip.mac_bytes(ifconfig(self.q.command("ifconfig eth0"))["eth0"]["link"])

    def frame(self, datagram):
        return rawip.ether(self.card, PEER_MAC, datagram)

    def send(self, *datagrams):
        for d in datagrams:
            self.wire.send(self.frame(d))

    def received(self, wait=1.0, want=None):
        """IPv4 datagrams QUOLL sent within wait seconds, or the first that want() takes."""
        got = []
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            f = self.wire.recv(max(0.01, deadline - time.monotonic()))
            if f is None:
                break
            p = rawip.parse_ipv4(f)
            if p is None:
                continue
            if want and want(*p):
                return [p]
            got.append(p)
        return [] if want else got

    def echo_reply(self, ident, data):
        return rawip.ipv4(PEER, QUOLL, 1, rawip.icmp(0, 0, struct.pack("!HH", ident, 1), data))

    def connect(self, port, peer_port):
        """A TCP connection from the peer to one of QUOLL's servers, opened by hand."""
        def segment(seq, ack, flags):
            body = struct.pack("!HHIIBBHHH", peer_port, port, seq, ack, 5 << 4, flags, 8192, 0, 0)
            pseudo = rawip.ip_bytes(PEER) + rawip.ip_bytes(QUOLL) + struct.pack("!BBH", 0, 6, len(body))
            body = body[:16] + struct.pack("!H", rawip.checksum(pseudo + body)) + body[18:]
            return rawip.ipv4(PEER, QUOLL, 6, body)
        self.send(segment(1000, 0, 0x02))
        got = self.received(5, want=lambda h, p: h["proto"] == 6 and p[13] & 0x12 == 0x12)
        self.assertEqual(len(got), 1, "no SYN-ACK from port %d" % port)
        their = struct.unpack("!I", got[0][1][4:8])[0]
        self.send(segment(1001, their + 1, 0x10))

    def sockets(self):
        return [int(n) for n in re.findall(r"^ *(\d+) ", self.q.command("socket"), re.M)]

    def assert_answers_ping(self):
        self.send(rawip.ipv4(PEER, QUOLL, 1, rawip.echo(0x4242, 9, b"still there")))
        got = self.received(3, want=lambda h, p: h["proto"] == 1 and p[0] == 0 and p[4:8] == b"\x42\x42\x00\x09")
        self.assertEqual(len(got), 1, self.q.describe())

    def test_forged_replies_absurd_stamps_and_short_data(self):
        q = self.q
        q.send("ping %s" % PEER)
        got = self.received(5, want=lambda h, p: h["proto"] == 1 and p[0] == 8)
        self.assertEqual(len(got), 1)
        request = got[0][1]
        ident = struct.unpack("!H", request[4:6])[0]
        self.send(rawip.ipv4(PEER, QUOLL, 1, rawip.icmp(0, 0, request[4:8], request[8:])))
        q.expect(r"%s: rtt \d+\r\n" % PEER)
        # The asker's socket takes absurd stamps and short data as they are.
        self.send(self.echo_reply(ident, b"\xff\xff\xff\xff"), self.echo_reply(ident, b"\x01\x02"))
        rtt = int(q.expect(r"%s: rtt (\d+)\r\n" % PEER).group(1))
        self.assertLess(rtt, 1 << 32)
        q.expect_text("ICMP timestamp missing in %s response\r\n" % PEER)
        # Every other socket (the web and FTP servers' connections, the trace
        # file, the console's pipes and standard output) gets nothing.
        before = self.sockets()
        self.connect(80, 40001)
        self.connect(21, 40002)
        self.assertTrue(quollnet.wait_for(lambda: len(self.sockets()) == len(before) + 2, 5), self.q.describe())
        others = [n for n in self.sockets() if n != ident]
        self.assertGreaterEqual(len(others), 5)
        for n in others:
            for stamp in (b"\0\0\0\0", b"\xff\xff\xff\xff", b"", b"\x01"):
                self.send(self.echo_reply(n, stamp))
        q.expect_nothing(r"rtt|timestamp missing", 1.5)
        q.send("trace lo off")
        q.wait_prompt()
        with open(self.lo_file, encoding="latin-1") as f:
            self.assertNotIn("rtt", f.read())
        self.assertIn("icmpInEchoReps", q.command("icmp status"))
        self.assert_answers_ping()

    def test_lying_lengths_and_deep_nesting_traced(self):
        udp = rawip.udp(PEER, QUOLL, 5000, 7, b"x" * 10)
        inner = rawip.ipv4(PEER, QUOLL, 17, udp)
        for _ in range(69):
            inner = rawip.ipv4(PEER, QUOLL, 4, inner)
        bad = [
            rawip.ipv4(PEER, QUOLL, 17, udp, total=1000),
            rawip.ipv4(PEER, QUOLL, 17, udp, total=10),
            rawip.ipv4(PEER, QUOLL, 17, b"", ihl=15),
            rawip.ipv4(PEER, QUOLL, 17, udp[:4] + b"\x01\xf4" + udp[6:]),
            rawip.ipv4(PEER, QUOLL, 6, b"\0\x01\0\x02" + b"\0" * 8 + b"\xf0\x02" + b"\0" * 6),
            rawip.ipv4(PEER, QUOLL, 1, rawip.icmp(3, 3, b"\0\0\0\0", b"\x45\0\0")),
            rawip.ipv4(PEER, QUOLL, 1, b"\x08\0"),
            rawip.ipv4(PEER, QUOLL, 1, rawip.icmp(11, 0, b"\0\0\0\0", rawip.ipv4(QUOLL, PEER, 6, b"\0" * 4))),
            inner,
        ]
        for d in bad:
            self.send(d)
        self.wire.send(rawip.ether(rawip.mac_bytes("ff:ff:ff:ff:ff:ff"), PEER_MAC,
                                   struct.pack("!HHBBH", 1, 0x0800, 200, 4, 1) + b"\0" * 30, 0x0806))
        self.assert_answers_ping()
        self.q.send("")
        self.q.wait_prompt()
        text = self.q.output_since(0)
        for expected in ("IP: bad header\n", "TCP: bad header\n", "ICMP: bad header\n", " bad packet\n",
                         "Returned IP: len"):
            self.assertIn(expected, text)
        # The deep frame: four levels decoded, no more, then its dump.
        at = text.index("IP: len %d " % len(inner))
        deep = text[at:text.index("\n\n", at)]
        self.assertEqual(deep.count("IP: len"), 4, deep)
        self.assertIn("\n0580  ", deep)

    def test_quotes_that_lie_to_hop(self):
        q = self.q
        for setting in ("hop maxwait 1", "hop queries 1", "hop maxttl 3"):
            q.command(setting)
        q.send("hop check -n %s" % PEER)
        probe = self.received(5, want=lambda h, p: h["proto"] == 17)
        self.assertEqual(len(probe), 1)
        h, p = probe[0]
        ports = p[:4]
        quoted = rawip.ipv4(QUOLL, PEER, 17, p[:8], ttl=1, ident=h["id"])[:20]
        lies = [
            b"\x4f" + quoted[1:20] + ports + b"\0\x08\0\0",          # a 60-byte header in 28 bytes
            quoted[:9] + b"\x06" + quoted[10:20] + ports + b"\0\x08\0\0",  # quoted TCP
            quoted + ports[2:4] + ports[0:2] + b"\0\x08\0\0",         # ports the other way round
            quoted + ports,                                          # 4 bytes of the UDP header
            quoted[:12],                                             # half a header
        ]
        for lie in lies:
            self.send(rawip.ipv4(PEER, QUOLL, 1, rawip.icmp(11, 0, b"\0\0\0\0", lie)))
        q.expect(r"  1: \*\*\*\r\n", timeout=10)
        probe = self.received(5, want=lambda h, p: h["proto"] == 17)
        h, p = probe[0]
        truth = rawip.ipv4(QUOLL, PEER, 17, p[:8], ttl=1, ident=h["id"])[:20] + p[:8]
        self.send(rawip.ipv4(PEER, QUOLL, 1, rawip.icmp(3, 3, b"\0\0\0\0", truth)))
        q.expect(r"  2: 192\.0\.2\.1 +\(\d+ ms\)\r\n", timeout=10)
        q.expect_text("hopcheck done: normal (Unreachable Port)\r\n")
        q.expect_text(KEY_WAIT)
        q.send("")
        quollnet.back_after_session(q)
        self.assert_answers_ping()


if __name__ == "__main__":
    quollnet.main()
