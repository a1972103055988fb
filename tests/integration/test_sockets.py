"""Sockets and stream I/O against Linux clients: QUOLL's socket test program
(line server 7000, file source 7001, file sink 7002) on a tap in a namespace."""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import quollnet
from quollnet import ATTACH_LINE

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "sock_peer.py")


def service_program():
    return os.path.join(os.path.dirname(quollnet.QUOLL_PROGRAM), "quoll_sock_service")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


TCP_PEER = os.path.join(HERE, "tcp_peer.py")
SERVER_NAMES = ("line server", "file source", "file sink")
MEMORY_STATUS = re.compile(r"heap size (\d+), avail (\d+) .*\n.*\(diff (\d+)\)")


class SocketCase(quollnet.QuollNetTestCase):

    idle = 10
    settings = ("tcp mss 1460", "tcp window 65535")

    def setUp(self):
        super().setUp()
        if not os.path.exists(service_program()):
            self.skipTest("quoll_sock_service is not built")
        lines = list(self.settings) + [ATTACH_LINE, "ifconfig eth0 netmask ffffff00"]
        self.q = self.start_net_quoll(lines, attach=False, program=service_program(),
                                      env={"SOCK_SERVICE_IDLE": str(self.idle)}, args=("-n",))

    def peer(self, *args, timeout=300):
        res = self.ns.run(["python3", PEER] + [str(a) for a in args], timeout=timeout)
        self.assertEqual(res.returncode, 0, res.stderr + self.q.describe())
        return json.loads(res.stdout.strip().splitlines()[-1])

    def socket_count(self):
        listing = self.q.command("socket")
        return len([l for l in listing.splitlines()[1:] if l.strip()])

    def server_processes(self):
        return [p for p in self.q.ps()["rows"] if p["name"] in SERVER_NAMES]

    def connections(self):
        """TCB lines of "tcp status": (handle, state) of every connection."""
        rows = []
        for line in self.q.command("tcp status").splitlines():
            m = re.match(r"^([0-9a-f]{4})\s+\d+\s+\d+\s+\S+\s+\S+\s+(.+)$", line)
            if m:
                rows.append((m.group(1), m.group(2).strip()))
        return rows

    def memory(self):
        """Heap bytes in use and live blocks, from "memory status"."""
        text = self.q.command("memory status")
        m = MEMORY_STATUS.search(text)
        self.assertIsNotNone(m, text)
        return int(m.group(1)) - int(m.group(2)), int(m.group(3))

    def wait_until(self, what, predicate, timeout=90):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return
            time.sleep(1)
        self.fail("%s did not happen within %d s%s" % (what, timeout, self.q.describe()))


class TestStreams(SocketCase):

    def test_200_clients_of_1000_lines(self):
        before = self.socket_count()
        r = self.peer("lines", 200, 1000, timeout=600)
        self.assertEqual(r["ok"], 200, r)
        self.wait_until("every server process ending", lambda: not self.server_processes())
        self.assertEqual(self.socket_count(), before)

    def test_send_file_64_mib(self):
        with tempfile.NamedTemporaryFile(dir="/tmp", delete=False) as f:
            f.write(os.urandom(64 << 20))
            path = f.name
        self.addCleanup(os.unlink, path)
        r = self.peer("getfile", path)
        self.assertEqual(r["bytes"], 64 << 20)
        self.assertEqual(r["sha256"], sha256_of(path))

    def test_recv_file_8_mib(self):
        with tempfile.NamedTemporaryFile(dir="/tmp", delete=False) as f:
            f.write(os.urandom(8 << 20))
            source = f.name
        target = source + ".got"
        self.addCleanup(os.unlink, source)
        self.addCleanup(lambda: os.path.exists(target) and os.unlink(target))
        r = self.peer("putfile", target, source)
        self.assertEqual(r["reply"], str(8 << 20))
        self.assertEqual(sha256_of(target), sha256_of(source))


class TestBadClients(SocketCase):

    idle = 4
    # Connections whose peer is gone give up after a few retries.
    settings = ("tcp mss 1460", "tcp window 65535", "tcp retries 3", "tcp maxwait 1000")

    def settle(self, before):
        self.wait_until("every server process ending", lambda: not self.server_processes())
        self.wait_until("the sockets going", lambda: self.socket_count() == before)

    def test_half_close_gets_its_line_back(self):
        before = self.socket_count()
        self.assertEqual(self.peer("behave", "halfclose")["reply"], "one\r\n")
        self.settle(before)

    def test_clients_that_misbehave_leave_nothing(self):
        before = self.socket_count()
        for kind in ("noread", "longline", "reset"):
            self.peer("behave", kind)
        self.settle(before)

    def test_client_that_vanishes(self):
        before = self.socket_count()
        if not quollnet.have_program("nft"):
            self.skipTest("needs nft (nftables)")
        self.addCleanup(self.ns.run, ["nft", "delete", "table", "inet", "qs"], check=False)
        # Connect, then drop everything from the client: no FIN or reset arrives.
        self.peer("behave", "vanish")
        self.settle(before)

    def test_memory_figures_come_back(self):
        """After every kind of client, once Time wait and the retransmission
        give-up have passed, the heap holds what it held before."""
        self.assertEqual(self.peer("behave", "halfclose")["reply"], "one\r\n")
        self.wait_until("the first connection ending", lambda: not self.connections())
        before_sockets = self.socket_count()
        before = self.settled_memory()
        for kind in ("halfclose", "noread", "longline", "reset", "noread_reset"):
            self.peer("behave", kind)
        r = self.peer("lines", 20, 50)
        self.assertEqual(r["ok"], 20, r)
        with tempfile.NamedTemporaryFile(dir="/tmp") as f:
            f.write(os.urandom(300000))
            f.flush()
            self.assertEqual(self.peer("getfile", f.name)["bytes"], 300000)
        if quollnet.have_program("nft"):
            # Last: from now on nothing of the client reaches QUOLL.
            self.addCleanup(self.ns.run, ["nft", "delete", "table", "inet", "qs"], check=False)
            self.peer("behave", "vanish")
        self.settle(before_sockets)
        # Time wait is 30 s; the give-up a few seconds more.
        self.wait_until("every connection ending", lambda: not self.connections(), timeout=90)
        self.assertEqual(self.settled_memory(), before)

    def settled_memory(self):
        # The console keeps the last 20 command lines: the same 20 each time.
        for _ in range(21):
            self.memory()
        return self.memory()


