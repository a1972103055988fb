"""Segmentation and checksum offload through the virtio-net header: big HTTP
and FTP transfers each way with offload on and with VEXOFFLOAD=0, what
tcpdump on the kernel's side sees of them and what QUOLL's counters say
beside Linux's; reordering and headers that lie through a relay that speaks
the header (quoll on a vnet: driver)."""

import hashlib
import json
import os
import re
import select
import signal
import subprocess
import time

import pcaputil
import quollnet
from linkutil import ifconfig, pkstat
from quollnet import ATTACH_LINE, QUOLL_ADDR

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "tcp_peer.py")
BIG = int(os.environ.get("QUOLL_OFFLOAD_BIG", 24 << 20))
MSS = 1460
SETTINGS = ["tcp mss 1460", "tcp window 65535", ATTACH_LINE, "ifconfig eth0 netmask ffffff00"]


def counters(text):
    """{name: value} of a "(%2u)%-20s%10lu" counter listing."""
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"\(\s*\d+\)(\w+)\s+(\d+)", text)}


def large_line(text):
    """(large in, large out, offload word) of pkstat's line for eth0."""
    m = re.search(r"^  Large   in: +(\d+)  out: +(\d+)  offload (\w+)$", text, re.M)
    if not m:
        raise AssertionError("no large-frame line in %r" % text)
    return int(m.group(1)), int(m.group(2)), m.group(3)


