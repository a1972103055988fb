"""TCP against the Linux stack: QUOLL's test service program (echo 7,
discard 9, digest 10, connect 11, source 19) on a tap in a namespace."""

import json
import os
import re
import subprocess
import sys
import time

import quollnet
from quollnet import ATTACH_LINE

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "tcp_peer.py")


def service_program():
    return os.path.join(os.path.dirname(quollnet.QUOLL_PROGRAM), "quoll_tcp_service")


class TcpCase(quollnet.QuollNetTestCase):

    settings = ("tcp mss 1460", "tcp window 65535")
    extra = ()

    def setUp(self):
        super().setUp()
        if not os.path.exists(service_program()):
            self.skipTest("quoll_tcp_service is not built")
        lines = list(self.settings) + [ATTACH_LINE, "ifconfig eth0 netmask ffffff00"] + list(self.extra)
        self.q = self.start_net_quoll(lines, attach=False, program=service_program())

    def peer(self, *args, timeout=180, env_tap=False):
        argv = ["python3", PEER] + [str(a) for a in args]
        if env_tap:
            argv = ["env", "TAP=%s" % self.tap] + argv
        res = self.ns.run(argv, timeout=timeout)
        self.assertEqual(res.returncode, 0, res.stderr + self.q.describe())
        return json.loads(res.stdout.strip().splitlines()[-1])

    def nft(self, rules):
        self.ns.run(["nft", "delete", "table", "inet", "qt"], check=False)
        if rules:
            script = "table inet qt {\n%s\n}\n" % rules
            res = self.ns.run(["nft", "-f", "-"], input=script)
            self.assertEqual(res.returncode, 0, res.stderr)

    def lossy(self, percent):
        self.nft("chain i { type filter hook input priority 0; iifname \"%s\" numgen random mod 100 < %d drop; }\n"
                 "chain o { type filter hook output priority 0; oifname \"%s\" numgen random mod 100 < %d drop; }"
                 % (self.tap, percent, self.tap, percent))

    def status(self):
        return self.q.command("tcp status")


class TestTcpTransfer(TcpCase):

    def test_echo(self):
        self.assertEqual(self.peer("echo", "hello quoll\n")["reply"], "hello quoll\n")

    def test_64_mib_each_way(self):
        n = 64 << 20
        r = self.peer("send_digest", n)
        self.assertEqual(r["reply"], r["expect"], "Linux to QUOLL")
        r = self.peer("fetch", n)
        self.assertEqual(r["got"], n)
        self.assertEqual(r["digest"], r["expect"], "QUOLL to Linux")
        self.assertIn("(14)tcpInErrs                    0", self.status())

    def test_lossy_links(self):
        # Each loss QUOLL sees costs it a retransmission time-out (500 ms at
        # least, doubling when the resent segment is lost too): at 10% each
        # way 4 MiB took 150-180 s on an idle machine and over 400 s on a
        # loaded one, so that case moves 1 MiB (still some 70 losses a way).
        for percent, n in ((2, 4 << 20), (10, 1 << 20)):
            with self.subTest(loss=percent):
                self.lossy(percent)
                r = self.peer("send_digest", n, timeout=400)
                self.assertEqual(r["reply"], r["expect"], "in, %d%% loss" % percent)
                r = self.peer("fetch", n, timeout=400)
                self.assertEqual(r["digest"], r["expect"], "out, %d%% loss" % percent)
                self.nft(None)
        m = re.search(r"\(12\)tcpRetransSegs\s+(\d+)", self.status())
        self.assertGreater(int(m.group(1)), 0)

    def test_active_open_to_a_linux_server(self):
        r = self.peer("serve", 5555, 3 << 20)
        self.assertEqual(r["peer"], quollnet.QUOLL_ADDR)
        self.assertEqual(r["got"], 3 << 20)
        self.assertEqual(r["digest"], r["expect"])
        self.assertRegex(self.status(), r"\( 5\)tcpActiveOpens\s+1")

    def test_receiver_that_stops_reading(self):
        # A 4 KiB receive buffer and 3 s without reading: QUOLL meets a zero
        # window, probes it, and the transfer resumes intact.
        r = self.peer("fetch", 1 << 20, 4096, 3.0)
        self.assertEqual(r["digest"], r["expect"])

    def test_port_without_listener_refuses(self):
        self.assertEqual(self.peer("refused", 1234)["result"], "refused")

    def test_time_wait_lasts_thirty_seconds(self):
        # The time wait starts after `started` and before `ended`.
        started = time.monotonic()
        self.peer("fetch", 1000)
        ended = time.monotonic()
        text = self.status()
        self.assertRegex(text, r"192\.0\.2\.2:19\s+192\.0\.2\.1:\d+\s+Time wait")
        view = self.q.command("tcp view")
        self.assertIn("Remote Socket:Port:Local Port/State   &TCB         Bytes Retries  Bytes Retries", view)
        # The FIN is counted once as resent: its number is reserved at the close.
        self.assertRegex(view, r"192\.0\.2\.1:\d+:19/Time wait\s+\w+\s+1000\s+[01]\s+5\s+0")
        timers = self.q.command("tcp view timers")
        self.assertRegex(timers, r"/Time wait\s+\w+\s+0  Try   Run \(\d+/30\)s")
        # Watched until it goes: a loaded machine may delay each look, but
        # never makes the connection go early.
        deadline = ended + 60
        while "Time wait" in self.status() and time.monotonic() < deadline:
            time.sleep(0.5)
        gone = time.monotonic()
        self.assertNotIn("Time wait", self.status())
        self.assertGreaterEqual(gone - started, 29.5)
        self.assertLess(gone - ended, 36.0)


