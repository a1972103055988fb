"""Sockets and stream I/O against Linux clients: QUOLL's socket test program
(line server 7000, file source 7001, file sink 7002) on a tap in a namespace."""

import hashlib
import json
import os
import re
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


class SocketCase(quollnet.QuollNetTestCase):

    idle = 10

    def setUp(self):
        super().setUp()
        if not os.path.exists(service_program()):
            self.skipTest("quoll_sock_service is not built")
        lines = ["tcp mss 1460", "tcp window 65535", ATTACH_LINE, "ifconfig eth0 netmask ffffff00"]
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
        return [p for p in self.q.ps()["rows"] if p["name"] in ("line server", "file source", "file sink")]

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


if __name__ == "__main__":
    quollnet.main()
