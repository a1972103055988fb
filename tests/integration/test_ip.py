"""IP, ICMP and UDP of quoll against the Linux kernel on the tap: echo,
fragmentation both ways, port unreachable, and crafted bad input."""

import json
import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quollnet  # noqa: E402
import rawip  # noqa: E402
from quollnet import KERNEL_ADDR, QUOLL_ADDR, TAP_NAME  # noqa: E402

QUOLL_MAC = "02:00:5e:10:00:02"
RAWIP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rawip.py")


def counters(text):
    """The "(%2u)%-20s%10lu" counters of a status listing as a dict."""
    return {name: int(value) for name, value in re.findall(r"\(\s*\d+\)(\w+)\s+(\d+)", text)}


def heap_diff(q, settle=False):
    """Heap blocks in use. settle: first fills the console's command history
    (20 lines), which otherwise grows by a block or two per command."""
    for _ in range(21 if settle else 0):
        q.command("memory")
    m = re.search(r"allocs \d+, frees \d+ \(diff (\d+)\)", q.command("memory"))
    return int(m.group(1)) if m else None


class IpHostTest(quollnet.QuollNetTestCase):

    def setUp(self):
        super().setUp()
        self.q = self.start_net_quoll(["ifconfig eth0 netmask ffffff00"], mac=QUOLL_MAC)
        self.kernel_mac = self.ns.run(["cat", "/sys/class/net/%s/address" % TAP_NAME]).stdout.strip()
        # ARP both ways before crafted frames go out.
        self.assertEqual(self.ping(count=1).returncode, 0, self.q.describe())

    def raw(self, frames, wait=1.5, expect=0, gap=0.0, listen_only=False):
        req = {"send": [f.hex() for f in frames], "wait": wait, "expect": expect, "gap": gap,
               "listen_only": listen_only}
        res = self.ns.run(["python3", RAWIP, TAP_NAME], input=json.dumps(req), timeout=wait + 60)
        self.assertEqual(res.returncode, 0, res.stderr)
        out = json.loads(res.stdout)
        return [p for p in (rawip.parse_ipv4(bytes.fromhex(f)) for f in out["frames"]) if p]

    def frame(self, datagram, dest=None):
        return rawip.ether(rawip.mac_bytes(dest or QUOLL_MAC), rawip.mac_bytes(self.kernel_mac), datagram)

    def ip_status(self):
        return counters(self.q.command("ip status"))

    def icmp_status(self):
        return counters(self.q.command("icmp status"))

    def udp_status(self):
        return counters(self.q.command("udp status"))

    # Echo ------------------------------------------------------------------

    def test_thousand_pings_without_loss(self):
        res = self.ping(count=1000, wait=1, extra=["-i", "0.002", "-Q", "0x10", "-p", "a55aff00", "-q"],
                        timeout=90)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("1000 packets transmitted, 1000 received", res.stdout)
        self.assertNotIn("wrong data", res.stdout)
        self.assertNotIn("DUP", res.stdout)

    def test_echo_reply_keeps_id_sequence_data_and_tos(self):
        requests = []
        for i in range(20):
            data = bytes((i * 13 + k) & 0xFF for k in range(10 + i * 50))
            requests.append((0x1000 + i, 7 * i, data, (i * 4) & 0xFC))
        frames = [self.frame(rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, rawip.echo(ident, seq, data), tos=tos))
                  for ident, seq, data, tos in requests]
        replies = [(h, p) for h, p in self.raw(frames, expect=20) if h["proto"] == 1]
        self.assertEqual(len(replies), 20)
        by_id = {struct.unpack("!H", p[4:6])[0]: (h, p) for h, p in replies}
        for ident, seq, data, tos in requests:
            h, p = by_id[ident]
            self.assertEqual(p[0], 0)
            self.assertEqual(struct.unpack("!H", p[6:8])[0], seq)
            self.assertEqual(p[8:], data)
            self.assertEqual(rawip.checksum(p), 0)
            self.assertEqual(h["tos"], tos)
            self.assertEqual((h["src"], h["dst"]), (QUOLL_ADDR, KERNEL_ADDR))
            self.assertEqual(h["ttl"], 254)
            self.assertTrue(h["header_ok"])

    def test_20000_byte_ping_fragmented_and_reassembled_both_ways(self):
        before = self.ip_status()
        res = self.ping(count=3, extra=["-s", "20000"])
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("3 received", res.stdout)
        after = self.ip_status()
        self.assertEqual(after["ipReasmOKs"] - before["ipReasmOKs"], 3)
        self.assertEqual(after["ipFragOKs"] - before["ipFragOKs"], 3)
        # 20028 bytes of IP data in pieces of 1480.
        self.assertEqual(after["ipFragCreates"] - before["ipFragCreates"], 3 * 14)

    def test_1500_bytes_onto_mtu_576_leave_as_552_552_376(self):
        self.q.command("ifconfig eth0 mtu 576")
        data = bytes(range(256)) * 5 + bytes(range(192))
        request = rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, rawip.echo(9, 1, data))
        self.assertEqual(len(request), 1500)
        pieces = sorted(((h, p) for h, p in self.raw([self.frame(request)], expect=3) if h["proto"] == 1),
                        key=lambda hp: hp[0]["offset"])
        self.assertEqual([(h["offset"], len(p), h["mf"]) for h, p in pieces],
                         [(0, 552, True), (552, 552, True), (1104, 376, False)])
        for h, _ in pieces:
            self.assertTrue(h["header_ok"])
            self.assertEqual(h["ttl"], 254)
            self.assertLessEqual(h["total"], 576)
        whole = b"".join(p for _, p in pieces)
        self.assertEqual(whole[8:], data)
        self.assertEqual(rawip.checksum(whole), 0)

    # UDP ---------------------------------------------------------------------

    def test_udp_to_closed_port_is_refused(self):
        script = ("import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.settimeout(3)\n"
                  "s.connect(('%s', 4444))\n"
                  "s.send(b'hello')\n"
                  "try:\n"
                  "    s.recv(100)\n"
                  "    print('data')\n"
                  "except ConnectionRefusedError:\n"
                  "    print('refused')\n"
                  "except socket.timeout:\n"
                  "    print('timeout')\n" % QUOLL_ADDR)
        res = self.ns.run(["python3", "-c", script], timeout=20)
        self.assertEqual(res.stdout.strip(), "refused", res.stderr)
        self.assertEqual(self.udp_status()["udpNoPorts"], 1)

    def test_port_unreachable_quotes_header_and_8_bytes(self):
        for data_length in (0, 100):
            body = rawip.udp(KERNEL_ADDR, QUOLL_ADDR, 5555, 4444, b"x" * data_length)
            errors = [(h, p) for h, p in self.raw([self.frame(rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 17, body))],
                                                   expect=1) if h["proto"] == 1]
            self.assertEqual(len(errors), 1)
            h, p = errors[0]
            self.assertEqual((p[0], p[1]), (3, 3))
            self.assertEqual(len(p), 8 + 20 + 8)
            self.assertEqual(p[8 + 20:], body[:8])
            self.assertEqual(rawip.checksum(p), 0)

    # Bad input -----------------------------------------------------------------

    def expect_no_answer(self, datagrams, dest=None):
        got = self.raw([self.frame(d, dest) for d in datagrams], wait=0.7)
        self.assertEqual(got, [], "quoll answered %r" % got)

    def test_header_errors_are_counted_and_dropped(self):
        echo = rawip.echo(1, 1, b"abcdefgh")
        good = rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, echo)
        bad_checksum = bytearray(good)
        bad_checksum[10] ^= 0xFF
        cases = [
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, echo, total=200),       # longer than the frame
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, echo, total=16),        # shorter than the header
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, echo, ihl=4),           # header length below 5
            bytes(bad_checksum),
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, echo, version=6),
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, b"", ihl=15),           # options past the frame
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, echo[:8], offset=65528, mf=False),  # ends past 65535
        ]
        before = self.ip_status()["ipInHdrErrors"]
        self.expect_no_answer(cases)
        self.assertEqual(self.ip_status()["ipInHdrErrors"] - before, len(cases))

    def test_bad_options_draw_parameter_problem(self):
        echo = rawip.echo(2, 2, b"12345678")
        for options, pointer in ((b"\x44\x00\x00\x00", 21), (b"\x44\x01\x00\x00", 21),
                                 (b"\x01\x44\x08\x00", 22), (b"\x07\x07\x03\x00\x00\x00\x00\x00", 22)):
            got = self.raw([self.frame(rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, echo, options=options))],
                           expect=1)
            self.assertEqual(len(got), 1, options)
            h, p = got[0]
            self.assertEqual((p[0], p[4]), (12, pointer), options)

    def test_no_icmp_about_icmp_errors_or_broadcasts(self):
        before = self.icmp_status()
        quote = rawip.ipv4(QUOLL_ADDR, KERNEL_ADDR, 17, b"\x00\x07\x00\x09")[:24]
        unreachable_short_quote = rawip.icmp(3, 3, data=quote)                  # quotes only 4 bytes
        unreachable_no_quote = rawip.icmp(3, 1, data=b"\x45\x00")               # not even a header
        self.expect_no_answer([
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, unreachable_short_quote),
            rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, unreachable_no_quote),
            # An error about an error: to an address with no route, and with a
            # time to live running out here.
            rawip.ipv4(KERNEL_ADDR, "203.0.113.5", 1, unreachable_short_quote),
            rawip.ipv4(KERNEL_ADDR, "203.0.113.5", 1, unreachable_short_quote, ttl=1),
        ])
        self.expect_no_answer([rawip.ipv4(KERNEL_ADDR, "192.0.2.255", 1, rawip.echo(3, 3, b"bcast"))],
                              dest="ff:ff:ff:ff:ff:ff")
        after = self.icmp_status()
        self.assertEqual(after["icmpInDestUnreachs"] - before["icmpInDestUnreachs"], 2)
        self.assertEqual(after["icmpInErrors"] - before["icmpInErrors"], 1)
        self.assertEqual(after["icmpOutMsgs"], before["icmpOutMsgs"])
        # An echo request that cannot be routed does draw an error.
        got = self.raw([self.frame(rawip.ipv4(KERNEL_ADDR, "203.0.113.5", 1, rawip.echo(4, 4)))], expect=1)
        self.assertEqual([(p[0], p[1]) for _, p in got], [(3, 1)])

    def test_bad_udp_lengths_are_dropped(self):
        before = self.udp_status()
        short = rawip.udp(KERNEL_ADDR, QUOLL_ADDR, 5555, 4444, b"data", length=6, with_checksum=False)
        past = rawip.udp(KERNEL_ADDR, QUOLL_ADDR, 5555, 4444, b"data", length=40, with_checksum=False)
        truncated = rawip.udp(KERNEL_ADDR, QUOLL_ADDR, 5555, 4444, b"")[:5]
        bad_sum = bytearray(rawip.udp(KERNEL_ADDR, QUOLL_ADDR, 5555, 4444, b"data"))
        bad_sum[9] ^= 1
        self.expect_no_answer([rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 17, b)
                               for b in (short, past, truncated, bytes(bad_sum))])
        after = self.udp_status()
        self.assertEqual(after["udpInErrors"] - before["udpInErrors"], 4)
        self.assertEqual(after["udpNoPorts"], before["udpNoPorts"])

    def test_fragment_edge_cases(self):
        self.q.command("ip rtimer 2")
        data = bytes(range(200)) * 4
        message = rawip.echo(0x77, 1, data)          # 808 bytes
        def frag(offset, length, mf, ident=0x999):
            return rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, message[offset:offset + length], ident=ident,
                              offset=offset, mf=mf)
        # Reverse order, a duplicate, overlaps on both sides and a zero-length piece.
        pieces = [frag(800, 8, False), frag(400, 400, True), frag(400, 400, True), frag(200, 256, True),
                  frag(8, 200, True), frag(0, 16, True),
                  rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, b"", ident=0x999, offset=96, mf=True)]
        got = [(h, p) for h, p in self.raw([self.frame(d) for d in pieces], expect=1) if h["proto"] == 1]
        self.assertEqual(len(got), 1)
        reply = got[0][1]
        self.assertEqual(reply[0], 0)
        self.assertEqual(reply[8:], data)
        # A datagram whose last piece never comes is dropped after the time-out
        # (long enough to see it held first, also on a loaded machine).
        self.q.command("ip rtimer 6")
        before = self.ip_status()["ipReasmFails"]
        self.expect_no_answer([frag(0, 400, True, ident=0x998)])
        self.assertIn("Reassembly fragments:", self.q.command("ip status"))
        quollnet.wait_for(lambda: "Reassembly fragments:" not in self.q.command("ip status"), timeout=30,
                          step=0.5)
        text = self.q.command("ip status")
        self.assertNotIn("Reassembly fragments:", text)
        self.assertEqual(counters(text)["ipReasmFails"] - before, 1)

    def test_flood_of_tiny_fragments_is_bounded(self):
        self.q.command("ip rtimer 3")
        self.assertEqual(self.ping(count=1).returncode, 0)
        base = heap_diff(self.q, settle=True)
        frames = []
        for i in range(50000):
            ident = 0x5000 + (i % 97)
            # Every other 8-byte slot, so nothing ever joins.
            frames.append(self.frame(rawip.ipv4(KERNEL_ADDR, QUOLL_ADDR, 1, b"\0" * 8, ident=ident,
                                                offset=16 * (i // 97), mf=True)))
        t0 = time.monotonic()
        self.raw(frames, wait=0.5)
        self.assertLess(time.monotonic() - t0, 60)
        status = self.q.command("ip status")
        held = len(re.findall(r"^src ", status, re.M))
        self.assertLessEqual(held, 64)
        self.assertGreater(counters(status)["ipReasmFails"], 0)
        quollnet.wait_for(lambda: "Reassembly fragments:" not in self.q.command("ip status"), timeout=30,
                          step=0.5)
        self.assertNotIn("Reassembly fragments:", self.q.command("ip status"))
        self.assertEqual(self.ping(count=2).returncode, 0, self.q.describe())
        self.assertEqual(heap_diff(self.q), base)


if __name__ == "__main__":
    quollnet.main(network=True)
