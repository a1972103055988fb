"""QUOLL's SMTP client and queue runner with real peers in the test's
namespace: routes by MX records (dnsmasq, QUOLL's domain file, scripted
name servers that fail or keep silent), private Postfix 3.7 instances
(postscreen in front, unauthorised pipelining refused, access maps,
relaying), scripted bad peers, and the queue commands at the console."""

import json
import os
import re
import subprocess
import sys
import time

import mailutil
import postfixutil
import quollnet
from mailutil import HOST
from quollnet import KERNEL_ADDR, QUOLL_ADDR, wait_for

PF_ADDR = "192.0.2.22"      # the Postfix that takes mail
RST_ADDRS = ["192.0.2.21", "192.0.2.24", "192.0.2.25", "192.0.2.26"]  # nothing listens: RST
PEER_ADDRS = ["192.0.2.%d" % (31 + i) for i in range(6)]
FAIL_DNS = "192.0.2.53"
SILENT_DNS = "192.0.2.54"
SENDER = "alice@%s" % HOST

TARGET_CF = """\
myhostname = pf.test
inet_interfaces = %s
mynetworks = 127.0.0.0/8
""" % PF_ADDR + postfixutil.MAILDIR_CF


def target_cf(extra="", domain="dom.test"):
    return TARGET_CF.replace("{domain}", domain) + extra


def write_job(root, n, host, sender, rcpts, text):
    qdir = os.path.join(root, "spool", "mqueue")
    os.makedirs(qdir, exist_ok=True)
    with open(os.path.join(qdir, "%d.txt" % n), "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode("latin-1"))
    with open(os.path.join(qdir, "%d.wrk" % n), "w") as f:
        f.write("%s\n%s\n" % (host, sender) + "".join(r + "\n" for r in rcpts))


def controls(root):
    qdir = os.path.join(root, "spool", "mqueue")
    return sorted(n for n in os.listdir(qdir) if n.endswith(".wrk"))


def locks(root):
    qdir = os.path.join(root, "spool", "mqueue")
    return sorted(n for n in os.listdir(qdir) if n.endswith(".lck"))


def message(n, extra=b""):
    return (b"From: %s\nTo: someone@dom.test\nSubject: job %d\nDate: Sat, 02 Jan 2027 10:00:00 +0000\n"
            b"Message-Id: <%d@quoll.example>\n\nbody of job %d\n" % (SENDER.encode(), n, n, n)) + extra


# Scripted name servers: every question answered SERVFAIL, or never.
DNS_SCRIPT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(2048)
    if sys.argv[2] == "servfail" and len(data) >= 12:
        s.sendto(data[:2] + b"\x81\x82" + data[4:6] + b"\x00\x00\x00\x00\x00\x00" + data[12:], peer)
"""

# Bad peers, one per address, each ending its dialogue in its own way; once
# the file named by argv[1] exists they all behave, and record what they
# were sent into it.
PEERS_SCRIPT = r"""
import json, os, socket, sys, threading, time
flag = sys.argv[1]
addrs = json.loads(sys.argv[2])
lock = threading.Lock()

def good(c, f):
    c.sendall(b"220 peer\r\n")
    while True:
        line = f.readline()
        if not line:
            return
        verb = line[:4].upper()
        if verb == b"DATA":
            c.sendall(b"354 go\r\n")
            body = b""
            while True:
                l = f.readline()
                if not l or l == b".\r\n":
                    break
                body += l
            with lock, open(flag, "a") as out:
                out.write(json.dumps(body.decode("latin-1")) + "\n")
            c.sendall(b"250 taken\r\n")
        elif verb == b"QUIT":
            c.sendall(b"221 bye\r\n")
            return
        else:
            c.sendall(b"250 ok\r\n")

def bad(kind, c, f):
    if kind == "nocode":
        while True:
            c.sendall(b"hello there\r\n")
            time.sleep(0.5)
    if kind == "slow":
        for b in b"220 slowly\r\n":
            c.sendall(bytes([b]))
            time.sleep(10)
    c.sendall(b"220 peer\r\n")
    while True:
        line = f.readline()
        if not line:
            return
        verb = line[:4].upper()
        if kind == "endless" and verb in (b"HELO", b"EHLO"):
            while True:
                c.sendall(b"250-more\r\n")
                time.sleep(0.01)
        if kind == "longline" and verb == b"MAIL":
            c.sendall(b"550 " + b"x" * 296 + b"\r\n")
        elif verb == b"DATA":
            c.sendall(b"354 go\r\n")
            if kind == "middata":
                f.read(100)
                c.close()
                return
            if kind == "noread":
                time.sleep(3600)
        elif verb == b"QUIT":
            c.sendall(b"221 bye\r\n")
            return
        else:
            c.sendall(b"250 ok\r\n")

def serve(kind, c):
    f = c.makefile("rb")
    try:
        if os.path.exists(flag):
            good(c, f)
        else:
            bad(kind, c, f)
    except OSError:
        pass
    finally:
        c.close()

def listen(addr, kind):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A small window: a reader that stops shows at once.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((addr, 25))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(kind, c), daemon=True).start()

