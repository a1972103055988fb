"""QUOLL's name server as today's resolvers and clients ask it: dig over UDP
and TCP, with and without EDNS; raw queries over UDP and TCP; dnsmasq with
QUOLL as its upstream and glibc's own stub in front; and bad input over TCP.
The demo's own zone (example/domain.txt) is served beside a test zone."""

import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys

import quollnet
from quollnet import KERNEL_ADDR, QUOLL_ADDR, wait_for

with open(os.path.join(quollnet.EXAMPLE_ROOT, "domain.txt")) as f:
    DEMO_ZONE = f.read()

# Records without TTLs go out with the SOA minimum, 300 here.
TEST_ZONE = ("$origin test.example.\n"
             "@ IN SOA ns.test.example. admin.test.example. 7 3600 600 86400 300\n"
             + "".join("big IN A 10.9.0.%d\n" % (i + 1) for i in range(40))
             + "mx3 IN MX 10 a.test.example.\nmx3 IN MX 20 b.test.example.\nmx3 IN MX 30 c.test.example.\n"
             + "".join("n%d IN A 10.8.0.%d\n" % (i, i + 1) for i in range(30))
             # TXT kept whole (one word), and one of which only the first word is kept.
             + "one IN TXT whole\nwords IN TXT two words\n")

SOA_MINIMUM = {"quoll.example.": 3600, "test.example.": 300}


def ask(ns, name, qtype="A", extra=(), timeout=3):
    """dig in the namespace: status, flags and the answer and authority
    sections as lists of fields."""
    argv = ["dig", "@" + QUOLL_ADDR, name, qtype, "+tries=1", "+time=%d" % timeout] + list(extra)
    res = ns.run(argv, timeout=timeout * 3 + 10)
    out = {"status": None, "flags": [], "answer": [], "authority": [], "text": res.stdout}
    m = re.search(r"status: (\w+)", res.stdout)
    out["status"] = m.group(1) if m else None
    f = re.search(r";; flags: ([a-z ]*);", res.stdout)
    out["flags"] = f.group(1).split() if f else []
    section = None
    for line in res.stdout.splitlines():
        if line.startswith(";; ") and line.endswith("SECTION:"):
            section = line[3:].split()[0].lower()
            continue
        if not line.strip():
            section = None
            continue
        if section in ("answer", "authority"):
            out[section].append(line.split())
    return out


def query(qid, name, qtype=1, qclass=1, opcode=0, questions=1, opt=None):
    """A raw query; opt: (UDP size, version) of an OPT record, or a list of them."""
    labels = b"".join(bytes([len(l)]) + l.encode() for l in name.strip(".").split("."))
    question = labels + b"\0" + struct.pack(">HH", qtype, qclass)
    opts = [] if opt is None else (opt if isinstance(opt, list) else [opt])
    head = struct.pack(">HHHHHH", qid, opcode << 11 | 0x0100, questions, 0, 0, len(opts))
    body = question * questions
    return head + body + b"".join(b"\0\0\x29" + struct.pack(">HBBHH", size, 0, version, 0, 0)
                                  for size, version in opts)


# Runs in the namespace: raw exchanges over UDP and TCP. Reads a list of
# (kind, hex) pairs as JSON and prints the replies as hex, one per line
# ("none" when nothing came, "closed" when the server closed the connection).
RAW_CLIENT = r"""
import json, socket, sys
server = sys.argv[1]
out = []
for kind, hexmsg in json.loads(sys.stdin.read()):
    data = bytes.fromhex(hexmsg)
    if kind == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        s.sendto(data, (server, 53))
        try:
            out.append(s.recv(65535).hex())
        except socket.timeout:
            out.append("none")
        s.close()
    else:
        # kind "tcp:N": data holds framed messages, N replies are expected.
        n = int(kind.split(":")[1])
        s = socket.create_connection((server, 53), timeout=5)
        s.sendall(data)
        buf = b""
        replies = []
        try:
            while len(replies) < n:
                while len(buf) >= 2 and len(buf) >= 2 + (buf[0] << 8 | buf[1]):
                    length = buf[0] << 8 | buf[1]
                    replies.append(buf[2:2 + length].hex())
                    buf = buf[2 + length:]
                if len(replies) >= n:
                    break
                chunk = s.recv(65536)
                if not chunk:
                    replies.append("closed")
                    break
                buf += chunk
        except socket.timeout:
            replies.append("none")
        s.close()
        out.append(",".join(replies))
print("\n".join(out))
"""


