"""Route tracing through Linux routers: QUOLL's tap and a Linux host L share
a bridge in R1; R1 and R2 forward to D. hop check is checked against
traceroute -n from L, and against the marks of unreachable routes, nftables
rejects and drops."""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quollnet  # noqa: E402
import ttyscreen  # noqa: E402

R1_LAN, L_ADDR = "192.0.2.1", "192.0.2.3"
R1_R2, R2_R1 = "198.51.100.1", "198.51.100.2"
R2_D, D_ADDR = "198.51.100.5", "198.51.100.6"
UNREACHABLE = "198.51.100.99"
REJECTS = {"198.51.100.101": "net-unreachable", "198.51.100.102": "prot-unreachable",
           "198.51.100.103": "admin-prohibited", "198.51.100.104": "net-prohibited"}
DROPPED = "198.51.100.105"
DOMAIN_FILE = ["$origin example.", "r1 3600 IN A %s" % R1_LAN, "r2 3600 IN A %s" % R2_R1,
               "2.100.51.198.IN-ADDR.ARPA. 3600 IN PTR core.example."]
HOP_LINE = re.compile(r"^ *(\d+): ?(.*)$")
KEY_WAIT = "Hit enter to continue"
ERASED = "\b" * len(KEY_WAIT) + " " * len(KEY_WAIT) + "\b" * len(KEY_WAIT)


def router_settings(ns, forwarding):
    ns.sh("sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv4.ip_forward=%d" % (1 if forwarding else 0))


def link(a, a_addr, b, b_addr, name):
    """A veth pair between two namespaces with a /30 on it."""
    quollnet.run(["ip", "link", "add", name + "a", "netns", a.name, "type", "veth", "peer", "name", name + "b",
                  "netns", b.name])
    a.ip("addr", "add", a_addr + "/30", "dev", name + "a")
    b.ip("addr", "add", b_addr + "/30", "dev", name + "b")
    a.ip("link", "set", name + "a", "up")
    b.ip("link", "set", name + "b", "up")


class HopNetwork(quollnet.QuollNetTestCase):
    """R1 (this test's namespace, with the tap), L, R2 and D."""

    SETUP = ["ifconfig eth0 netmask ffffff00", "route add default eth0 %s" % R1_LAN]

    def setUp(self):
        super().setUp()
        r1 = self.ns
        self.r2, self.d, self.l = quollnet.Namespace(), quollnet.Namespace(), quollnet.Namespace()
        for ns in (self.r2, self.d, self.l):
            self.addCleanup(ns.close)
        # R1: the tap and L's link on one bridge that holds the LAN address.
        r1.ip("addr", "flush", "dev", self.tap)
        r1.ip("link", "add", "br0", "type", "bridge")
        r1.ip("link", "set", self.tap, "master", "br0")
        quollnet.run(["ip", "link", "add", "lan", "netns", r1.name, "type", "veth", "peer", "name", "eth0",
                      "netns", self.l.name])
        r1.ip("link", "set", "lan", "master", "br0")
        r1.ip("link", "set", "lan", "up")
        r1.ip("addr", "add", R1_LAN + "/24", "dev", "br0")
        r1.ip("link", "set", "br0", "up")
        self.l.ip("addr", "add", L_ADDR + "/24", "dev", "eth0")
        self.l.ip("link", "set", "eth0", "up")
        self.l.ip("route", "add", "default", "via", R1_LAN)
        link(r1, R1_R2, self.r2, R2_R1, "r")
        link(self.r2, R2_D, self.d, D_ADDR, "d")
        r1.ip("route", "add", "198.51.100.0/24", "via", R2_R1)
        self.r2.ip("route", "add", "default", "via", R1_R2)
        self.r2.ip("route", "add", "198.51.100.96/27", "via", D_ADDR)
        self.r2.ip("route", "add", "unreachable", UNREACHABLE + "/32")
        self.d.ip("route", "add", "default", "via", R2_D)
        for ns, forwarding in ((r1, True), (self.r2, True), (self.d, False), (self.l, False)):
            router_settings(ns, forwarding)
        rules = "".join("ip daddr %s reject with icmp type %s; " % (a, t) for a, t in REJECTS.items())
        self.nft(self.r2, "chain hopfwd { type filter hook forward priority 0; %s ip daddr %s drop; }"
                 % (rules, DROPPED))

    def nft(self, ns, chains):
        res = ns.run(["nft", "-f", "-"], input="table inet hop { %s; }\n" % chains)
        self.assertEqual(res.returncode, 0, res.stderr)


