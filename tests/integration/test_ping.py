"""QUOLL's ping against the Linux kernel on the tap: one-shot, repeating and
sweeping pings, long requests, "icmp echo off", replies nobody reads, and
the round trip over a relay that holds each frame 25 ms."""

import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pcaputil  # noqa: E402
import quollnet  # noqa: E402
import rawip  # noqa: E402
import ttyscreen  # noqa: E402
from quollnet import back_to_console  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KERNEL = quollnet.KERNEL_ADDR
SETUP = ["ifconfig eth0 netmask ffffff00"]
HEADER_COLUMNS = "      sent      rcvd    %       rtt   avg rtt      mdev"
STATS = re.compile(r"^ {0,9}(\d+) {0,9}(\d+) {0,4}(\d+) {0,9}(\d+) {0,9}(\d+) {0,9}(\d+)$")


def start_capture(test, ns, tap, path, expression):
    """tcpdump writing what crosses the tap to path, once it listens."""
    dump = ns.popen(["tcpdump", "-n", "-U", "--immediate-mode", "-Z", "root", "-i", tap, "-w", path, expression], stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, text=True)
    test.addCleanup(quollnet.stop_popen, dump)
    ready, _, _ = select.select([dump.stderr], [], [], 10)
    test.assertTrue(ready and "listening on" in dump.stderr.readline(), "tcpdump did not start")
    return dump


def stop_capture(dump):
    time.sleep(0.2)
    quollnet.stop_popen(dump, first=quollnet.signal.SIGINT)


def stats_lines(text):
    return [tuple(int(v) for v in m.groups()) for m in (STATS.match(l) for l in text.split("\r\n")) if m]


class PingTest(quollnet.QuollNetTestCase):

    def start(self, lines=()):
        self.q = self.start_net_quoll(list(SETUP) + list(lines))
        return self.q

    def test_one_shot_and_long_requests(self):
        q = self.start()
        q.send("ping %s" % KERNEL)
        q.expect_text("Resolving %s... " % KERNEL)
        q.expect(r"%s: rtt \d+\r\n" % re.escape(KERNEL))
        # 40000 asks for more than a request carries: 32000 filler bytes, in fragments.
        cap = os.path.join(quollnet.make_root(), "ping.pcap")
        dump = start_capture(self, self.ns, self.tap, cap, "ip proto 1")
        q.send("ping %s 40000" % KERNEL)
        q.expect(r"%s: rtt \d+\r\n" % re.escape(KERNEL))
        stop_capture(dump)
        _, records = pcaputil.read_pcap(cap)
        pieces = {}
        for _, _, frame in records:
            got = rawip.parse_ipv4(frame)
            if got and got[0]["src"] == quollnet.QUOLL_ADDR:
                pieces[got[0]["offset"]] = got[1]
        self.assertGreater(len(pieces), 20, "the request goes in fragments")
        message = b"".join(pieces[k] for k in sorted(pieces))
        self.assertEqual(len(message), 8 + 4 + 32000)
        self.assertEqual(message[0], 8)
        self.assertEqual(message[12:], b"\x55" * 32000)

    def test_repeating_ping_with_its_header_and_statistics(self):
        q = self.start()
        q.send("ping %s 56 100" % KERNEL)
        q.expect_text("Pinging %s (%s); data 56 interval 100 ms:\r\n%s\r\n" % (KERNEL, KERNEL, HEADER_COLUMNS))
        start = q.mark()
        q.expect(r"\r\n {0,9}21 {0,9}21 ", timeout=30)
        text = q.output_since(start)
        rows = stats_lines(text)
        self.assertEqual([r[1] for r in rows[:21]], list(range(1, 22)))
        self.assertTrue(all(r[2] == 100 for r in rows))
        # The header again, just before the statistics of the 20th reply.
        before_20th = text[:text.index(re.search(r" +20 +20 +100", text).group(0))]
        self.assertTrue(before_20th.rstrip(" ").endswith("Pinging %s (%s); data 56 interval 100 ms:\r\n%s\r\n"
                                                         % (KERNEL, KERNEL, HEADER_COLUMNS)))
        back_to_console(q)
        self.assertIn("pingtx", [r["name"] for r in q.ps()["rows"]])
        self.assertIn("Raw IP", q.command("socket"))

    def test_close_and_reset_end_it(self):
        q = self.start()
        for word in ("close", "reset"):
            q.send("ping %s 0 200" % KERNEL)
            q.expect(r"\r\n +1 +1 +100 ", timeout=10)
            back_to_console(q)
            # The ping session takes the first free slot, after the command session's.
            q.command("%s 1" % word)
            self.assertTrue(quollnet.wait_for(lambda: "pingtx" not in q.command("ps"), 5), word)
            self.assertNotIn("Raw IP", q.command("socket"))

    def test_sweep_reports_each_host(self):
        for n in range(3, 15):
            self.ns.ip("addr", "add", "192.0.2.%d/24" % n, "dev", self.tap)
        q = self.start()
        q.send("ping %s 0 50 sweep" % KERNEL)
        q.expect_text("Pinging %s (%s)++; data 0 interval 50 ms:\r\n" % (KERNEL, KERNEL))
        start = q.mark()
        hosts = ["192.0.2.%d: rtt " % n for n in range(1, 15)]
        self.assertTrue(quollnet.wait_for(lambda: all(h in q.output_since(start) for h in hosts), 15),
                        q.describe())
        self.assertNotIn(HEADER_COLUMNS, q.output_since(start))
        back_to_console(q)

    def test_echo_off_silences_one_shot_and_sweep_only(self):
        q = self.start(["icmp echo off"])
        q.send("ping %s" % KERNEL)
        q.expect_text("Resolving %s... " % KERNEL)
        q.expect_nothing("rtt", 1.5)
        q.send("ping %s 0 100 sweep" % KERNEL)
        q.expect_text("++; data 0 interval 100 ms:")
        q.expect_nothing("rtt", 1.0)
        back_to_console(q)
        q.send("ping %s 0 100" % KERNEL)
        q.expect(r"\r\n {0,9}2 {0,9}2 ", timeout=10)
        back_to_console(q)

    def test_replies_nobody_reads_never_stall_the_stack(self):
        q = self.start()
        # A sweep to a host that never answers: its output is registered, its
        # session then sits in the background.
        q.send("ping 192.0.2.200 0 5000 sweep")
        q.expect_text("++; data 0 interval 5000 ms:")
        back_to_console(q)
        out = [r["out"] for r in q.ps()["rows"] if r["name"] == "pingtx"][0]
        mac = self.quoll_mac()
        stamp = b"\0\0\0\0"
        reply = rawip.icmp(0, 0, rawip.struct.pack("!HH", out, 0), stamp)
        frame = rawip.ether(mac, b"\x02\0\0\0\0\x09", rawip.ipv4(KERNEL, quollnet.QUOLL_ADDR, 1, reply))
        req = {"send": [frame.hex()] * 400, "gap": 0.0005, "wait": 0.2}
        res = self.ns.run(["python3", os.path.join(HERE, "rawip.py"), self.tap], input=rawip.json.dumps(req))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn(" 0% packet loss", self.ping(count=3, extra=["-i", "0.2"]).stdout)
        status = q.command("icmp status")
        dropped = int(re.search(r"Ping replies not shown for want of room: (\d+)", status).group(1))
        self.assertGreater(dropped, 100)

    def quoll_mac(self):
        self.ping()
        res = self.ns.run(["ip", "neigh", "show", quollnet.QUOLL_ADDR, "dev", self.tap])
        return rawip.mac_bytes(res.stdout.split("lladdr")[1].split()[0])