def frame(message):
    return struct.pack(">H", len(message)) + message


def header(reply):
    qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", reply[:12])
    return {"id": qid, "qr": flags >> 15, "opcode": flags >> 11 & 15, "tc": flags >> 9 & 1,
            "rcode": flags & 15, "qd": qd, "an": an, "ns": ns, "ar": ar}


def opt_of(reply):
    """The OPT record at the end of a reply: (size, extended code), or None."""
    if len(reply) < 23 or reply[-11:-8] != b"\0\0\x29":
        return None
    size, ext = struct.unpack(">HB", reply[-8:-5])
    return size, ext


class TestResolversOfToday(quollnet.QuollNetTestCase):

    def start_dns(self, lines=(), zone=""):
        q = self.start_net_quoll(script_lines=["ifconfig eth0 netmask ffffff00", "domain dns on"] + list(lines),
                                 files={"domain.txt": DEMO_ZONE + TEST_ZONE + zone})
        if not wait_for(lambda: ask(self.ns, "quoll.example.", timeout=1)["status"] == "NOERROR", timeout=15):
            self.fail("no DNS reply from quoll" + q.describe())
        return q

    def raw(self, exchanges, timeout=60):
        res = self.ns.run([sys.executable, "-c", RAW_CLIENT, QUOLL_ADDR], timeout=timeout,
                          input=json.dumps([(k, m.hex()) for k, m in exchanges]))
        self.assertEqual(res.returncode, 0, res.stderr)
        out = []
        for (kind, _), line in zip(exchanges, res.stdout.split("\n")):
            if kind == "udp":
                out.append(None if line == "none" else bytes.fromhex(line))
            else:
                out.append([None if p in ("none", "closed", "") else bytes.fromhex(p) for p in line.split(",")])
        return out

    def test_dig_over_udp_and_tcp_with_and_without_edns(self):
        self.start_dns()
        cases = [
            # name, type, status, answer types, SOA of this zone in authority
            ("quoll.example.", "A", "NOERROR", ["A"], None),
            ("quoll.example.", "SOA", "NOERROR", ["SOA"], None),
            ("www.quoll.example.", "A", "NOERROR", ["CNAME", "A"], None),
            ("2.2.0.192.in-addr.arpa.", "PTR", "NOERROR", ["PTR"], None),
            ("mx3.test.example.", "MX", "NOERROR", ["MX"] * 3, None),
            ("one.test.example.", "TXT", "NOERROR", ["TXT"], None),
            ("words.test.example.", "TXT", "NOERROR", [], "test.example."),
            ("nobody.quoll.example.", "A", "NXDOMAIN", [], "quoll.example."),
            ("nobody.test.example.", "AAAA", "NXDOMAIN", [], "test.example."),
        ] + [("quoll.example.", t, "NOERROR", [], "quoll.example.")
             for t in ("CNAME", "PTR", "HINFO", "AAAA", "TXT", "SRV", "CAA", "HTTPS")]
        for extra in ([], ["+tcp"], ["+noedns"], ["+tcp", "+noedns"]):
            for name, qtype, status, types, soa in cases:
                with self.subTest(name=name, type=qtype, dig=extra):
                    r = ask(self.ns, name, qtype, extra)
                    self.assertEqual(r["status"], status, r["text"])
                    self.assertEqual([a[3] for a in r["answer"]], types, r["text"])
                    for a in r["answer"]:
                        self.assertGreater(int(a[1]), 0, "no TTL 0 in an answer")
                        zone = "test.example." if a[0].lower().endswith("test.example.") else "quoll.example."
                        if a[0].lower().endswith("example."):
                            self.assertEqual(int(a[1]), SOA_MINIMUM[zone], "a record without a TTL: the SOA minimum")
                    if soa:
                        self.assertEqual([(a[0].lower(), a[3]) for a in r["authority"]], [(soa, "SOA")], r["text"])
                        self.assertEqual(int(r["authority"][0][1]), SOA_MINIMUM[soa])
                    else:
                        self.assertEqual(r["authority"], [], r["text"])
        # A class other than IN or ANY is refused.
        self.assertEqual(ask(self.ns, "quoll.example.", "A", ["-c", "CH"])["status"], "REFUSED")
        # ANY: everything the name holds.
        r = ask(self.ns, "quoll.example.", "ANY")
        self.assertEqual(r["status"], "NOERROR")
        self.assertEqual(sorted(a[3] for a in r["answer"]), ["A", "MX", "NS", "SOA"])

    def test_forty_records_whole_and_a_cache_walk(self):
        self.start_dns()
        # Without EDNS a UDP reply holds 512 bytes: tc and no part of the set.
        r = ask(self.ns, "big.test.example.", "A", ["+noedns", "+ignore"])
        self.assertIn("tc", r["flags"])
        self.assertEqual(r["answer"], [])
        # dig's own retry over TCP, TCP itself, and EDNS each get it whole.
        for extra in (["+noedns"], ["+tcp"], ["+tcp", "+noedns"], []):
            r = ask(self.ns, "big.test.example.", "A", extra)
            self.assertEqual(sorted(a[4] for a in r["answer"]),
                             sorted("10.9.0.%d" % (i + 1) for i in range(40)), extra)
            self.assertNotIn("tc", r["flags"])
        # A walk past the cache's 20 records, in a random order: the MX set
        # of 3 and the A set of 40 come back whole every time.
        names = ["n%d.test.example." % i for i in range(30)] * 2 + ["mx3.test.example."] * 10 + ["big.test.example."] * 10
        random.Random(15).shuffle(names)
        exchanges = [("udp", query(i, n, 15 if n.startswith("mx3") else 1, opt=(1232, 0))) for i, n in enumerate(names)]
        replies = self.raw(exchanges)
        for i, (n, reply) in enumerate(zip(names, replies)):
            self.assertIsNotNone(reply, n)
            h = header(reply)
            self.assertEqual((h["id"], h["rcode"], h["tc"]), (i, 0, 0), n)
            self.assertEqual(h["an"], 40 if n.startswith("big") else 3 if n.startswith("mx3") else 1, (i, n))

    def test_raw_queries_refused_for_their_form_and_pipelined_over_tcp(self):
        self.start_dns()
        cases = [
            # message, rcode, question echoed, OPT (size, extended code) or None
            (query(1, "quoll.example.", opcode=1), 4, 1, None),     # IQUERY
            (query(2, "quoll.example.", opcode=2), 4, 1, None),     # STATUS
            (query(3, "quoll.example.", opcode=4), 4, 1, None),     # NOTIFY
            (query(4, "quoll.example.", questions=2), 1, 0, None),
            (query(5, "quoll.example.", questions=0), 1, 0, None),
            (query(6, "quoll.example.", qclass=3), 5, 1, None),     # CH
            (query(7, "quoll.example.", qclass=254), 5, 1, None),   # NONE
            (query(8, "quoll.example.", opt=(1232, 1)), 0, 1, (1232, 1)),  # BADVERS
            (query(9, "quoll.example.", opt=[(1232, 0), (1232, 0)]), 1, 1, None),
            (query(10, "quoll.example.", opt=(100, 0)), 0, 1, (512, 0)),  # below 512 counts as 512
            (query(11, "quoll.example.", opt=(9000, 0)), 0, 1, (1232, 0)),
        ]
        replies = self.raw([("udp", m) for m, _, _, _ in cases])
        for (m, rcode, qd, opt), reply in zip(cases, replies):
            with self.subTest(id=header(m)["id"]):
                self.assertIsNotNone(reply)
                h = header(reply)
                self.assertEqual((h["id"], h["qr"], h["rcode"], h["qd"]), (header(m)["id"], 1, rcode, qd))
                self.assertEqual(opt_of(reply), opt)
        # Three queries in one segment: three replies, in order.
        pipelined = b"".join(frame(query(100 + i, n)) for i, n in
                             enumerate(["quoll.example.", "big.test.example.", "nobody.quoll.example."]))
        got = self.raw([("tcp:3", pipelined)])[0]
        self.assertEqual([header(r)["id"] for r in got], [100, 101, 102])
        self.assertEqual([header(r)["an"] for r in got], [1, 40, 0])
        self.assertEqual([header(r)["rcode"] for r in got], [0, 0, 3])

    def test_replies_up_to_65535_bytes_over_tcp(self):
        # 16 bytes a record: 4,000 make a reply of 64,035 bytes, 4,200 one
        # past 65,535.
        sizes = {"huge": 4000, "toohuge": 4200}
        self.start_dns(zone="".join("%s IN A 10.%d.%d.%d\n" % (name, 10 + k, i >> 8, i & 255)
                                    for k, (name, n) in enumerate(sizes.items()) for i in range(n)))
        r = ask(self.ns, "huge.test.example.", "A", ["+tcp"])
        self.assertEqual((r["status"], r["flags"].count("tc")), ("NOERROR", 0))
        self.assertEqual(sorted(a[4] for a in r["answer"]), sorted("10.10.%d.%d" % (i >> 8, i & 255) for i in range(4000)))
        # Pipelined on one connection, in order: the whole set; a set past
        # the limit is left out whole, with TC; then a small answer.
        got = self.raw([("tcp:3", frame(query(1, "huge.test.example.")) + frame(query(2, "toohuge.test.example."))
                         + frame(query(3, "quoll.example.")))])[0]
        self.assertEqual([(header(r)["id"], header(r)["tc"], header(r)["an"]) for r in got],
                         [(1, 0, 4000), (2, 1, 0), (3, 0, 1)])
        self.assertEqual(len(got[0]), 64035)

    def netns_resolv_conf(self, text):
        """resolv.conf of the namespace, which `ip netns exec` mounts over
        /etc/resolv.conf; removed again at clean-up."""
        top = "/etc/netns"
        made_top = not os.path.isdir(top)
        folder = os.path.join(top, self.ns.name)
        os.makedirs(folder, exist_ok=True)

        def remove():
            shutil.rmtree(folder, ignore_errors=True)
            if made_top:
                try:
                    os.rmdir(top)
                except OSError:
                    pass
        self.addCleanup(remove)
        quollnet.register_cleanup(remove)
        with open(os.path.join(folder, "resolv.conf"), "w") as f:
            f.write(text)

    def test_dnsmasq_and_the_glibc_stub_in_front(self):
        q = self.start_dns()
        log = os.path.join(q.root, "..", "dnsmasq.log")
        proc = self.ns.popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--server=" + QUOLL_ADDR,
                              "--listen-address=127.0.0.1", "--bind-interfaces", "--port=5353",
                              "--cache-size=100", "--log-queries", "--log-facility=" + log,
                              "--pid-file=", "--user=root"])
        self.addCleanup(quollnet.stop_popen, proc)

        def front(qtype):
            res = self.ns.run(["dig", "@127.0.0.1", "-p", "5353", "quoll.example.", qtype, "+tries=1", "+time=3"],
                              timeout=15)
            m = re.search(r"status: (\w+)", res.stdout)
            answers = [l.split() for l in res.stdout.split(";; ANSWER SECTION:\n")[1].split("\n\n")[0].splitlines()] \
                if ";; ANSWER SECTION:" in res.stdout else []
            return (m.group(1) if m else None), answers

        self.assertTrue(wait_for(lambda: front("A")[0] == "NOERROR", timeout=10), "dnsmasq did not come up")
        for qtype, status, types in [("A", "NOERROR", ["A"]), ("AAAA", "NOERROR", []), ("MX", "NOERROR", ["MX"]),
                                     ("AAAA", "NOERROR", []), ("A", "NOERROR", ["A"])]:
            status_got, answers = front(qtype)
            self.assertEqual((status_got, [a[3] for a in answers]), (status, types), qtype)
        with open(log) as f:
            text = f.read()
        self.assertNotIn("NXDOMAIN", text, "nothing is cached as no such name")
        self.assertIn("quoll.example is NODATA-IPv6", text)

        self.netns_resolv_conf("nameserver %s\noptions timeout:2 attempts:2\n" % QUOLL_ADDR)
        for tool in ("ahosts", "ahostsv4", "hosts"):
            res = self.ns.run(["getent", tool, "quoll.example"], timeout=20)
            self.assertEqual(res.returncode, 0, (tool, res.stdout, res.stderr))
            self.assertIn(QUOLL_ADDR, res.stdout, tool)
        res = self.ns.run(["getent", "ahostsv6", "quoll.example"], timeout=20)
        self.assertNotEqual(res.returncode, 0, "no IPv6 address: not found, but the name is there")
        self.assertEqual(self.ns.run(["getent", "hosts", "quoll.example"], timeout=20).returncode, 0)

    def test_maxclients_bounds_the_tcp_connections_and_not_udp(self):
        q = self.start_dns(["domain maxclients 3"])
        good = query(7, "quoll.example.")
        fresh = query(8, "n1.test.example.")  # not cached yet: a UDP process of its own
        # Three connections are served and held; two more are closed at once
        # without an answer; UDP is answered all the while; a connection
        # that ends frees its place.
        script = r"""
import socket, struct, sys, time
server = sys.argv[1]
good = bytes.fromhex(sys.argv[2])
fresh = bytes.fromhex(sys.argv[3])
framed = struct.pack(">H", len(good)) + good

def answered(c):
    c.sendall(framed)
    buf = b""
    while len(buf) < 2 or len(buf) < 2 + (buf[0] << 8 | buf[1]):
        chunk = c.recv(4096)
        if not chunk:
            return False
        buf += chunk
    return buf[2:4] == good[:2]

def udp_answered():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(3)
    u.sendto(fresh, (server, 53))
    try:
        return u.recv(512)[:2] == fresh[:2]
    except socket.timeout:
        return False
    finally:
        u.close()

held = [socket.create_connection((server, 53), timeout=5) for _ in range(3)]
print("held", [answered(c) for c in held])
extra = [socket.create_connection((server, 53), timeout=5) for _ in range(2)]
def closed(c):
    try:
        c.sendall(framed)
        return c.recv(100) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
print("extra closed", [closed(c) for c in extra])
print("udp", udp_answered())
print("held still", [answered(c) for c in held])
held.pop().close()
end = time.monotonic() + 10
freed = False
while not freed and time.monotonic() < end:
    c = socket.create_connection((server, 53), timeout=5)
    try:
        freed = answered(c)
    except (ConnectionResetError, BrokenPipeError):
        pass
    if freed:
        held.append(c)
    else:
        c.close()
        time.sleep(0.1)
print("freed", freed)
"""
        res = self.ns.run([sys.executable, "-c", script, QUOLL_ADDR, good.hex(), fresh.hex()], timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr + q.describe())
        self.assertEqual(res.stdout.splitlines(), [
            "held [True, True, True]", "extra closed [True, True]", "udp True",
            "held still [True, True, True]", "freed True"], q.describe())

    def heap_blocks(self, q):
        m = re.search(r"\(diff (\d+)\)", q.command("memory"))
        self.assertIsNotNone(m)
        return int(m.group(1))

    def test_bad_input_over_tcp(self):
        q = self.start_dns(["domain maxclients 600"])
        good = query(7, "quoll.example.")
        # Warm: a TCP and a UDP query, so the ARP entry and the like exist.
        self.assertEqual(header(self.raw([("tcp:1", frame(good))])[0][0])["an"], 1)
        # The console keeps the last 20 command lines: once it holds 20, a
        # command costs no block more.
        for _ in range(21):
            start = self.heap_blocks(q)
        cases = [
            ("length 0", b"\0\0" + frame(good)),
            ("65,535 with 2 bytes", b"\xff\xff\0\0"),
            ("shorter than a header", frame(b"\0\1\2\3\4")),
        ]
        for what, data in cases:
            got = self.raw([("tcp:1", data)])[0]
            self.assertEqual(got, [None], what + ": the connection ends without a reply")
        # A stream cut mid-message, while other clients are served.
        script = r"""
import socket, struct, sys, time
server = sys.argv[1]
good = bytes.fromhex(sys.argv[2])
cut = socket.create_connection((server, 53), timeout=5)
cut.sendall(struct.pack(">H", len(good)) + good[:10])
cut.shutdown(socket.SHUT_WR)
print("cut", cut.recv(100) == b"")
# 10,000 queries pipelined on one connection, read as they come.
s = socket.create_connection((server, 53), timeout=20)
n = 10000
msgs = b"".join(struct.pack(">H", len(good)) + struct.pack(">H", i) + good[2:] for i in range(n))
s.setblocking(False)
sent = 0
buf = b""
ids = []
end = time.monotonic() + 60
while len(ids) < n and time.monotonic() < end:
    if sent < len(msgs):
        try:
            sent += s.send(msgs[sent:sent + 65536])
        except BlockingIOError:
            pass
    try:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    except BlockingIOError:
        time.sleep(0.001)
    while len(buf) >= 2 and len(buf) >= 2 + (buf[0] << 8 | buf[1]):
        length = buf[0] << 8 | buf[1]
        ids.append(struct.unpack(">H", buf[2:4])[0])
        buf = buf[2 + length:]
print("pipelined", len(ids), ids == list(range(n)))
s.close()
# 500 idle connections; another client is served over UDP and TCP meanwhile.
idle = []
for i in range(500):
    idle.append(socket.create_connection((server, 53), timeout=5))
    if i % 50 == 49:
        time.sleep(0.05)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(3)
u.sendto(good, (server, 53))
print("udp", len(u.recv(512)) > 12)
t = socket.create_connection((server, 53), timeout=5)
t.sendall(struct.pack(">H", len(good)) + good)
print("tcp", len(t.recv(512)) > 14)
t.close()
start = time.monotonic()
for c in idle:
    c.settimeout(max(0.1, 25 - (time.monotonic() - start)))
closed = sum(1 for c in idle if c.recv(10) == b"")
print("idle closed", closed, round(time.monotonic() - start))
"""
        res = self.ns.run([sys.executable, "-c", script, QUOLL_ADDR, good.hex()], timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr + q.describe())
        lines = res.stdout.splitlines()
        self.assertEqual(lines[0], "cut True")
        self.assertEqual(lines[1], "pipelined 10000 True")
        self.assertEqual(lines[2:4], ["udp True", "tcp True"])
        closed, seconds = lines[4].split()[2:]
        self.assertEqual(closed, "500", "every idle connection is closed")
        self.assertGreaterEqual(int(seconds), 8, "after the idle time-out")
        self.assertTrue(q.alive())
        # QUOLL closed the idle connections, so it holds their Time wait (30 s).
        self.assertTrue(wait_for(lambda: self.heap_blocks(q) <= start, timeout=50, step=1),
                        "the heap returns to its start: %d blocks, %d before\n%s%s%s" % (
                            self.heap_blocks(q), start, q.command("ps"), q.command("socket"), q.command("tcp status")))
        self.assertEqual(ask(self.ns, "quoll.example.", "A", ["+tcp"])["status"], "NOERROR")


if __name__ == "__main__":
    quollnet.main(network=True, needs=("dig", "dnsmasq", "getent"))