class HopTest(HopNetwork):

    def setUp(self):
        super().setUp()
        self.q = self.start_net_quoll(self.SETUP, files={"domain.txt": DOMAIN_FILE})

    def hop(self, args, timeout=60):
        """Runs hop check in its session; returns the session's text up to the
        key wait, then answers it and is back at the command session."""
        q = self.q
        q.send("hop check %s" % args)
        start = q.mark()
        # The session pages: a key goes on after each "--More--".
        while q.expect(r"--More--|%s" % KEY_WAIT, timeout=timeout).group(0) != KEY_WAIT:
            q.send_raw(b" ")
        text = re.sub(r"--More--\r {8}\r", "", q.output_since(start)).replace("\r\n", "\n")
        q.send("")
        q.expect_text(ERASED)
        quollnet.back_after_session(q)
        return text[:text.rindex(KEY_WAIT)]

    def lines(self, text):
        """(time to live, the rest) of each line of the trace; a line that
        goes on below (a second name, a second responder) keeps what follows."""
        hops = []
        for line in text.split("\n"):
            m = HOP_LINE.match(line)
            if m:
                hops.append(list(m.groups()))
            elif hops and line.startswith("    ") and not line.startswith("hopcheck"):
                hops[-1][1] += "\n" + line
        return [tuple(h) for h in hops]

    def traceroute(self, target):
        res = self.l.run(["traceroute", "-n", "-q", "1", "-w", "2", target], timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        return [line.split()[1] for line in res.stdout.splitlines()[1:]]

    def test_path_matches_traceroute_with_names_and_log(self):
        self.q.command("hop trace on")
        self.assertIn("HOPCHECK tracing", self.q.command("hop trace"))
        text = self.hop(D_ADDR)
        self.assertIn("Resolving %s... hopcheck to %s:33434\n" % (D_ADDR, D_ADDR), text)
        hops = self.lines(text)
        self.assertEqual([h[1].split()[0] for h in hops], self.traceroute(D_ADDR))
        self.assertEqual([int(h[0]) for h in hops], [1, 2, 3])
        # One responder a line: its address once, three times.
        for _, rest in hops:
            self.assertEqual(len(re.findall(r" \(\d+ ms\)", rest)), 3, rest)
        self.assertRegex(hops[0][1], r"^%s +r1\.example\. \(" % re.escape(R1_LAN))
        # Two records for R2's address: the second on a line of its own.
        self.assertRegex(text, r" 2: %s +r2\.example\.\n {20} core\.example\. \(" % re.escape(R2_R1))
        self.assertTrue(text.endswith("hopcheck done: normal (Unreachable Port)\n"), text)
        plain = self.hop("-n " + D_ADDR)
        self.assertNotIn("example", plain)
        self.assertEqual([h[1].split()[0] for h in self.lines(plain)], [R1_LAN, R2_R1, D_ADDR])
        log = ""
        for name in glob.glob(os.path.join(self.q.root, "logs", "*")):
            with open(name, encoding="latin-1") as f:
                log += f.read()
        self.assertIn("HOPCHECK start trace to %s" % D_ADDR, log)
        self.assertRegex(log, r"\(hopcheck\) ICMP from %s \(\d+ms\) Time Exceeded Time-to-live" % re.escape(R1_LAN))
        self.assertRegex(log, r"\(hopcheck\) ICMP from %s \(\d+ms\) Unreachable Port" % re.escape(D_ADDR))
        self.assertIn("HOPCHECK to %s done" % D_ADDR, log)
        self.assertIn("Unknown host nosuch.invalid", self.hop("nosuch.invalid"))
        self.assertNotIn("check", [r["name"] for r in self.q.ps()["rows"]])

    def test_unreachables_rejects_and_drops(self):
        q = self.q
        self.assertEqual(q.command("hop queries 6"), "Must be  0 < x <= 5\n")
        self.assertEqual(q.command("hop maxwait 0"), "Must be > 0\n")
        q.command("hop queries 1")
        q.command("hop maxwait 1")
        cases = [
            (UNREACHABLE, 2, " !H", "!! Unreachable Host"),
            ("198.51.100.101", 3, " !N", "!! Unreachable Network"),
            ("198.51.100.102", 3, " !P", "!! Unreachable Protocol"),
            ("198.51.100.103", 3, " !A", "!! Unreachable Administratively Prohibited"),
        ]
        for target, last, mark, closing in cases:
            text = self.hop("-n " + target)
            hops = self.lines(text)
            self.assertEqual(len(hops), last, text)
            self.assertTrue(hops[-1][1].endswith(mark), text)
            self.assertTrue(text.endswith("hopcheck done: %s\n" % closing), text)
        # Code 9 does not end the trace; a drop shows as a missing answer.
        q.command("hop maxttl 6")
        text = self.hop("-n 198.51.100.104")
        self.assertEqual([h[1].endswith(" !?") for h in self.lines(text)], [False, False, True, True, True])
        self.assertTrue(text.endswith("hopcheck done: !! maximum TTL exceeded\n"), text)
        q.command("hop maxttl 4")
        text = self.hop("-n " + DROPPED)
        self.assertEqual(self.lines(text)[2], ("3", "***"))
        self.assertTrue(text.endswith("hopcheck done: !! maximum TTL exceeded\n"), text)

    def test_silent_destination_to_the_last_ttl(self):
        self.nft(self.d, "chain hopin { type filter hook input priority 0; udp dport 33434-33500 drop; }")
        self.q.command("hop queries 1")
        self.q.command("hop maxwait 1")
        text = self.hop("-n " + D_ADDR, timeout=90)
        hops = self.lines(text)
        self.assertEqual([int(h[0]) for h in hops], list(range(1, 30)))
        self.assertEqual({h[1] for h in hops[2:]}, {"***"})
        self.assertTrue(text.endswith("hopcheck done: !! maximum TTL exceeded\n"), text)


class HopScreenTest(HopNetwork):
    """hop check in tty mode, in a tmux pane of 8 rows: five lines to a page."""

    def test_pages_and_key_wait_on_a_terminal(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")
        t = ttyscreen.net_pane(self, self.SETUP, rows=8, files={"domain.txt": DOMAIN_FILE})
        t.line("hop check %s" % D_ADDR)
        rows = lambda text: [r.rstrip() for r in text.splitlines()]
        shown = rows(t.wait(lambda x: rows(x)[-1] == "--More--", "no --More--", timeout=30))
        self.assertTrue(shown[1].startswith("1 Hopcheck:"), shown)
        self.assertEqual(shown[2], "Resolving %s... hopcheck to %s:33434" % (D_ADDR, D_ADDR))
        # The names through the session's screen, the second one below the first.
        self.assertRegex(shown[3], r"^  1: %s +r1\.example\. \(\d+ ms\)" % re.escape(R1_LAN))
        self.assertRegex(shown[4], r"^  2: %s +r2\.example\.$" % re.escape(R2_R1))
        self.assertRegex(shown[5], r"^ {21}core\.example\. \(\d+ ms\)")
        self.assertRegex(shown[6], r"^  3: %s +\(\d+ ms\)" % re.escape(D_ADDR))
        # The key that goes on is swallowed; the rest of the trace, then the key wait.
        t.keys("x")
        shown = rows(t.wait_text("Hit enter to continue", timeout=30))
        self.assertEqual(shown[-2:], ["hopcheck done: normal (Unreachable Port)", "Hit enter to continue"])
        self.assertRegex(shown[-3], r"^  3: %s " % re.escape(D_ADDR))
        t.keys("Enter")
        shown = rows(t.wait(lambda x: rows(x)[1].startswith("0 Command:"), "the session stays"))
        self.assertEqual(shown[-2:], ["quoll> hop check %s" % D_ADDR, "quoll>"])
        self.assertNotIn("Ses:", shown[0])


if __name__ == "__main__":
    quollnet.main(network=True, needs=("traceroute", "nft"))