class PingScreenTest(quollnet.QuollNetTestCase):
    """ping in tty mode, in a tmux pane."""

    def test_one_shot_repeating_close_and_reset_on_a_terminal(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")
        t = ttyscreen.net_pane(self, SETUP)

        def after(text, mark):
            """The pane's text from the last mark on ("" without one)."""
            i = text.rfind(mark)
            return text[i:] if i >= 0 else ""

        second_line = lambda text: text.splitlines()[1]
        t.line("ping %s" % KERNEL)
        t.wait(lambda x: re.search(r"Resolving %s\.\.\. %s: rtt \d+\n" % ((re.escape(KERNEL),) * 2), x),
               "no one-shot reply")
        header = "Pinging %s (%s); data 56 interval 100 ms:\n%s\n" % (KERNEL, KERNEL, HEADER_COLUMNS.rstrip())
        for word in ("close", "reset"):
            t.line("ping %s 56 100" % KERNEL)
            # The header again just before the 20th reply's line.
            t.wait(lambda x: second_line(x).startswith("1 Ping:") and re.search(
                re.escape(header) + r" +20 +20 +100 ", x), "no second header")
            t.keys("C-c")
            t.wait(lambda x: second_line(x).startswith("0 Command:"), "escape did not go back")
            t.line("ps")
            t.line("socket")
            shown = t.wait(lambda x: "Raw IP" in after(x, "socket\nS#"), "no raw socket")
            self.assertIn(" pingtx\n", after(shown, "ps\nUptime"))
            t.line("%s 1" % word)
            t.wait(lambda x: "Ses:" not in x.splitlines()[0], "the session stays")
            t.line("ps")
            t.line("socket")
            shown = t.wait(lambda x: "Owner" in after(after(x, "%s 1\n" % word), "socket\nS#"),
                           "no socket listing")
            shown = after(shown, "%s 1\n" % word)
            self.assertNotIn("pingtx", shown)
            self.assertNotIn("Raw IP", shown)


class PingDelayTest(quollnet.QuollNetTestCase):
    """quoll on a unix: backend, relayed to the tap 25 ms each way."""

    def test_round_trip_over_a_slow_link(self):
        wire_dir = quollnet.tempfile.mkdtemp(prefix="quoll-relay-")
        self.addCleanup(quollnet.shutil.rmtree, wire_dir, True)
        path = os.path.join(wire_dir, "wire.sock")
        relay = self.ns.popen(["python3", os.path.join(HERE, "delay_relay.py"), path, self.tap, "25"],
                              stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, relay)
        ready, _, _ = select.select([relay.stdout], [], [], 10)
        self.assertTrue(ready and relay.stdout.readline().strip() == "ready")
        # Round trips to the millisecond: the interval timer is read between ticks.
        root = quollnet.make_root(script=[quollnet.ATTACH_LINE, "isat on"] + SETUP)
        q = self.start_quoll(root=root, env={"VEXPKTDRV": "%s=unix:%s" % (quollnet.PKT_VECTOR, path)},
                             netns=self.ns)
        q.wait_prompt()
        q.send("ping %s 0 100" % KERNEL)
        start = q.mark()
        q.expect(r"\r\n {0,9}\d+ {0,9}11 ", timeout=30)
        rows = stats_lines(q.output_since(start))[1:11]
        rtts = [r[3] for r in rows]
        self.assertTrue(all(45 <= t <= 90 for t in rtts), rtts)
        self.assertTrue(45 <= rows[-1][4] <= 90, rows[-1])
        back_to_console(q)


if __name__ == "__main__":
    quollnet.main(network=True, needs=("ping", "tcpdump"))