for addr, kind in addrs:
    threading.Thread(target=listen, args=(addr, kind), daemon=True).start()
print("ready", flush=True)
time.sleep(3600)
"""


class SmtpClientCase(quollnet.QuollNetTestCase):

    def setUp(self):
        super().setUp()
        for a in [PF_ADDR] + RST_ADDRS + PEER_ADDRS + [FAIL_DNS, SILENT_DNS]:
            self.ns.ip("addr", "add", a + "/32", "dev", self.tap)

    def start_mail(self, files=None, extra=(), jobs=()):
        root = quollnet.make_root(files=files or {})
        for j in jobs:
            write_job(root, *j)
        return mailutil.start_mail_quoll(self, extra=extra, root=root)

    def postfix(self, extra="", files=None, postscreen=False, domain="dom.test"):
        pf = postfixutil.Postfix(self.ns, target_cf(extra, domain), files=files, postscreen=postscreen, listen=PF_ADDR)
        self.addCleanup(pf.stop)
        return pf

    def dnsmasq(self, records):
        proc = self.ns.popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                              "--listen-address=" + KERNEL_ADDR, "--bind-interfaces", "--port=53",
                              "--auth-server=ns.test," + KERNEL_ADDR, "--auth-zone=test",
                              "--auth-soa=1,admin.test,1200,120,604800,120", "--auth-ttl=60",
                              "--pid-file=", "--user=root"] + records)
        self.addCleanup(quollnet.stop_popen, proc)
        ok = wait_for(lambda: "status: NOERROR" in self.ns.run(
            ["dig", "@" + KERNEL_ADDR, "test", "SOA", "+tries=1", "+time=1"]).stdout, 10)
        self.assertTrue(ok, "dnsmasq did not come up")

    def scripted_dns(self, address, mode):
        proc = self.ns.popen([sys.executable, "-c", DNS_SCRIPT, address, mode], stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, proc)
        self.assertEqual(proc.stdout.readline().strip(), "ready")

    def kick_until(self, q, root, pred, timeout=30, what="the queue run"):
        q.command("smtp kick")
        self.assertTrue(wait_for(pred, timeout, 0.1), "%s did not end%s" % (what, q.describe()))


class TestRoutes(SmtpClientCase):

    def test_exchangers_gateway_and_failures(self):
        self.dnsmasq([
            "--host-record=pf.test,%s" % PF_ADDR, "--host-record=rst.test,%s" % RST_ADDRS[0],
            "--host-record=rst2.test,%s" % RST_ADDRS[1], "--host-record=quoll.test,%s" % QUOLL_ADDR,
            "--mx-host=mx.test,rst.test,10", "--mx-host=mx.test,pf.test,20",
            "--mx-host=self.test,rst2.test,10", "--mx-host=self.test,quoll.test,20", "--mx-host=self.test,pf.test,30",
            "--host-record=amail.test,%s" % PF_ADDR, "--host-record=one.test,%s" % PF_ADDR,
            "--host-record=two.test,%s" % PF_ADDR,
            "--mx-host=mxa.test,rst.test,10", "--host-record=mxa.test,%s" % PF_ADDR,
            "--host-record=gw.test,%s" % RST_ADDRS[3],
        ])
        pf = self.postfix(domain="mx.test, self.test, amail.test, one.test, two.test, mxa.test, gw.test, sf.test")
        jobs = [
            (1, "mx.test", SENDER, ["a@mx.test"], message(1)),
            (2, "self.test", SENDER, ["b@self.test"], message(2)),
            (3, "one.test", SENDER, ["c@one.test"], message(3)),
            (4, "amail.test", SENDER, ["d@amail.test"], message(4)),
            (5, "two.test", SENDER, ["e@two.test"], message(5)),
            (6, "nullmx.test", SENDER, ["f@nullmx.test"], message(6)),
        ]
        q, root = self.start_mail(
            files={"domain.txt": "nullmx.test. IN MX 0 .\nsf.test. IN A %s\n" % PF_ADDR},
            extra=["domain addserver %s 2" % KERNEL_ADDR, "smtp usemx on", "smtp trace 2"], jobs=jobs)
        self.kick_until(q, root, lambda: controls(root) == ["2.wrk"] and not locks(root))
        self.assertTrue(wait_for(lambda: all(pf.maildir(b) for b in "acde"), 20), pf.log()[-2000:])
        log = pf.log()
        # The first exchanger refused: the second took the mail; no MX: the
        # A record; three hosts with one address: one connection, in order.
        for box, n in (("a", 1), ("c", 3), ("d", 4), ("e", 5)):
            got = pf.maildir(box)
            self.assertEqual(len(got), 1, box)
            self.assertIn(b"Subject: job %d\n" % n, got[0])
        self.assertEqual(postfixutil.connections(log), 2, log)
        order = re.findall(r"to=<(\w)@", log)
        self.assertEqual([o for o in order if o in "cde"], ["c", "d", "e"])
        # An exchanger that is QUOLL ends the walk: job 2 stays.
        self.assertEqual(pf.maildir("b"), [])
        # A null MX: returned at once.
        notice = mailutil.mailbox(root, "alice")
        self.assertIn("nullmx.test accepts no mail (null MX)", notice)
        self.assertIn("Subject: job 6", notice)

        # usemx off: the A record, even where an MX points elsewhere.
        write_job(root, 7, "mxa.test", SENDER, ["g@mxa.test"], message(7))
        q.command("smtp usemx off")
        self.kick_until(q, root, lambda: "7.wrk" not in controls(root) and not locks(root))
        self.assertTrue(wait_for(lambda: len(pf.maildir("g")) == 1, 20))

        # The gateway after a failed connection, only once t4 is set.
        write_job(root, 8, "gw.test", SENDER, ["h@gw.test"], message(8))
        q.command("smtp usemx on")
        self.assertEqual(q.command("smtp gateway pf.test"), "")
        mark = q.mark()
        self.kick_until(q, root, lambda: "Trying Connection to %s" % RST_ADDRS[3] in q.output[mark:] and
                        not locks(root) and "smtp_send" not in q.command("ps"))
        self.assertIn("8.wrk", controls(root))
        self.assertNotIn("Trying gateway", q.output)
        q.command("smtp t4 5")
        self.kick_until(q, root, lambda: "8.wrk" not in controls(root) and not locks(root))
        self.assertIn("SMTP client Trying gateway...", q.output)
        self.assertTrue(wait_for(lambda: len(pf.maildir("h")) == 1, 20))
        q.command("smtp gateway none")
        q.command("smtp t4 0")

        # A name server that fails, or keeps silent: the job waits, and the
        # A record (in the domain file) is not used instead.
        for address, mode in ((FAIL_DNS, "servfail"), (SILENT_DNS, "silent")):
            self.scripted_dns(address, mode)
            q.command("domain dropserver %s" % KERNEL_ADDR if mode == "servfail" else "domain dropserver %s" % FAIL_DNS)
            q.command("domain addserver %s 1" % address)
            q.command("domain retries 1")
            q.command("domain cache dump")
            write_job(root, 9, "sf.test", SENDER, ["i@sf.test"], message(9))
            mark = q.mark()
            q.command("smtp kick")
            q.expect_text("** smtp: Unknown address sf.test", timeout=20)
            self.assertTrue(wait_for(lambda: not locks(root), 20))
            if mode == "silent":
                # The scan waits on the name server: a kick meanwhile starts no second run.
                write_job(root, 10, "sf.test", SENDER, ["j@sf.test"], message(10))
                q.send("smtp kick")
                time.sleep(0.3)
                ps = q.command("ps")
                q.command("smtp kick")
                self.assertLessEqual(ps.count("smtp_fwd"), 1, ps)
                q.expect_text("** smtp: Unknown address sf.test", timeout=20)
            self.assertIn("9.wrk", controls(root))
            self.assertNotIn("Connected", q.output[mark:])
            if mode == "servfail":
                # Offered now, the same address is deferred, not refused:
                # the sender's host keeps the mail and tries again.
                replies = mailutil.smtp_raw(self.ns, [("HELO peer\r\n", 1), ("MAIL FROM:<a@peer.test>\r\n", 1),
                                                      ("RCPT TO:<i@sf.test>\r\n", 1), ("QUIT\r\n", 1)])
                self.assertEqual(replies[3], "451 <i@sf.test> address lookup failed for now", replies)
        self.assertEqual(pf.maildir("i"), [])


class TestPostfixMaildir(SmtpClientCase):

    def test_thousand_jobs_through_postscreen(self):
        pf = self.postfix(extra="postscreen_greet_action = enforce\npostscreen_greet_wait = 2s\n"
                                "smtpd_forbid_unauth_pipelining = yes\n", postscreen=True)
        per_run = 1000
        texts = {}
        jobs = []

        def text(n):
            body = (b"Subject: job %d\nMessage-Id: <%d@quoll.example>\nDate: Sat, 02 Jan 2027 10:00:00 +0000\n"
                    b"From: %s\nTo: box@dom.test\n\n" % (n, n, SENDER.encode()))
            body += b".\n..two dots\n.\nend of dots\n"
            body += b"8-bit \xe4\xf6\xfc\xff bytes\n"
            body += b"a bare CR\rinside a line\n"
            body += b"x" * 1000 + b"\n"
            body += b"CR LF\r\nline\n"
            if n % 2:
                body += b"no final newline"
            return body

        for n in range(1, 2 * per_run + 1):
            texts[n] = text(n)
        for n in range(1, per_run + 1):
            jobs.append((n, "pf.test", SENDER, ["box@dom.test"], texts[n]))
        q, root = self.start_mail(files={"domain.txt": "pf.test. IN A %s\n" % PF_ADDR}, jobs=jobs)
        start = time.monotonic()
        for batch, first in (("off", 1), ("on", per_run + 1)):
            if batch == "on":
                for n in range(first, first + per_run):
                    write_job(root, n, "pf.test", SENDER, ["box@dom.test"], texts[n])
            q.command("smtp batch %s" % batch)
            self.kick_until(q, root, lambda: not controls(root) and not locks(root), timeout=60,
                            what="the run with batch %s" % batch)
        self.assertTrue(wait_for(lambda: len(pf.maildir("box")) >= 2 * per_run, 60, 0.2),
                        "%d in the Maildir\n%s" % (len(pf.maildir("box")), pf.log()[-3000:]))
        took = time.monotonic() - start
        stored = {}
        for m in pf.maildir("box"):
            n = int(re.search(rb"\nSubject: job (\d+)\n", m).group(1))
            self.assertNotIn(n, stored)
            stored[n] = m
        self.assertEqual(sorted(stored), list(range(1, 2 * per_run + 1)))
        for n, m in stored.items():
            self.assertEqual(postfixutil.without_delivery_headers(m), postfixutil.as_stored(texts[n]), n)
        self.assertEqual(mailutil.queue_names(root), [])
        sent = re.findall(r"SMTP sent job (\d+) To: box@dom.test From: %s" % re.escape(SENDER),
                          mailutil.event_log(root))
        self.assertEqual(sorted(int(s) for s in sent), list(range(1, 2 * per_run + 1)))
        log = pf.log()
        self.assertNotIn("PREGREET", log)
        self.assertNotIn("improper command pipelining", log)
        self.assertIn("PASS NEW [%s]" % QUOLL_ADDR, log)
        print("%d jobs into Postfix's Maildir in %.1f s" % (2 * per_run, took))


class TestRelay(SmtpClientCase):

    def test_swaks_and_postfix_relay_through_quoll(self):
        pf = self.postfix()
        q, root = self.start_mail(files={"domain.txt": "dom.test. IN A %s\n" % PF_ADDR},
                                   extra=["smtp networks host %s/32 127.0.0.1/32" % KERNEL_ADDR])
        res = self.ns.run(["swaks", "--server", QUOLL_ADDR, "--to", "swaks@dom.test", "--from", "sender@client.test",
                           "--header", "Subject: via swaks"], timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertTrue(wait_for(lambda: len(pf.maildir("swaks")) == 1, 30), pf.log()[-2000:])
        self.assertIn(b"Subject: via swaks", pf.maildir("swaks")[0])
        # A second Postfix hands its mail to QUOLL (relayhost), which passes it on.
        front = postfixutil.Postfix(self.ns, "myhostname = front.test\ninet_interfaces = 127.0.0.1\n"
                                             "mynetworks = 127.0.0.0/8\nrelayhost = [%s]\n" % QUOLL_ADDR)
        self.addCleanup(front.stop)
        res = self.ns.run(["swaks", "--server", "127.0.0.1", "--to", "relayed@dom.test", "--from", "sender@front.test",
                           "--header", "Subject: via two hops"], timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertTrue(wait_for(lambda: len(pf.maildir("relayed")) == 1, 30), front.log()[-2000:] + pf.log()[-2000:])
        got = pf.maildir("relayed")[0]
        self.assertIn(b"Subject: via two hops", got)
        self.assertIn(b"by %s (VEX QUOLL) with SMTP" % HOST.encode(), got)
        self.assertTrue(wait_for(front.queue_empty, 30))
        self.assertTrue(wait_for(lambda: not controls(root), 30))


class TestAccessMaps(SmtpClientCase):

    ACCESS = ("no1@dom.test 550 5.1.1 no such user one\nno2@dom.test 550 5.1.1 no such user two\n"
              "later@dom.test 450 4.2.0 try later\n")

    def test_refusals_returned_deferrals_kept(self):
        pf = self.postfix(extra="smtpd_recipient_restrictions = check_recipient_access texthash:{dir}/conf/access, "
                                "permit_mynetworks, reject_unauth_destination\n"
                                "smtpd_end_of_data_restrictions = check_sender_access texthash:{dir}/conf/eod\n",
                          files={"access": self.ACCESS, "eod": "eod@%s 451 4.3.0 not now\n" % HOST})
        jobs = [
            (1, "dom.test", SENDER, ["no1@dom.test", "no2@dom.test"], message(1)),
            (2, "dom.test", SENDER, ["no1@dom.test", "ok2@dom.test"], message(2)),
            (3, "dom.test", SENDER, ["later@dom.test", "ok3@dom.test"], message(3)),
            (4, "dom.test", SENDER, ["later@dom.test", "no2@dom.test"], message(4)),
            (5, "dom.test", "", ["no1@dom.test"], message(5)),
            (6, "dom.test", "eod@%s" % HOST, ["ok6@dom.test"], message(6)),
            (7, "dom.test", "eod@%s" % HOST, ["ok7@dom.test"], message(7)),
        ]
        q, root = self.start_mail(files={"domain.txt": "dom.test. IN A %s\n" % PF_ADDR},
                                   extra=["smtp dtimeout 2", "smtp trace 2"], jobs=jobs)
        old = time.time() - 7300
        os.utime(os.path.join(root, "spool", "mqueue", "6.txt"), (old, old))
        self.kick_until(q, root, lambda: controls(root) == ["3.wrk", "4.wrk", "7.wrk"] and not locks(root))
        qdir = os.path.join(root, "spool", "mqueue")
        notices = mailutil.messages(root, "alice") + mailutil.messages(root, "eod")
        by_job = {}
        for _, text in notices:
            m = re.search(r"Subject: job (\d+)", text)
            by_job.setdefault(int(m.group(1)), []).append(text)
        # All refused: returned with the dialogue, deleted, not logged as sent.
        self.assertEqual(len(by_job[1]), 1)
        self.assertRegex(by_job[1][0], r"While talking to dom\.test:\n>>> RCPT TO:<no2@dom\.test>\n"
                                       r"<<< 550 5\.1\.1 <no2@dom\.test>: Recipient address rejected: no such user two\n"
                                       r">>> RCPT TO:<no1@dom\.test>\n<<< 550 5\.1\.1 .*no such user one\n")
        events = mailutil.event_log(root)
        self.assertNotIn("SMTP sent job 1 ", events)
        # One refused, one taken: delivered, returned, logged.
        self.assertEqual(len(pf.maildir("ok2")), 1)
        self.assertEqual(len(by_job[2]), 1)
        self.assertIn("SMTP sent job 2 To: ok2@dom.test", events)
        # Deferred beside taken: delivered, the deferred one kept alone.
        self.assertEqual(len(pf.maildir("ok3")), 1)
        self.assertNotIn(3, by_job)
        self.assertEqual(mailutil.read_bytes(os.path.join(qdir, "3.wrk")).decode(), "dom.test\n%s\nlater@dom.test\n" % SENDER)
        # Deferred beside refused: the refusal returned, the deferred one kept.
        self.assertEqual(len(by_job[4]), 1)
        self.assertEqual(mailutil.read_bytes(os.path.join(qdir, "4.wrk")).decode(), "dom.test\n%s\nlater@dom.test\n" % SENDER)
        # A notice itself refused: no notice of it.
        self.assertNotIn(5, by_job)
        self.assertNotIn("5.wrk", controls(root))
        # 451 after the text: the old one given up, the young one kept.
        self.assertEqual(len(by_job[6]), 1)
        self.assertIn(" >>> Your message could not be delivered for 2 hour(s); giving up!", by_job[6][0])
        self.assertNotIn(7, by_job)
        # Once allowed, the deferred recipient gets the mail, once only.
        pf.write("access", self.ACCESS.replace("later@dom.test 450 4.2.0 try later\n", ""))
        pf.reload()
        time.sleep(1)
        self.kick_until(q, root, lambda: controls(root) == ["7.wrk"] and not locks(root))
        self.assertEqual(len(pf.maildir("later")), 2)
        self.assertEqual(len(pf.maildir("ok3")), 1)
        self.assertEqual([b"Subject: job 3\n" in m for m in pf.maildir("later")].count(True), 1)


class TestBadPeers(SmtpClientCase):

    KINDS = ["nocode", "endless", "slow", "longline", "middata", "noread"]

    def test_each_ends_in_bounded_time(self):
        flag = os.path.join(self.make_root(), "behave")
        peers = self.ns.popen([sys.executable, "-c", PEERS_SCRIPT, flag,
                               json.dumps(list(zip(PEER_ADDRS, self.KINDS)))], stdout=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, peers)
        self.assertEqual(peers.stdout.readline().strip(), "ready")
        domain = "".join("%s.test. IN A %s\n" % (k, a) for k, a in zip(self.KINDS, PEER_ADDRS))
        big = message(6) + b"y" * 76 + b"\n"
        big = big + (b"z" * 999 + b"\n") * 1000
        jobs = [(i + 1, k + ".test", SENDER, ["r@%s.test" % k], big if k == "noread" else message(i + 1))
                for i, k in enumerate(self.KINDS)]
        q, root = self.start_mail(files={"domain.txt": domain}, extra=["smtp t4 5"], jobs=jobs)
        start = time.monotonic()
        # The longline peer's 5xx returns its job; the others stay.
        self.kick_until(q, root, lambda: len(controls(root)) == 5 and not locks(root) and
                        "smtp_send" not in q.command("ps"), timeout=40)
        took = time.monotonic() - start
        self.assertLess(took, 30)
        self.assertEqual(controls(root), ["1.wrk", "2.wrk", "3.wrk", "5.wrk", "6.wrk"])
        notice = mailutil.mailbox(root, "alice")
        self.assertIn("While talking to longline.test:\n>>> MAIL FROM:<%s>\n<<< 550 %s\n" % (SENDER, "x" * 251), notice)
        # Then they behave: the next run delivers every job.
        open(flag, "w").close()
        self.kick_until(q, root, lambda: not controls(root) and not locks(root), timeout=30)
        with open(flag) as f:
            bodies = [json.loads(line) for line in f if line.strip()]
        self.assertEqual(len(bodies), 5)
        print("bad peers ended within %.1f s" % took)


class TestQueueCommands(SmtpClientCase):

    def test_list_kill_timer_and_settings(self):
        jobs = [
            (11, "nowhere.test", SENDER, ["a@nowhere.test"], message(11)),
            (12, "pf.test", SENDER, ["b@dom.test", "c@dom.test"], message(12)),
            (13, "pf.test", "", ["d@dom.test"], message(13)),
        ]
        q, root = self.start_mail(files={"domain.txt": "pf.test. IN A %s\n" % RST_ADDRS[0]}, jobs=jobs)
        qdir = os.path.join(root, "spool", "mqueue")
        open(os.path.join(qdir, "12.lck"), "w").close()
        os.unlink(os.path.join(qdir, "13.txt"))
        with open(os.path.join(qdir, "14.wrk"), "w") as f:
            f.write("pf.test\n%s\n" % SENDER)  # no recipient: damaged
        listing = q.command("smtp list").splitlines()
        self.assertEqual(listing[0], "S   Job   Size Date  Time  Host                 From")
        self.assertRegex(listing[1], r"^   +11 +%d \d\d/\d\d \d\d:\d\d nowhere\.test {9}%s$" % (len(message(11)), SENDER))
        self.assertEqual(listing[2], "  To: a@nowhere.test")
        self.assertRegex(listing[3], r"^L +12 +%d .* pf\.test {14}%s$" % (len(message(12)), SENDER))
        self.assertEqual(listing[4], "  To: b@dom.test c@dom.test")
        self.assertRegex(listing[5], r"^  +13 +0 \d\d/\d\d \d\d:\d\d pf\.test {14}$")

        # trace 0: of a run, only the unknown address shows.
        mark = q.mark()
        q.command("smtp kick")
        self.assertTrue(wait_for(lambda: "14.bad" in os.listdir(qdir) and not [n for n in locks(root) if n != "12.lck"], 20))
        time.sleep(0.5)
        shown = q.output[mark:].replace("\r\n", "\n")
        self.assertEqual(re.sub(r"quoll> ", "", shown).strip(), "smtp kick\n** smtp: Unknown address nowhere.test")
        self.assertIn("14.bad", os.listdir(qdir))
        self.assertIn("smtp: control file", mailutil.event_log(root))

        # kill: the lock question both ways; numbers only; the text goes too.
        q.send("smtp kill 12")
        q.expect_text("Warning, job is locked by SMTP. Remove (y/n)? ")
        q.send_raw(b"n")
        q.wait_prompt()
        self.assertIn("12.wrk", os.listdir(qdir))
        q.send("smtp kill 12")
        q.expect_text("Remove (y/n)? ")
        q.send_raw(b"y")
        q.wait_prompt()
        self.assertFalse([n for n in os.listdir(qdir) if n.startswith("12.")])
        self.assertEqual(q.command("smtp kill 13"), "")
        self.assertNotIn("13.wrk", os.listdir(qdir))
        # A text without its control file: not found, and the text goes.
        open(os.path.join(qdir, "15.txt"), "w").close()
        self.assertEqual(q.command("smtp kill 15"), "Job id 15 not found\n")
        self.assertNotIn("15.txt", os.listdir(qdir))
        self.assertEqual(q.command("smtp kill 99"), "Job id 99 not found\n")
        self.assertEqual(q.command("smtp kill ../11"), "Job id ../11 not found\n")
        self.assertIn("11.wrk", os.listdir(qdir))
        self.assertEqual(q.command("smtp kill"), "Usage: kill <jobnumber>\n")

        # timer, kick, mode, gateway and the settings.
        self.assertEqual(q.command("smtp timer"), "smtp timer = 0/0\n")
        q.command("smtp timer 3600")
        self.assertRegex(q.command("smtp timer"), r"^smtp timer = (3600|35\d\d)/3600\n$")
        q.command("smtp timer 0")
        self.assertEqual(q.command("smtp timer"), "smtp timer = 0/0\n")
        self.assertEqual(q.command("smtp kick nosuch.host"), "Unknown host nosuch.host\n")
        self.assertEqual(q.command("smtp mode x"), "Usage: smtp mode [queue | route]\n")
        self.assertEqual(q.command("smtp mode"), "smtp mode: route\n")
        self.assertEqual(q.command("smtp gateway"), "none\n")
        self.assertEqual(q.command("smtp gateway nosuch.host"), "Unknown host nosuch.host\n")
        q.command("smtp gateway pf.test")
        self.assertEqual(q.command("smtp gateway"), "pf.test.\n")
        q.command("smtp gateway NONE")
        self.assertEqual(q.command("smtp gateway"), "none\n")
        for word, shown in (("batch", "SMTP batching: off"), ("dtimeout", "Delivery timeout (hours): 0"),
                            ("maxclients", "Max clients: 10"), ("t4", "SMTP T4: 0"), ("usemx", "MX records used: off"),
                            ("trace", "SMTP tracing: 0")):
            self.assertEqual(q.command("smtp " + word), shown + "\n")


if __name__ == "__main__":
    quollnet.main(network=True, needs=("postfix", "swaks", "dnsmasq", "dig"))