def wire_parts(frame):
    """How many frames a captured frame is on a wire: a TCP segment by its
    data over the MSS, anything else one."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
        return 1
    ihl = (frame[14] & 15) * 4
    length = int.from_bytes(frame[16:18], "big")
    tcp = (frame[14 + ihl + 12] >> 4) * 4
    data = length - ihl - tcp
    return max(1, -(-data // MSS))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class OffloadTransfers(quollnet.QuollNetTestCase):
    """Offload on (the default)."""

    offload = "1"

    def setUp(self):
        super().setUp()
        self.root = quollnet.make_root(script=SETTINGS + ["start http", "start ftp"],
                                       files={"etc/access.www": "/private/\n", "home/.keep": ""})
        quollnet.write_file(self.root, "ftpusers", "bob secret %s/home 7\n" % self.root)
        self.big = os.path.join(self.root, "www", "big.bin")
        os.makedirs(os.path.dirname(self.big), exist_ok=True)
        with open(self.big, "wb") as f:
            f.write(os.urandom(BIG))
        env = {"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, self.tap), "VEXOFFLOAD": self.offload}
        self.q = self.start_quoll(root=self.root, env=env, netns=self.ns)
        self.q.wait_prompt()

    def linux_tcp(self):
        """Linux's TCP counters in the namespace (/proc/net/snmp)."""
        text = self.ns.run(["cat", "/proc/net/snmp"]).stdout
        names, values = [l.split()[1:] for l in text.splitlines() if l.startswith("Tcp:")]
        return dict(zip(names, (int(v) for v in values)))

    def quoll_counters(self):
        c = counters(self.q.command("tcp status"))
        c.update(counters(self.q.command("ip status")))
        stats = pkstat(self.q.command("pkstat"))["eth0"]
        c.update({"pk_" + k: v for k, v in stats.items() if isinstance(v, int)})
        c["large_in"], c["large_out"], _ = large_line(self.q.command("pkstat"))
        face = ifconfig(self.q.command("ifconfig eth0"))["eth0"]
        c.update({"if_" + k: face[k] for k in ("sent_ip", "sent_tot", "recv_ip", "recv_tot")})
        return c

    def curl(self, argv, timeout=240):
        res = self.ns.run(["curl", "-s", "-S", "--max-time", "200"] + argv, timeout=timeout)
        self.assertEqual(res.returncode, 0, res.stderr + self.q.describe())
        return res

    def test_big_transfers_each_way_and_the_counters(self):
        mac = re.search(r"Link addr (\S+)", self.q.command("ifconfig eth0")).group(1)
        ours = bytes.fromhex(mac.replace(":", ""))
        pcap = os.path.join(self.root, "wire.pcap")
        dump = self.ns.popen(["tcpdump", "-n", "-U", "--immediate-mode", "-s", "128", "-Z", "root", "-i", self.tap,
                              "-w", pcap, "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, dump)
        ready, _, _ = select.select([dump.stderr], [], [], 10)
        self.assertTrue(ready and "listening on" in dump.stderr.readline(), "tcpdump did not start")
        linux0, quoll0 = self.linux_tcp(), self.quoll_counters()

        page = self.ns.run(["sh", "-c", "curl -s --max-time 200 http://%s/big.bin | sha256sum" % QUOLL_ADDR],
                           timeout=240).stdout.split()[0]
        self.assertEqual(page, digest(self.big), "HTTP GET")
        upload = os.path.join(self.root, "up.bin")
        with open(upload, "wb") as f:
            f.write(os.urandom(BIG))
        self.curl(["-T", upload, "ftp://bob:secret@%s/up.bin" % QUOLL_ADDR])
        back = os.path.join(self.root, "back.bin")
        self.curl(["-o", back, "ftp://bob:secret@%s/up.bin" % QUOLL_ADDR])
        self.assertEqual(digest(os.path.join(self.root, "home", "up.bin")), digest(upload), "STOR")
        self.assertEqual(digest(back), digest(upload), "RETR")

        time.sleep(0.5)  # the last acknowledgements
        linux1, quoll1 = self.linux_tcp(), self.quoll_counters()
        quollnet.stop_popen(dump, first=signal.SIGINT)
        _, records = pcaputil.read_pcap(pcap)
        sent = [f for _, _, f in records if f[6:12] == ours]
        parts = sum(wire_parts(f) for f in sent)
        large = [f for f in sent if int.from_bytes(f[16:18], "big") > 1500]
        d = {k: quoll1[k] - quoll0[k] for k in quoll1}
        ld = {k: linux1[k] - linux0[k] for k in linux1}

        # What QUOLL sent, by tcpdump's lengths over the MSS; what the host
        # sent, by its own count (TcpOutSegs counts a large segment by its parts).
        retrans = d["tcpRetransSegs"]
        self.assertLessEqual(abs(d["tcpOutSegs"] + retrans - parts), retrans, (d, parts))
        self.assertLessEqual(abs(d["tcpInSegs"] - (ld["OutSegs"] + ld["RetransSegs"])), ld["RetransSegs"],
                             (d, ld))
        # And the host counts a large frame from the tap once.
        self.assertEqual(ld["InSegs"], len(sent), (ld, len(sent)))
        self.assertEqual(d["ipOutRequests"], d["tcpOutSegs"] + retrans + d["tcpOutRsts"])
        self.assertEqual(d["ipInReceives"], d["tcpInSegs"])
        self.assertEqual(d["if_recv_ip"], d["ipInReceives"])
        self.assertEqual(d["if_sent_ip"], d["ipOutRequests"])
        self.assertEqual(d["pk_packets_in"], d["if_recv_tot"])
        self.assertEqual(d["pk_packets_out"], d["if_sent_tot"])
        self.assertEqual(d["pk_errors_in"], 0)
        self.assertEqual(d["pk_lost"], 0)
        text = self.q.command("pkstat")
        shown = self.q.command("ifconfig eth0")
        if self.offload == "0":
            self.assertEqual(large, [], "large segments without offload")
            self.assertEqual((d["large_in"], d["large_out"]), (0, 0))
            self.assertEqual(large_line(text)[2], "off")
            self.assertNotIn("offload", shown)
            log = self.q.command("taillog")
            self.assertEqual(log.count("eth0: no segmentation or checksum offload (VEXOFFLOAD=0)"), 1, log)
        else:
            self.assertGreater(len(large), 100, "tcpdump shows no large segments leaving QUOLL")
            self.assertEqual(d["large_out"], len(large))
            self.assertGreater(d["large_in"], 0, "the host sent no large segments")
            self.assertEqual(large_line(text)[2], "on")
            self.assertIn("offload: segmentation and checksums", shown)
            self.assertNotIn("offload", self.q.command("taillog"))


class OffloadOffTransfers(OffloadTransfers):
    """VEXOFFLOAD=0: whole frames as before, with one event-log line."""

    offload = "0"


class WindowScaling(quollnet.QuollNetTestCase):
    """A "tcp window" above 65535: offered scaled, and more than 64 KB in
    flight (TCP service program, offload on)."""

    def test_scaled_window_carries_more_than_64_kib(self):
        if not os.path.exists(service_program()):
            self.skipTest("quoll_tcp_service is not built")
        root = quollnet.make_root(script=["tcp mss 1460", "tcp window 1048576"] + SETTINGS[2:])
        self.q = self.start_quoll(root=root, env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, self.tap),
                                                  "VEXHEAP": "65536"}, netns=self.ns, program=service_program())
        self.q.wait_prompt()
        n = 16 << 20
        for what in ("send_digest", "fetch"):
            res = self.ns.run(["python3", PEER, what, str(n)], timeout=300)
            self.assertEqual(res.returncode, 0, res.stderr + self.q.describe())
            r = json.loads(res.stdout.strip().splitlines()[-1])
            self.assertEqual(r.get("reply", r.get("digest")), r["expect"], what)
        # The handshakes, watched by tcpdump, and a reader as fast as it comes.
        pcap = os.path.join(root, "syn.pcap")
        dump = self.ns.popen(["tcpdump", "-n", "-U", "--immediate-mode", "-Z", "root", "-i", self.tap, "-w", pcap,
                              "tcp[tcpflags] & tcp-syn != 0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        self.addCleanup(quollnet.stop_popen, dump)
        ready, _, _ = select.select([dump.stderr], [], [], 10)
        self.assertTrue(ready and "listening on" in dump.stderr.readline(), "tcpdump did not start")
        res = self.ns.run(["python3", PEER, "bulk", "out", str(64 << 20)], timeout=300)
        self.assertEqual(res.returncode, 0, res.stderr + self.q.describe())
        time.sleep(0.3)
        quollnet.stop_popen(dump, first=signal.SIGINT)
        _, records = pcaputil.read_pcap(pcap)
        mac = bytes.fromhex(re.search(r"Link addr (\S+)", self.q.command("ifconfig eth0")).group(1).replace(":", ""))
        synacks = [f for _, _, f in records if f[6:12] == mac]
        self.assertTrue(synacks, "no SYN+ACK from QUOLL captured")
        options = synacks[-1][54:14 + 20 + (synacks[-1][46] >> 4) * 4]
        self.assertIn(bytes([1, 3, 3, 5]), options, "no window scale of 5 in QUOLL's SYN+ACK")
        # The connection, now in Time wait, kept what its windows grew to.
        handle = re.search(r"^(\w{4}) .*192\.0\.2\.2:19 .*Time wait", self.q.command("tcp status"), re.M)
        self.assertIsNotNone(handle, self.q.command("tcp status"))
        detail = self.q.command("tcp status %s" % handle.group(1))
        send = re.search(r"^Send:\s*\w+\s+\w+\s+\w+\s+\d+\s+(\d+)\s+(\d+)\s+(\d+)", detail, re.M)
        self.assertIsNotNone(send, detail)
        self.assertIn(" CWind      Thrsh       Wind ", detail, "the wide columns of a scaled connection")
        cwind, window = int(send.group(1)), int(send.group(3))
        self.assertGreater(window, 65535, "the peer's window, scaled: " + detail)
        self.assertGreater(cwind, 65535, "the congestion window past 64 KB: " + detail)


def service_program():
    return os.path.join(os.path.dirname(quollnet.QUOLL_PROGRAM), "quoll_tcp_service")


class OffloadRelay(quollnet.QuollNetTestCase):
    """quoll on a vnet: driver, relayed to a tap that offloads, with frames
    (large ones too) swapped now and then."""

    def setUp(self):
        super().setUp()
        if not os.path.exists(service_program()):
            self.skipTest("quoll_tcp_service is not built")
        wire_dir = quollnet.tempfile.mkdtemp(prefix="quoll-vnet-")
        self.addCleanup(quollnet.shutil.rmtree, wire_dir, True)
        path = os.path.join(wire_dir, "wire.sock")
        self.relay = self.ns.popen(["python3", os.path.join(HERE, "reorder_relay.py"), path, self.tap, "5",
                                    "--vnet"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, self.relay)
        self.assertEqual(self.relay.stdout.readline().strip(), "ready")
        root = quollnet.make_root(script=SETTINGS)
        self.q = self.start_quoll(root=root, env={"VEXPKTDRV": "%s=vnet:%s" % (quollnet.PKT_VECTOR, path)},
                                  netns=self.ns, program=service_program())
        self.q.wait_prompt()

    def peer(self, *args, timeout=300):
        res = self.ns.run(["python3", PEER] + [str(a) for a in args], timeout=timeout)
        self.assertEqual(res.returncode, 0, res.stderr + self.q.describe())
        return json.loads(res.stdout.strip().splitlines()[-1])

    def test_reordered_large_frames_and_headers_that_lie(self):
        n = 8 << 20
        r = self.peer("send_digest", n)
        self.assertEqual(r["reply"], r["expect"], "in, reordered")
        r = self.peer("fetch", n)
        self.assertEqual(r["digest"], r["expect"], "out, reordered")
        large_in, large_out, word = large_line(self.q.command("pkstat"))
        self.assertEqual(word, "on")
        self.assertGreater(large_in, 0)
        self.assertGreater(large_out, 0)
        before = pkstat(self.q.command("pkstat"))["eth0"]
        self.relay.send_signal(signal.SIGUSR1)
        line = self.relay.stdout.readline().split()
        self.assertEqual(line[0], "injected", line)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            after = pkstat(self.q.command("pkstat"))["eth0"]
            if after["errors_in"] - before["errors_in"] >= int(line[1]):
                break
            time.sleep(0.1)
        self.assertEqual(after["errors_in"] - before["errors_in"], int(line[1]), "each dropped and counted")
        self.assertEqual(self.peer("echo", "still serving\n")["reply"], "still serving\n")
        self.relay.terminate()
        counts = self.relay.communicate(timeout=10)[0].split()
        self.assertGreater(int(counts[-1]) + int(counts[-2]), 10, counts)


if __name__ == "__main__":
    quollnet.main(network=True, needs=("curl", "tcpdump"))