class TestTcpBlindSegments(TcpCase):
    """Segments a blind attacker could send into a connection, crafted on
    the kernel's side of the tap."""

    def test_inexact_resets_and_syns_draw_one_acknowledgement(self):
        r = self.peer("challenge", env_tap=True)
        for kind in ("rst", "syn", "rst_ack"):
            # One acknowledgement of where QUOLL stands, and data flowed after it.
            self.assertEqual(r["kinds"][kind], [[True, True]], kind)
        self.assertTrue(r["flows"])
        self.assertLess(r["burst_seconds"], 1.0)
        self.assertGreaterEqual(r["burst_acks"], 1)
        self.assertLessEqual(r["burst_acks"], 10)
        self.assertTrue(r["ended"], "the exact reset ends the connection")
        text = self.status()
        acks = int(re.search(r"\(16\)tcpChallengeAcks\s+(\d+)", text).group(1))
        limited = int(re.search(r"\(17\)tcpChallengeLimited\s+(\d+)", text).group(1))
        self.assertEqual(acks, 3 + r["burst_acks"], text)
        self.assertEqual(limited, 1000 - r["burst_acks"], text)
        self.assertRegex(text, r"\( 8\)tcpEstabResets\s+1")

    def test_out_of_order_fin_ends_the_stream(self):
        port = 61234
        self.nft("chain o { type filter hook output priority 0; oifname \"%s\" tcp sport %d "
                 "tcp flags & rst == rst drop; }" % (self.tap, port))
        r = self.peer("fin_bound", port, env_tap=True)
        self.assertEqual(r["echoed"], "abcdef")
        self.assertTrue(r["fin"], "QUOLL closes after the bytes before the FIN")
        self.assertEqual(r["last_ack"], 7)


class TestTcpReordering(quollnet.QuollNetTestCase):
    """quoll on a unix: backend, relayed to the tap with frames swapped."""

    def test_transfers_survive_reordering(self):
        if not os.path.exists(service_program()):
            self.skipTest("quoll_tcp_service is not built")
        wire_dir = quollnet.tempfile.mkdtemp(prefix="quoll-relay-")
        self.addCleanup(quollnet.shutil.rmtree, wire_dir, True)
        path = os.path.join(wire_dir, "wire.sock")
        relay = self.ns.popen(["python3", os.path.join(HERE, "reorder_relay.py"), path, self.tap, "5"],
                              stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, relay)
        self.assertEqual(relay.stdout.readline().strip(), "ready")
        lines = list(TcpCase.settings) + [ATTACH_LINE, "ifconfig eth0 netmask ffffff00"]
        root = quollnet.make_root(script=lines)
        self.q = self.start_quoll(root=root, env={"VEXPKTDRV": "%s=unix:%s" % (quollnet.PKT_VECTOR, path)},
                                  netns=self.ns, program=service_program())
        self.q.wait_prompt()
        n = 4 << 20
        r = TcpCase.peer(self, "send_digest", n, timeout=400)
        self.assertEqual(r["reply"], r["expect"], "in, reordered")
        r = TcpCase.peer(self, "fetch", n, timeout=400)
        self.assertEqual(r["digest"], r["expect"], "out, reordered")
        relay.terminate()
        counts = relay.communicate(timeout=10)[0].split()
        self.assertGreater(int(counts[-1]) + int(counts[-2]), 100, counts)


