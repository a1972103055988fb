"""quoll as a router between two namespaces over two taps: forwarding,
traceroute, fragmentation and don't-fragment, routes and access lists."""

import json
import os
import re
import select
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quollnet  # noqa: E402
import rawip  # noqa: E402

RAWIP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rawip.py")

A_ADDR, A_QUOLL = "192.0.2.1", "192.0.2.2"
B_ADDR, B_QUOLL = "198.51.100.1", "198.51.100.2"
TAP_A, TAP_B = "qa", "qb"


def counters(text):
    return {name: int(value) for name, value in re.findall(r"\(\s*\d+\)(\w+)\s+(\d+)", text)}


class IpRouterTest(quollnet.QuollTestCase):

    def setUp(self):
        super().setUp()
        self.r = quollnet.Namespace()
        self.addCleanup(self.r.close)
        self.a = quollnet.Namespace()
        self.addCleanup(self.a.close)
        self.b = quollnet.Namespace()
        self.addCleanup(self.b.close)
        for tap in (TAP_A, TAP_B):
            self.r.add_tap(name=tap, addr=None)
        script = [
            "attach packet 0x60 eth0 5 1500 %s" % A_QUOLL,
            "attach packet 0x61 eth1 5 1500 %s" % B_QUOLL,
            "ifconfig eth0 netmask ffffff00",
            "ifconfig eth1 netmask ffffff00",
        ]
        env = {"VEXPKTDRV": "0x60=tap:%s,0x61=tap:%s" % (TAP_A, TAP_B)}
        self.q = self.start_quoll(root=quollnet.make_root(script=script), env=env, netns=self.r)
        self.q.wait_prompt()
        # Each tap's kernel side moves to its host's namespace (which flushes
        # its addresses), then gets its address and a default route via quoll.
        for ns, tap, addr, gateway in ((self.a, TAP_A, A_ADDR, A_QUOLL), (self.b, TAP_B, B_ADDR, B_QUOLL)):
            self.r.ip("link", "set", tap, "netns", ns.name)
            ns.ip("addr", "add", "%s/24" % addr, "dev", tap)
            ns.ip("link", "set", tap, "up")
            ns.ip("route", "add", "default", "via", gateway)
        self.assertEqual(self.ping_from(self.a, B_ADDR, count=1, wait=3).returncode, 0, self.q.describe())

    def ping_from(self, ns, addr, count=1, wait=2, extra=()):
        argv = ["ping", "-n", "-c", str(count), "-W", str(wait)] + list(extra) + [addr]
        return ns.run(argv, timeout=count * (wait + 1) + 10)

    def listen(self, ns, tap, wait, expect=0):
        """Starts collecting IPv4 frames on the kernel side of ns's tap; once
        it listens, the test sends, and collected() gives what came until
        wait seconds after the sending."""
        req = {"listen_only": True, "wait": wait, "expect": expect, "ready": True}
        proc = ns.popen(["python3", RAWIP, tap], stdin=subprocess.PIPE, text=True)
        proc.stdin.write(json.dumps(req) + "\n")
        proc.stdin.flush()
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        self.assertTrue(ready and proc.stdout.readline().strip() == "ready", "the listener did not start")
        return proc

    def collected(self, proc):
        proc.stdin.close()
        out = proc.stdout.read()
        err = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual(proc.wait(timeout=60), 0, err)
        return [p for p in (rawip.parse_ipv4(bytes.fromhex(f)) for f in json.loads(out)["frames"]) if p]

    def udp_from_a(self, ports, ttl=64, size=16):
        script = ("import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, %d)\n"
                  "for p in %r:\n"
                  "    s.sendto(bytes(%d), ('%s', p))\n" % (ttl, list(ports), size, B_ADDR))
        res = self.a.run(["python3", "-c", script], timeout=20)
        self.assertEqual(res.returncode, 0, res.stderr)

    def udp_ports_arriving(self, ports):
        proc = self.listen(self.b, TAP_B, wait=1.5)
        self.udp_from_a(ports)
        got = self.collected(proc)
        return sorted(int.from_bytes(p[2:4], "big") for h, p in got if h["proto"] == 17 and h["src"] == A_ADDR)

    def test_hosts_ping_each_other_through_quoll(self):
        res = self.ping_from(self.a, B_ADDR, count=20, extra=["-i", "0.05"])
        self.assertIn("20 received", res.stdout)
        res = self.ping_from(self.b, A_ADDR, count=20, extra=["-i", "0.05"])
        self.assertIn("20 received", res.stdout)
        self.assertGreaterEqual(counters(self.q.command("ip status"))["ipForwDatagrams"], 80)

    def test_forwarded_datagrams_leave_with_ttl_less_one(self):
        proc = self.listen(self.b, TAP_B, wait=1.5)
        self.udp_from_a([7000], ttl=17)
        got = [(h, p) for h, p in self.collected(proc) if h["proto"] == 17]
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][0]["ttl"], 16)
        self.assertTrue(got[0][0]["header_ok"])

    def test_datagrams_held_for_arp_leave_once_with_ttl_less_one(self):
        self.q.command("arp flush")
        proc = self.listen(self.b, TAP_B, wait=2)
        self.udp_from_a([7001, 7002, 7003], ttl=17)
        got = sorted((int.from_bytes(p[2:4], "big"), h["ttl"]) for h, p in self.collected(proc)
                     if h["proto"] == 17 and h["src"] == A_ADDR)
        self.assertEqual(got, [(7001, 16), (7002, 16), (7003, 16)])

    def test_full_arp_queue_draws_source_quench(self):
        # Nobody answers for .77: the pending queue holds "Max queue" + 1.
        proc = self.listen(self.a, TAP_A, wait=2)
        script = ("import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "for p in range(8000, 8008):\n"
                  "    s.sendto(b'x' * 8, ('198.51.100.77', p))\n")
        self.assertEqual(self.a.run(["python3", "-c", script], timeout=20).returncode, 0)
        quenches = [p for h, p in self.collected(proc) if h["proto"] == 1 and p[0] == 4]
        self.assertEqual(len(quenches), 2)
        self.assertEqual(int.from_bytes(quenches[0][8 + 20 + 2:8 + 20 + 4], "big"), 8006)

    def test_traceroute_shows_quolls_hop(self):
        if not quollnet.have_program("traceroute"):
            self.skipTest("needs traceroute")
        res = self.a.run(["traceroute", "-n", "-q", "1", "-w", "2", "-m", "4", B_ADDR], timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        hops = re.findall(r"^\s*(\d+)\s+(\S+)", res.stdout, re.M)
        self.assertEqual(hops[:2], [("1", A_QUOLL), ("2", B_ADDR)], res.stdout)
        self.assertGreaterEqual(counters(self.q.command("icmp status"))["icmpOutTimeExcds"], 1)

    def test_dont_fragment_draws_fragmentation_needed(self):
        self.q.command("ifconfig eth1 mtu 576")
        self.a.ip("route", "flush", "cache")
        res = self.ping_from(self.a, B_ADDR, extra=["-M", "do", "-s", "1000"])
        self.assertNotEqual(res.returncode, 0)
        self.assertRegex(res.stdout + res.stderr, r"(Frag needed and DF set|mtu\s*=\s*576)")
        self.assertGreaterEqual(counters(self.q.command("ip status"))["ipFragFails"], 1)
        # Without don't-fragment the same datagram is fragmented to 576.
        self.a.ip("route", "flush", "cache")
        proc = self.listen(self.b, TAP_B, wait=2)
        res = self.ping_from(self.a, B_ADDR, extra=["-M", "dont", "-s", "1000"])
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        requests = sorted((h["offset"], len(p), h["mf"]) for h, p in self.collected(proc)
                          if h["proto"] == 1 and h["src"] == A_ADDR)
        self.assertEqual(requests, [(0, 552, True), (552, 456, False)])

    def test_routes_through_loopback_make_destinations_unreachable(self):
        self.q.command("route add %s lo" % B_ADDR)
        res = self.ping_from(self.a, B_ADDR)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("Destination Host Unreachable", res.stdout)
        self.assertIn("unreachable", self.q.command("route lookup %s" % B_ADDR))
        self.q.command("route drop %s" % B_ADDR)
        self.assertEqual(self.ping_from(self.a, B_ADDR).returncode, 0)

    def test_longest_prefix_wins(self):
        # A host route sends B's address back out towards A's side, where
        # nobody answers for it; the /24 keeps the rest of B's net.
        self.q.command("route add %s/32 eth0" % B_ADDR)
        self.assertNotEqual(self.ping_from(self.a, B_ADDR).returncode, 0)
        listing = self.q.command("route lookup %s" % "198.51.100.77")
        self.assertRegex(listing, r"198\.51\.100\.0\s+24\s+eth1")
        self.q.command("route drop %s/32" % B_ADDR)
        self.assertEqual(self.ping_from(self.a, B_ADDR).returncode, 0)

    def test_access_rules_stop_exactly_the_denied(self):
        self.q.command("ip access deny udp all all eth1 5000 5001")
        self.q.command("ip access deny any all %s/32 eth1" % "198.51.100.9")
        self.q.command("ip access deny icmp all all eth1")
        # Without a permit rule everything else through eth1 is denied too.
        self.assertEqual(self.udp_ports_arriving([4999, 5000, 5002]), [])
        self.q.command("ip access permit any all all eth1")
        self.assertEqual(self.udp_ports_arriving([4999, 5000, 5001, 5002]), [4999, 5002])
        self.assertNotEqual(self.ping_from(self.a, B_ADDR).returncode, 0)
        # The other direction goes out through eth0, which has no rules.
        self.assertEqual(self.ping_from(self.b, A_ADDR).returncode, 1,
                         "the reply to B's ping is ICMP and goes out eth1")
        listing = self.q.command("ip access")
        self.assertIn("all              0  all              0  eth1         udp    5000  5001 deny", listing)
        self.q.command("ip access delete icmp all all eth1")
        self.assertEqual(self.ping_from(self.a, B_ADDR).returncode, 0)
        self.assertIn("Not found.", self.q.command("ip access delete icmp all all eth1"))


if __name__ == "__main__":
    quollnet.main(network=True)