class TestConnectionsEndedUnderTheServer(SocketCase):
    """Connections that end while their server process still runs, waiting
    in a receive or in a send: by "tcp reset", by the peer's reset, by the
    shutdown of the whole system. The sanitizer build runs these too; any use
    of a freed control block fails the test there."""

    idle = 60

    def open_clients(self, kinds):
        """Clients that stay connected (idle: the server waits in a receive;
        full: it waits in a send) until told to go; returns the helper."""
        proc = self.ns.popen(["python3", PEER, "hold"] + list(kinds), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        self.addCleanup(quollnet.stop_popen, proc)
        line = proc.stdout.readline()
        self.assertTrue(line.startswith(b"ready"), line)
        self.wait_until("the server processes starting", lambda: len(self.server_processes()) == len(kinds))
        return proc

    def test_tcp_reset_of_waiting_servers(self):
        before = self.socket_count()
        self.open_clients(["idle", "full", "idle", "full"])
        conns = [h for h, state in self.connections() if state.startswith("Established")]
        self.assertEqual(len(conns), 4, self.q.command("tcp status"))
        for handle in conns:
            self.assertEqual(self.q.command("tcp reset %s" % handle), "")
        self.wait_until("every server process ending", lambda: not self.server_processes())
        self.wait_until("the sockets going", lambda: self.socket_count() == before)
        self.assertEqual(self.connections(), [])
        self.assertTrue(self.q.alive())

    def test_peer_resets_while_servers_wait(self):
        before = self.socket_count()
        proc = self.open_clients(["idle", "full", "full"])
        proc.stdin.write(b"reset\n")
        proc.stdin.flush()
        self.assertEqual(proc.stdout.readline().strip(), b"done")
        self.wait_until("every server process ending", lambda: not self.server_processes())
        self.wait_until("the sockets going", lambda: self.socket_count() == before)
        self.assertTrue(self.q.alive())

    def test_shutdown_while_servers_wait(self):
        self.open_clients(["idle", "full", "idle", "full"])
        self.assertEqual(self.q.stop(), 0)


class TestSynFlood(SocketCase):

    settings = ("tcp mss 1460", "tcp window 65535", "tcp retries 2", "tcp maxwait 1000")

    def test_flood_starts_no_more_servers_than_the_half_open_cap(self):
        before = self.socket_count()
        # Floods until the listener's half-open cap is reached (a slow build
        # may lose SYNs in the tap's queue), then counts the processes.
        for _ in range(5):
            res = self.ns.run(["python3", TCP_PEER, "flood", "3000", "7000"], timeout=120)
            self.assertEqual(res.returncode, 0, res.stderr)
            servers = len(self.server_processes())
            half_open = sum(1 for _, state in self.connections() if state.startswith("SYN received"))
            sys.stderr.write("flood: %d server processes, %d half open\n" % (servers, half_open))
            self.assertLessEqual(servers, 256)
            self.assertLessEqual(half_open, 256)
            if half_open == 256:
                break
        self.assertGreaterEqual(servers, 100)
        # A real client is still served.
        self.assertEqual(self.peer("behave", "halfclose")["reply"], "one\r\n")
        # The spoofed clones give up; their processes and sockets go with them.
        self.wait_until("every server process ending", lambda: not self.server_processes(), timeout=120)
        self.wait_until("the sockets going", lambda: self.socket_count() == before)


class TestEventLog(SocketCase):

    def test_start_line_in_the_day_file_and_taillog(self):
        # The file of the day QUOLL started, which may be the day before
        # when the test runs across midnight.
        names = []
        for ago in (0, 120):
            day = time.localtime(time.time() - ago)
            names.append("%2d%s%02d" % (day.tm_mday, time.strftime("%b", day), day.tm_year % 100))
        logs = os.path.join(self.q.root, "logs")
        found = [n for n in names if os.path.isfile(os.path.join(logs, n))]
        self.assertTrue(found, "no %r in %s" % (names[0], os.listdir(logs)))
        path = os.path.join(logs, found[0])
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        line = re.search(r"^(\d\d:\d\d:\d\d)  - VEX QUOLL \(8088\) \(Halden Systems\) was started "
                         r"\(availmem=(\d+)\)\n", text, re.M)
        self.assertIsNotNone(line, text)
        shown = self.q.command("taillog")
        self.assertIn(line.group(0).rstrip("\n"), shown)


if __name__ == "__main__":
    quollnet.main()