class TestTcpDeadLink(TcpCase):

    settings = ("tcp mss 1460", "tcp window 65535", "tcp maxwait 2000", "tcp retries 10")

    def test_gives_up_after_the_retry_limit(self):
        env_tap = dict(os.environ, TAP=self.tap)
        proc = self.ns.popen(["python3", PEER, "sniff_stalled", "60"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env_tap)
        self.addCleanup(quollnet.stop_popen, proc)
        self.assertIn("ready", proc.stdout.readline())
        self.nft("chain i { type filter hook input priority 0; iifname \"%s\" drop; }\n"
                 "chain o { type filter hook output priority 0; oifname \"%s\" drop; }" % (self.tap, self.tap))
        proc.stdin.write("go\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        proc.wait(timeout=90)
        segments = json.loads(line)["segments"]
        resets = [s for s in segments if s[1] & 4]
        self.assertEqual(len(resets), 1, segments)
        data = [s for s in segments if not s[1] & 4]
        # Every retransmission goes back to the oldest unacknowledged byte.
        oldest = data[-1][2]
        tries = [s[0] for s in data if s[2] == oldest]
        # Ten retransmissions (and perhaps the first sending, caught in flight).
        self.assertIn(len(tries), (10, 11), segments)
        gaps = [b - a for a, b in zip(tries, tries[1:])] + [resets[0][0] - tries[-1]]
        # (srtt + 4 mdev) x 2^backoff, at least 500 ms and at most the 2 s
        # cap; on a tap the base is about a clock tick, so the floor holds
        # for the first tries. The eleventh expiry sends the reset. Timers
        # run in whole clock ticks (the cap comes out at 2.032 s), and a
        # loaded machine may wake QUOLL a little late for one of them.
        tick = 0.055
        late = 0.05
        self.assertEqual(len(gaps), 10 if len(tries) == 10 else 11)
        for i, gap in enumerate(gaps):
            self.assertGreaterEqual(gap, 0.5 - tick, "gap %d: %s" % (i, gaps))
            self.assertLessEqual(gap, 2.0 + tick + late, "gap %d: %s" % (i, gaps))
        for a, b in zip(gaps, gaps[1:]):
            self.assertGreaterEqual(b, a - tick - late, gaps)       # never shorter
            self.assertLessEqual(b, 2 * a + 2 * tick + late, gaps)  # at most doubled
        self.assertAlmostEqual(gaps[-1], 2.0, delta=0.1, msg=str(gaps))
        self.assertAlmostEqual(gaps[-2], 2.0, delta=0.1, msg=str(gaps))
        self.assertRegex(self.status(), r"\( 8\)tcpEstabResets\s+1")


class TestTcpBadInput(TcpCase):

    settings = ("tcp mss 1460", "tcp window 65535", "tcp retries 2", "tcp maxwait 1000")

    def live_blocks(self):
        text = self.q.command("memory status")
        m = re.search(r"\(diff (\d+)\)", text)
        self.assertIsNotNone(m, text)
        return int(m.group(1))

    def connections(self):
        return [l for l in self.status().splitlines() if re.match(r"^[0-9a-f]{4} ", l)]

    def wait_no_connections(self, timeout):
        deadline = time.monotonic() + timeout
        while self.connections() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(self.connections(), [])

    def test_crafted_segments(self):
        self.assertEqual(self.peer("echo", "first\n")["reply"], "first\n")
        self.wait_no_connections(10)
        # The console's command history grows for its first 20 lines.
        for _ in range(21):
            self.live_blocks()
        before = self.live_blocks()
        r = self.peer("crafted")
        self.assertGreater(r["sent"], 10000)
        self.assertEqual(self.peer("echo", "still here\n")["reply"], "still here\n")
        self.assertTrue(self.q.alive())
        self.wait_no_connections(20)
        self.assertEqual(self.live_blocks(), before, "heap blocks left behind")

    def test_syn_flood(self):
        self.peer("flood", 20000, 7)
        text = self.status()
        half = text.count("SYN received")
        self.assertLessEqual(half, 256, text)
        self.assertEqual(self.peer("echo", "during\n")["reply"], "during\n")
        # Spoofed clones give up after their retries; then all is served again.
        self.wait_no_connections(30)
        self.assertEqual(self.peer("echo", "after\n")["reply"], "after\n")


if __name__ == "__main__":
    quollnet.main(network=True)
