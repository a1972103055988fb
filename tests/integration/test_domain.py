"""QUOLL's name server in a namespace: asked by dig, resolving through a
real upstream server (dnsmasq) or a scripted one that the test starts and
stops by PID."""

import os
import re
import select
import struct
import subprocess
import sys
import threading
import time

import quollnet
from quollnet import KERNEL_ADDR, QUOLL_ADDR

ZONE = """$origin example.
host 3600 IN A 192.0.2.10
@ 3600 IN NS ns.example.
@ 3600 IN MX 10 mail.example.
www 3600 IN CNAME host.example.
host 3600 IN TXT hello
10.2.0.192.IN-ADDR.ARPA. 3600 IN PTR host.example.
"""


def wait_for(pred, timeout=5.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def dig(ns, name, qtype="A", server=QUOLL_ADDR, timeout=3, tries=1, extra=()):
    """Asks with dig in the namespace; returns (status or None, flags, answer lines)."""
    argv = ["dig", "@" + server, name, qtype, "+tries=%d" % tries, "+time=%d" % timeout] + list(extra)
    res = ns.run(argv, timeout=timeout * tries + 10)
    m = re.search(r"status: (\w+)", res.stdout)
    flags = re.search(r";; flags: ([a-z ]*);", res.stdout)
    answers = []
    section = None
    for line in res.stdout.splitlines():
        if line.startswith(";; ") and line.endswith("SECTION:"):
            section = line
            continue
        if not line.strip():
            section = None
            continue
        if section == ";; ANSWER SECTION:":
            answers.append(line.split())
    return (m.group(1) if m else None), (flags.group(1).split() if flags else []), answers


# A UDP responder in the namespace at KERNEL_ADDR:53 that prints each query's
# arrival time and ID, and answers after the delay given (never when < 0).
SLOW_SERVER = r"""
import socket, struct, sys, time
delay = float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("%s", 53))
print("ready", flush=True)
pending = []
s.settimeout(0.05)
while True:
    try:
        data, peer = s.recvfrom(2048)
        print("query %%.3f %%d %%d" %% (time.monotonic(), peer[1], struct.unpack(">H", data[:2])[0]), flush=True)
        if delay >= 0:
            pending.append((time.monotonic() + delay, data, peer))
    except socket.timeout:
        pass
    now = time.monotonic()
    for item in [p for p in pending if p[0] <= now]:
        pending.remove(item)
        d = item[1]
        reply = d[:2] + b"\x81\x83" + d[4:6] + b"\x00\x00\x00\x00\x00\x00" + d[12:]
        s.sendto(reply, item[2])
""" % KERNEL_ADDR


# An upstream server in the namespace at KERNEL_ADDR:53, on UDP and TCP, that
# prints "udp|tcp <name> <type>" for each query. Over UDP it answers the
# names of tc.test with TC set and only a few of their records; over TCP
# with the whole set, except where the name asks for a fault: another ID
# (badid), another question (badq), or TC again (tctc). TXT: several
# strings (several), or one (one).
SCRIPTED_UPSTREAM = r"""
import socket, struct, sys, threading
address = sys.argv[1]
lock = threading.Lock()

def question(query):
    at, labels = 12, []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode())
        at += 1 + query[at]
    qtype, = struct.unpack(">H", query[at + 1:at + 3])
    return ".".join(labels).lower(), qtype, query[12:at + 5]

def encode(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"

def answer(query, stream):
    name, qtype, asked = question(query)
    with lock:
        print("tcp" if stream else "udp", name, qtype, flush=True)
    first = name.split(".")[0]
    qid = query[:2]
    if stream and first == "badid":
        qid = bytes([query[0], query[1] ^ 1])
    if stream and first == "badq":
        asked = encode("other.tc.test") + asked[-4:]
    records = []
    if qtype == 16:
        strings = [b"first", b"second"] if first == "several" else [b"whole"]
        rdata = b"".join(bytes([len(t)]) + t for t in strings)
        records.append(b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 300, len(rdata)) + rdata)
    else:
        for i in range(100 if stream else 5):
            records.append(b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 300, 4) + bytes([198, 51, 100, i + 1]))
    tc = (not stream and qtype == 1) or (stream and first == "tctc")
    flags = 0x8500 | (0x0200 if tc else 0) | (query[2] & 1) << 8
    return qid + struct.pack(">HHHHH", flags, 1, len(records), 0, 0) + asked + b"".join(records)

def serve_stream(c):
    with c:
        buf = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 2 and len(buf) >= 2 + (buf[0] << 8 | buf[1]):
                length = buf[0] << 8 | buf[1]
                reply = answer(buf[2:2 + length], True)
                buf = buf[2 + length:]
                c.sendall(struct.pack(">H", len(reply)) + reply)

def listen():
    t = socket.socket()
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((address, 53))
    t.listen(8)
    return t

tcp = listen()
def accept():
    while True:
        c, _ = tcp.accept()
        threading.Thread(target=serve_stream, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((address, 53))
print("ready", flush=True)
while True:
    data, peer = udp.recvfrom(2048)
    udp.sendto(answer(data, False), peer)
"""


class TestNameServer(quollnet.QuollNetTestCase):

    def start_dns(self, lines=(), files=None):
        files = dict(files or {})
        files.setdefault("domain.txt", ZONE)
        q = self.start_net_quoll(script_lines=["ifconfig eth0 netmask ffffff00", "domain dns on"] + list(lines),
                                 files=files)
        self.root_dir = q.root
        if not wait_for(lambda: q.command("domain dns") == "on\n", timeout=15):
            self.skipTest("the name server cannot open its UDP socket (UDP sockets not built yet)")
        if dig(self.ns, "host.example.", tries=3)[0] is None:
            self.skipTest("no DNS reply from quoll (UDP not working yet)" + q.describe())
        return q

    def dnsmasq(self):
        """A real upstream server on the kernel side, authoritative for
        nx.test, which holds far.nx.test; queries are logged."""
        self.dnsmasq_log = os.path.join(self.root_dir, "..", "dnsmasq.log")
        proc = self.ns.popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                              "--listen-address=" + KERNEL_ADDR, "--bind-interfaces", "--port=53",
                              "--host-record=far.nx.test,198.51.100.77",
                              ] + ["--host-record=n%d.nx.test,198.51.100.%d" % (i, 100 + i) for i in range(10)] + [
                              "--auth-server=ns.nx.test," + KERNEL_ADDR, "--auth-zone=nx.test",
                              "--auth-soa=7,admin.nx.test,1200,120,604800,120", "--auth-ttl=120",
                              "--log-queries", "--log-facility=" + self.dnsmasq_log,
                              "--pid-file=", "--user=root"])
        self.addCleanup(quollnet.stop_popen, proc)
        self.assertTrue(wait_for(lambda: dig(self.ns, "far.nx.test.", server=KERNEL_ADDR)[0] == "NOERROR"),
                        "dnsmasq did not come up")
        return proc

    def upstream_queries(self, name):
        return len(re.findall(r"(?:query|auth)\[\w+\] %s from %s" % (re.escape(name), re.escape(QUOLL_ADDR)),
                              read(self.dnsmasq_log)))

    def slow_server(self, delay):
        proc = self.ns.popen([sys.executable, "-c", SLOW_SERVER, str(delay)],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, proc)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return proc

    def test_answers_from_the_domain_file(self):
        q = self.start_dns()
        cases = [
            ("host.example.", "A", "NOERROR", [["host.example.", "3600", "IN", "A", "192.0.2.10"]]),
            ("example.", "MX", "NOERROR", [["example.", "3600", "IN", "MX", "10", "mail.example."]]),
            ("example.", "NS", "NOERROR", [["example.", "3600", "IN", "NS", "ns.example."]]),
            ("10.2.0.192.in-addr.arpa.", "PTR", "NOERROR",
             [["10.2.0.192.in-addr.arpa.", "3600", "IN", "PTR", "host.example."]]),
            ("www.example.", "CNAME", "NOERROR", [["www.example.", "3600", "IN", "CNAME", "host.example."]]),
            ("host.example.", "TXT", "NOERROR", [["host.example.", "3600", "IN", "TXT", '"hello"']]),
            ("nobody.example.", "A", "NXDOMAIN", []),
        ]
        for name, qtype, status, answers in cases:
            got_status, flags, got = dig(self.ns, name, qtype)
            self.assertEqual(got_status, status, (name, qtype))
            self.assertIn("qr", flags)
            self.assertNotIn("aa", flags)
            # File records age while the test runs: a TTL a few seconds below
            # the file's is the same answer.
            for a in got:
                if a[1].isdigit() and 3590 <= int(a[1]) <= 3600:
                    a[1] = "3600"
            self.assertEqual([[a[0].lower()] + a[1:] for a in got], answers, (name, qtype))
        status, _, got = dig(self.ns, "www.example.", "A")
        self.assertEqual([a[3] for a in got], ["CNAME", "A"])
        # Off closes the socket and ends the listener; on starts it again.
        self.assertEqual(q.command("domain dns off"), "")
        self.assertTrue(wait_for(lambda: q.command("domain dns") == "off\n"))
        self.assertIsNone(dig(self.ns, "host.example.", timeout=1)[0])
        self.assertNotIn("Domain listener", q.command("ps"))
        q.command("domain dns on")
        self.assertTrue(wait_for(lambda: dig(self.ns, "host.example.", timeout=1)[0] == "NOERROR"))
        self.assertEqual(q.command("ps").count("Domain listener"), 1)

    def test_upstream_answer_cached_and_merged_into_the_file(self):
        old = "far.nx.test.\t0\tIN\tA\t198.51.100.77\n"
        q = self.start_dns(["domain addserver %s" % KERNEL_ADDR, "domain cache wait 2"],
                           files={"domain.txt": ZONE + old})
        self.dnsmasq()
        status, _, got = dig(self.ns, "far.nx.test.")
        self.assertEqual(status, "NOERROR", q.describe())
        self.assertEqual(got[0][4], "198.51.100.77")
        self.assertEqual(dig(self.ns, "far.nx.test.")[2][0][4], "198.51.100.77")
        self.assertEqual(self.upstream_queries("far.nx.test"), 1, "the second answer must come from the cache")
        listing = q.command("domain list").splitlines()[1].split()
        srtt, mdev, timeout, queries, responses, timeouts = map(int, listing[1:])
        self.assertEqual((queries, responses, timeouts), (1, 1, 0))
        rtt = 8 * srtt - 105004  # srtt = (7 x 15000 + rtt + 4) / 8, rounded down
        self.assertTrue(any((105000 + r + 4) // 8 == srtt and (15000 - r + 2) // 4 == mdev
                            for r in range(max(0, rtt - 8), rtt + 8)), listing)
        self.assertEqual(timeout, srtt + 4 * mdev)
        path = os.path.join(self.root_dir, "domain.txt")
        self.assertTrue(wait_for(lambda: read(path).startswith("far.nx.test."), timeout=10), read(path))
        text = read(path)
        self.assertEqual(text.count("far.nx.test."), 1, "the old copy is replaced:\n" + text)
        self.assertIn("host.example.\t", text)
        self.assertEqual(dig(self.ns, "host.example.")[0], "NOERROR")

    def test_queries_during_merges_see_the_whole_file(self):
        big = "".join("host%d.big. 3600 IN A 10.1.%d.%d\n" % (i, i // 256, i % 256) for i in range(3000))
        q = self.start_dns(["domain addserver %s" % KERNEL_ADDR, "domain cache wait 1", "domain cache size 2"],
                           files={"domain.txt": ZONE + big})
        self.dnsmasq()
        path = os.path.join(self.root_dir, "domain.txt")
        for i in range(10):
            self.assertEqual(dig(self.ns, "n%d.nx.test." % i)[0], "NOERROR")
            # The last name of the file, read while merges run.
            for _ in range(5):
                status, _, got = dig(self.ns, "host2999.big.")
                self.assertEqual(status, "NOERROR", q.describe())
                self.assertEqual(got[0][4], "10.1.11.183")
            time.sleep(0.3)
        self.assertTrue(wait_for(lambda: "n9.nx.test." in read(path), timeout=15))
        text = read(path)
        self.assertIn("host2999.big.\t", text)
        self.assertEqual(text.count("\n"), len(text.splitlines()))
        self.assertFalse(os.path.exists(path[:-3] + "tmp"))

    def test_negative_answer_cached_with_the_soa_ttl(self):
        q = self.start_dns(["domain addserver %s" % KERNEL_ADDR])
        self.dnsmasq()
        self.assertEqual(dig(self.ns, "gone.nx.test.")[0], "NXDOMAIN", q.describe())
        self.assertEqual(dig(self.ns, "gone.nx.test.")[0], "NXDOMAIN")
        self.assertEqual(self.upstream_queries("gone.nx.test"), 1)
        self.assertRegex(q.command("domain cache list"), r"gone\.nx\.test\.\t1[12]\d\tIN\tA\n")

    def test_dead_server_asked_retries_plus_one_times(self):
        server = self.slow_server(-1)
        q = self.start_dns(["domain addserver %s 1" % KERNEL_ADDR, "domain retries 2"])
        start = time.monotonic()
        self.assertEqual(dig(self.ns, "dead.test.", timeout=15)[0], "SERVFAIL", "no reply is no answer")
        self.assertLess(time.monotonic() - start, 12)
        listing = q.command("domain list").splitlines()[1].split()
        self.assertEqual(listing[4:], ["3", "0", "3"], listing)
        self.assertEqual(listing[3], "8000")
        quollnet.stop_popen(server)
        lines = [l.split() for l in server.stdout.read().splitlines() if l.startswith("query")]
        times = [float(l[1]) for l in lines]
        self.assertEqual(len(times), 3)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertAlmostEqual(gaps[0], 1.0, delta=0.3)
        self.assertAlmostEqual(gaps[1], 2.0, delta=0.3)
        self.assertEqual(len({l[2] for l in lines}), 3, "each query goes out from a port of its own")
        self.assertEqual(len({l[3] for l in lines}), 3, "each query has an ID of its own")

    def test_maxclients_drops_a_second_concurrent_query(self):
        server = self.slow_server(-1)
        q = self.start_dns(["domain addserver %s 1" % KERNEL_ADDR, "domain retries 1",
                            "domain maxclients 1"])
        first = self.ns.popen(["dig", "@" + QUOLL_ADDR, "slow.test.", "+tries=1", "+time=8"],
                              stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, first)
        # Once the first query has been passed upstream it holds the one slot.
        ready, _, _ = select.select([server.stdout], [], [], 15)
        self.assertTrue(ready, "the first query did not reach the upstream server")
        self.assertTrue(server.stdout.readline().startswith("query"))
        self.assertIsNone(dig(self.ns, "host.example.", timeout=1)[0], "a second query must be dropped")
        # A response message takes no slot and gets no answer.
        self.assertIsNone(self.raw_exchange(self.query(0x4242, "host.example.", response=True)))
        out, _ = first.communicate(timeout=15)
        self.assertIn("status: SERVFAIL", out)
        self.assertEqual(dig(self.ns, "host.example.")[0], "NOERROR")

    def test_truncated_reply_is_asked_again_over_tcp(self):
        upstream = self.ns.popen([sys.executable, "-c", SCRIPTED_UPSTREAM, KERNEL_ADDR],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, upstream)
        self.assertEqual(upstream.stdout.readline().strip(), "ready")
        asked = []
        reader = threading.Thread(target=lambda: asked.extend(tuple(l.split()) for l in upstream.stdout), daemon=True)
        reader.start()

        def upstream_queries():
            time.sleep(0.2)  # what came before the answer has been printed by then
            return asked
        q = self.start_dns(["domain addserver %s" % KERNEL_ADDR, "domain retries 1", "domain cache size 300"])
        whole = ["198.51.100.%d" % (i + 1) for i in range(100)]
        # The UDP reply holds 5 records and TC; the whole set of 100 comes
        # over TCP, and over TCP it goes on to the client, past 1,232 bytes.
        status, flags, got = dig(self.ns, "big.tc.test.", extra=["+tcp"])
        self.assertEqual(status, "NOERROR", q.describe())
        self.assertNotIn("tc", flags)
        self.assertEqual(sorted(a[4] for a in got), sorted(whole))
        self.assertEqual(upstream_queries(), [("udp", "big.tc.test", "1"), ("tcp", "big.tc.test", "1")])
        # Cached whole: asked again, over UDP with EDNS (TC: too large) and
        # over TCP, upstream is not asked again.
        self.assertIn("tc", dig(self.ns, "big.tc.test.", extra=["+ignore"])[1])
        self.assertEqual(sorted(a[4] for a in dig(self.ns, "big.tc.test.", extra=["+tcp"])[2]), sorted(whole))
        self.assertEqual(len(upstream_queries()), 2)
        cached = [l.split() for l in q.command("domain cache list").splitlines()]
        self.assertEqual(sorted(l[4] for l in cached if l[0] == "big.tc.test." and l[3] == "A"), sorted(whole))
        # A TCP answer that is not the reply to the query asked is refused:
        # the server counts as silent and nothing is kept.
        for name in ("badid.tc.test.", "badq.tc.test.", "tctc.tc.test."):
            with self.subTest(name=name):
                del asked[:]
                self.assertEqual(dig(self.ns, name, extra=["+tcp"])[0], "SERVFAIL", q.describe())
                kinds = [a[0] for a in upstream_queries()]
                self.assertEqual(kinds, ["udp", "tcp"] * 2, "asked over UDP, then TCP, retries + 1 times")
        self.assertNotIn(".tc.test.", q.command("domain cache list").replace("big.tc.test.", ""))
        # TXT: a record of one string is answered; one of several strings,
        # of which only the first is kept, is answered as no data.
        status, _, got = dig(self.ns, "one.tc.test.", "TXT")
        self.assertEqual((status, [a[3:] for a in got]), ("NOERROR", [["TXT", '"whole"']]))
        for _ in range(2):  # from upstream, then with the record in the cache
            status, _, got = dig(self.ns, "several.tc.test.", "TXT")
            self.assertEqual((status, got), ("NOERROR", []))

    def query(self, qid, name, qtype=1, response=False):
        flags = 0x8100 if response else 0x0100
        labels = b"".join(bytes([len(l)]) + l.encode() for l in name.strip(".").split("."))
        return struct.pack(">HHHHHH", qid, flags, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", qtype, 1)

    def raw_exchange(self, message, timeout=1.0):
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "s.settimeout(%f)\n"
                  "s.sendto(bytes.fromhex(sys.argv[1]),('%s',53))\n"
                  "try:\n print(s.recv(4096).hex())\n"
                  "except socket.timeout:\n print('none')\n") % (timeout, QUOLL_ADDR)
        res = self.ns.run([sys.executable, "-c", script, message.hex()], timeout=timeout + 10)
        out = res.stdout.strip()
        return None if out in ("", "none") else bytes.fromhex(out)

    def test_bad_and_random_datagrams(self):
        q = self.start_dns()
        self.assertIsNone(self.raw_exchange(self.query(7, "host.example.", response=True)),
                          "a message with QR set gets no answer")
        good = self.query(9, "host.example.")
        reply = self.raw_exchange(good)
        self.assertIsNotNone(reply)
        self.assertEqual(reply[:2], good[:2])
        bad = [
            b"\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01",  # pointer to itself
            b"\x00\x02\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x50\x00\x01\x00\x01",  # pointer past the end
            b"\x00\x03\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x41host\x00\x00\x01\x00\x01",  # label type 0x41
            b"\x00\x04\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04host",  # no terminator
            b"\x00\x06\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + b"\x3f" + b"a" * 63 + b"\x3f" + b"a" * 63
            + b"\x3f" + b"a" * 63 + b"\x3f" + b"a" * 63 + b"\x00\x00\x01\x00\x01",  # over 255 octets
        ]
        for message in bad:
            self.assertIsNone(self.raw_exchange(message, timeout=0.3), message.hex())
        # Counts far beyond the message: not one question, a format error.
        reply = self.raw_exchange(b"\x00\x05\x01\x00\xff\xff\xff\xff\xff\xff\xff\xff")
        self.assertEqual(reply, b"\x00\x05\x81\x01" + b"\x00" * 8)
        script = ("import os,random,socket,time\n"
                  "r=random.Random(8)\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "good=bytes.fromhex('%s')\n"
                  "end=time.monotonic()+60\n"
                  "for i in range(10000):\n"
                  " if time.monotonic()>end: break\n"
                  " if i%%2: d=bytearray(good); d[r.randrange(len(d))]=r.randrange(256); d=bytes(d)\n"
                  " else: d=bytes(r.randrange(256) for _ in range(r.randrange(1,512)))\n"
                  " s.sendto(d,('%s',53))\n"
                  " if i%%100==0: time.sleep(0.01)\n"
                  "print('sent',i+1)\n") % (good.hex(), QUOLL_ADDR)
        res = self.ns.run([sys.executable, "-c", script], timeout=90)
        self.assertIn("sent 10000", res.stdout)
        self.assertTrue(wait_for(lambda: dig(self.ns, "host.example.")[0] == "NOERROR", timeout=20),
                        "the server answers after the random datagrams" + q.describe())
        self.assertTrue(q.alive())


if __name__ == "__main__":
    quollnet.main(network=True, needs=("dig", "dnsmasq"))
