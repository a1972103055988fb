"""The SMTP server with real clients in a namespace: swaks and Python's
smtplib, exact mailbox bytes and indexes, relay refusals, bad input, the
smtp commands and the start-up options of the mail store."""

import os
import re
import time

import mailutil
import quollnet
from mailutil import HOST, mailbox, index_of, jobs, smtp_raw
from quollnet import QUOLL_ADDR, wait_for

FILES = {
    # An alias is a name, then members; lines that start with white space go on.
    "alias": "staff alice, bob\n  carol\n",
    "spool/rewrite": "# moved users\n*@old.example $1@%s\n*@closed.example refuse\n" % HOST,
    "domain.txt": "far.example. IN A 198.51.100.9\n",
}

# One message through smtplib; prints the refused recipients or the error.
SMTPLIB = r"""
import smtplib, sys
s = smtplib.SMTP(sys.argv[1], 25, timeout=30)
try:
    print(s.sendmail(sys.argv[2], sys.argv[3].split(","), sys.stdin.read().encode("latin-1")))
except smtplib.SMTPException as e:
    print("ERROR", repr(e))
s.quit()
"""

# Opens n connections that say nothing; prints how many the server closed
# and after how many seconds the last closed.
IDLE_CLIENTS = r"""
import select, socket, sys, time
n = int(sys.argv[2])
socks = []
for i in range(n):
    s = socket.create_connection((sys.argv[1], 25), timeout=30)
    socks.append(s)
start = time.monotonic()
open_ = set(socks)
greeted = 0
while open_ and time.monotonic() - start < 60:
    ready, _, _ = select.select(list(open_), [], [], 1)
    for s in ready:
        data = s.recv(4096)
        if data.startswith(b"220 "):
            greeted += 1
        if not data:
            open_.discard(s)
print(greeted, n - len(open_), round(time.monotonic() - start, 1))
"""


class TestSmtp(quollnet.QuollNetTestCase):

    def start(self, extra=(), files=None, args=()):
        self.q, self.root = mailutil.start_mail_quoll(self, extra, dict(FILES, **(files or {})), args)
        return self.q

    def smtplib(self, sender, recipients, text):
        res = self.ns.run(["python3", "-c", SMTPLIB, QUOLL_ADDR, sender, ",".join(recipients)], input=text,
                          timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        return res.stdout.strip()

    def swaks(self, *args):
        res = self.ns.run(["swaks", "--server", QUOLL_ADDR, "--helo", "client.example", "--timeout", "20"] +
                          list(args), timeout=60)
        return res

    def settle(self):
        """Waits for the log lines QUOLL gathers before writing them."""
        self.q.command("remark")

    def test_clients_mailboxes_and_indexes(self):
        self.start()
        # swaks: a local user, an alias and a rewritten address.
        for to in ("alice@%s" % HOST, "staff", "dave@old.example"):
            res = self.swaks("--to", to, "--from", "Sender@Client.Example", "--header", "Subject: to %s" % to,
                             "--body", "one\n.two\nFrom three\n")
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            self.assertIn("<~  250 Sent", res.stdout.replace("<-  250 Sent", "<~  250 Sent"))
        for name in ("alice", "bob", "carol", "dave"):
            got = mailutil.messages(self.root, name)
            self.assertTrue(got, name)
            sender, text = got[-1]
            self.assertEqual(sender, "sender@client.example")
            self.assertTrue(text.startswith("Received: from client.example by %s (VEX QUOLL) with SMTP\n\tid AA"
                                            % HOST), text)
            self.assertIn("\n\none\n.two\n>From three\n", text)
            self.assertTrue(text.endswith("\n\n"), text)
        self.assertEqual(len(mailutil.messages(self.root, "alice")), 2)  # direct and through the alias
        _, count, new, records = index_of(self.root, "dave")
        self.assertEqual((count, new), (1, 1))
        self.assertEqual(records[0]["recipient"], "dave@old.example")
        self.assertEqual(records[0]["subject"], "to dave@old.example")
        self.assertEqual(records[0]["sender"], "Sender@Client.Example")

        # smtplib: several messages on one connection, with exact bytes.
        raw = smtp_raw(self.ns, [
            ("HELP\r\n", 1), ("DATA\r\n", 1), ("MAIL FROM:<Mixed@Case.Example>\r\n", 1),
            ("RCPT TO:erin\r\n", 1), ("RCPT TO:<erin>\r\n", 1), ("DATA\r\n", 1),
            ("Subject: first\r\n\r\n..dot\r\nbody\r\n.\r\n", 1),
            ("RCPT TO:<erin@%s>\r\n" % HOST, 1), ("DATA\r\n", 1),
            ("To: erin\r\nDate: Tue, 05 Jan 2027 14:03:07 UTC\r\nMessage-Id: <given@x>\r\n\r\nsecond\r\n.\r\n", 1),
            ("EXPN staff\r\n", 1), ("VRFY nobody\r\n", 1), ("VRFY\r\n", 1), ("QUIT\r\n", 1)])
        self.assertEqual(raw, [
            "220 %s SMTP ready" % HOST,
            "214-Commands:\n214-HELO NOOP MAIL QUIT RCPT HELP DATA RSET EXPN VRFY\n214 End",
            "503 Need RCPT (recipient)", "250 Ok", "501 Syntax error", "250 Ok",
            "354 Enter mail, end with .", "250 Sent", "250 Ok", "354 Enter mail, end with .", "250 Sent",
            "250-carol\n250-bob\n250 alice", "250 nobody", "501 Syntax error", "221 Closing"])
        text = mailbox(self.root, "erin")
        first = re.match(r"From mixed@case\.example DATE\nReceived: by quoll\.example \(VEX QUOLL\) with SMTP\n"
                         r"\tid AA(\d+) ; \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \w+\n"
                         r"Subject: first\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \w+\n"
                         r"Message-Id: <(\d+)@quoll\.example>\nApparently-To: erin\n\n\.dot\nbody\n\n", text)
        self.assertTrue(first, text)
        second = text[first.end():]
        self.assertTrue(re.fullmatch(r"From mixed@case\.example DATE\nReceived: by quoll\.example \(VEX QUOLL\) "
                                     r"with SMTP\n\tid AA\d+ ; [^\n]+\nTo: erin\nDate: Tue, 05 Jan 2027 14:03:07 UTC\n"
                                     r"Message-Id: <given@x>\n\nsecond\n\n", second), second)
        _, count, _, records = index_of(self.root, "erin")
        self.assertEqual(count, 2)
        self.assertEqual(records[0]["number"], int(first.group(1)))
        self.assertEqual(records[0]["id"], "%s@quoll.example" % first.group(2))
        self.assertEqual(records[0]["recipient"], "erin")
        self.assertEqual(records[1]["id"], "given@x")
        self.assertEqual(records[1]["date"], 1799157787 + self.utc_offset())
        self.assertEqual(records[0]["size"] + records[1]["size"],
                         len(mailutil.read_bytes(os.path.join(self.root, "spool", "mail", "erin.txt"))))
        out = self.smtplib("Py@Lib.Example", ["erin", "staff"], "Subject: lib\n\nfrom smtplib\n")
        self.assertEqual(out, "{}")
        self.assertEqual(len(mailutil.messages(self.root, "erin")), 3)
        self.assertTrue(mailutil.index_agrees(self.root, "erin"))

        self.settle()
        log = mailutil.mail_log(self.root)
        self.assertIn(" deliver: To: erin From: mixed@case.example\n", log)
        self.assertIn(" deliver: To: carol From: py@lib.example\n", log)
        events = mailutil.event_log(self.root)
        self.assertRegex(events, r"\d\d:\d\d:\d\d 192\.0\.2\.1:\d+ - open SMTP\n")
        self.assertRegex(events, r"\d\d:\d\d:\d\d 192\.0\.2\.1:\d+ - close SMTP\n")

    def utc_offset(self):
        # The index holds local times; the test host's zone is QUOLL's.
        return -time.localtime(1799157787).tm_gmtoff

    def test_relaying_is_refused_to_strangers(self):
        self.start()
        steps = [("HELO %s\r\n" % HOST, 1)]  # naming this host grants nothing
        addresses = ["u@far.example", "u%%far.example@%s" % HOST, "@%s:u@far.example" % HOST,
                     "u@198.51.100.9", "far.example!u", "u@f@%s" % HOST, "u@closed.example", "u@nowhere.invalid"]
        steps += [("RCPT TO:<%s>\r\n" % a, 1) for a in addresses]
        steps += [("DATA\r\n", 1), ("Subject: s\r\n\r\nx\r\n.\r\n", 1), ("QUIT\r\n", 1)]
        raw = smtp_raw(self.ns, steps)
        self.assertEqual(raw[2:10], [
            "550 <u@far.example> relaying denied", "550 <u%%far.example@%s> relaying denied" % HOST,
            "550 <@%s:u@far.example> relaying denied" % HOST, "550 <u@198.51.100.9> relaying denied",
            "250 Ok", "250 Ok", "550 <u@closed.example> address unknown",
            "550 <u@nowhere.invalid> address unknown"])
        self.assertEqual(raw[10:], ["354 Enter mail, end with .", "250 Sent", "221 Closing"])
        self.assertEqual(jobs(self.root), {})
        self.assertTrue(os.path.exists(os.path.join(self.root, "spool", "mail", "far", "example!u.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.root, "spool", "mail", "u.txt")))
        # Once its network is trusted the client may relay: a queue job.
        self.assertEqual(self.q.command("smtp networks host 192.0.2.0/24"), "")
        self.assertEqual(self.q.command("smtp networks"), "Trusted networks: host 192.0.2.0/24\n")
        raw = smtp_raw(self.ns, [("MAIL FROM:<a@b>\r\n", 1), ("RCPT TO:<U@Far.Example>\r\n", 1), ("DATA\r\n", 1),
                                 ("Subject: relay\r\n\r\nx\r\n.\r\n", 1), ("QUIT\r\n", 1)])
        self.assertEqual(raw[1:], ["250 Ok", "250 Ok", "354 Enter mail, end with .", "250 Sent", "221 Closing"])
        queued = list(jobs(self.root).values())
        self.assertEqual(len(queued), 1)
        self.assertEqual(queued[0][1], ["far.example", "a@b", "u@far.example"])
        self.assertIn("\nSubject: relay\n", queued[0][0])

    def test_bad_input(self):
        self.start(["smtp maxsize 20000"])
        received = "".join("Received: from hop%d\r\n" % i for i in range(101))
        raw = smtp_raw(self.ns, [
            ("N" * 100000 + "\r\n", 1), ("NOOP\r\n", 1),
            ("MAIL FROM:<a\x01b>\r\n", 1), ("RCPT TO:<smug>\r\n", 1), ("DATA\r\n", 1),
            ("Subject: s\r\n\r\none\n.\nMAIL FROM:<evil>\r\n\r\n.\nRCPT TO:<x>\r\ntwo\n.\r\n"
             "three\r\n.\r\n", 1),
            ("RCPT TO:<zed>\r\n", 1), ("DATA\r\n", 1), ("Subject: z\r\n\r\nbefore\x1aFrom after\r\n.\r\n", 1),
            ("RCPT TO:<big>\r\n", 1), ("DATA\r\n", 1), ("Subject: big\r\n\r\n" + "b" * 30000 + "\r\n.\r\n", 1),
            ("RCPT TO:<hops>\r\n", 1), ("DATA\r\n", 1), (received + "\r\nx\r\n.\r\n", 1),
            ("".join("RCPT TO:<r%d>\r\n" % (i % 5) for i in range(1001)), 1001),
            ("QUIT\r\n", 1)])
        self.assertEqual(raw[1:13], [
            "500 Line too long", "250 Ok", "501 Syntax error", "250 Ok", "354 Enter mail, end with .", "250 Sent",
            "250 Ok", "354 Enter mail, end with .", "250 Sent",
            "250 Ok", "354 Enter mail, end with .", "552 Message too big"])
        self.assertEqual(raw[13:16], ["250 Ok", "354 Enter mail, end with .", "554 Too many hops"])
        self.assertEqual(raw[16:1016], ["250 Ok"] * 1000)
        self.assertEqual(raw[1016:], ["452 Too many recipients", "221 Closing"])
        smug = mailutil.messages(self.root, "smug")
        self.assertEqual(len(smug), 1)
        self.assertTrue(smug[0][1].endswith("\n\none\n.\nMAIL FROM:<evil>\n\n.\nRCPT TO:<x>\ntwo\n.\nthree\n\n"),
                        smug[0][1])
        zed = mailutil.messages(self.root, "zed")
        self.assertEqual(len(zed), 1)
        self.assertTrue(zed[0][1].endswith("\n\nbefore\n>From after\n\n"), zed[0][1])
        self.assertEqual(index_of(self.root, "zed")[1], 1)
        for name in ("big", "hops"):
            self.assertFalse(os.path.exists(os.path.join(self.root, "spool", "mail", name + ".txt")), name)
        # Still serving.
        self.assertEqual(smtp_raw(self.ns, [("NOOP\r\n", 1), ("QUIT\r\n", 1)])[1:], ["250 Ok", "221 Closing"])

    def test_commands(self):
        q = self.start(files={"note.txt": "a note from a file\n"})
        self.assertEqual(q.command("smtp maxservers"), "Max servers: 0\n")
        self.assertEqual(q.command("smtp tdisc"), "Server tdisc (sec): 0\n")
        self.assertEqual(q.command("smtp mode"), "smtp mode: route\n")
        self.assertEqual(q.command("smtp mode x"), "Usage: smtp mode [queue | route]\n")
        self.assertEqual(q.command("smtp mode"), "smtp mode: route\n")
        self.assertEqual(q.command("rewrite Joe@Old.Example"), "to: Joe@%s\n" % HOST)
        self.assertEqual(q.command("rewrite joe@else.example"), "to: joe@else.example\n")
        # One server at a time: a second client is closed without a greeting.
        q.command("smtp maxservers 1")
        held = self.ns.popen(["python3", "-c", "import socket,sys,time; s=socket.create_connection(('%s',25));"
                              "print(s.recv(100)); sys.stdout.flush(); time.sleep(30)" % QUOLL_ADDR])
        self.assertIn(b"220 ", held.stdout.readline())
        second = smtp_raw(self.ns, [])
        self.assertEqual(second, ["<closed>"])
        q.expect_text("No space!!")
        held.kill()
        held.wait()
        q.command("smtp maxservers 0")
        # mailmsg: a job for this host, laid out as a local user's message.
        self.assertEqual(q.command("mailmsg alice Hello \"a few words\""), "")
        self.assertEqual(q.command("mailmsg bob %s" % os.path.join(self.root, "note.txt")), "")
        queued = sorted(jobs(self.root).values(), key=lambda j: j[1])
        self.assertEqual([j[1] for j in queued], [[HOST, "sysop@%s" % HOST, "alice"],
                                                   [HOST, "sysop@%s" % HOST, "bob"]])
        self.assertRegex(queued[0][0], r"^Received: by quoll\.example with SMTP\n\tid AA\d+ ; [^\n]+\n"
                                       r"Date: [^\n]+\nMessage-Id: <\d+@quoll\.example>\nFrom: sysop@quoll\.example\n"
                                       r"To: alice\nSubject: Hello\n\na few words\n$")
        self.assertTrue(queued[1][0].endswith("To: bob\n\na note from a file\n"), queued[1][0])
        # index: a damaged index is rebuilt; '*' rebuilds them all.
        smtp_raw(self.ns, [("RCPT TO:<alice>\r\n", 1), ("DATA\r\n", 1), ("Subject: i\r\n\r\nx\r\n.\r\n", 1),
                           ("QUIT\r\n", 1)])
        # The connection's end runs the queue: the two jobs for this host
        # come back through its own server.
        self.assertTrue(wait_for(lambda: not jobs(self.root) and not any(
            n.endswith(".lck") for n in mailutil.queue_names(self.root)), 20))
        self.assertTrue(wait_for(lambda: len(mailutil.messages(self.root, "alice")) == 2, 20))
        good = mailutil.read_bytes(os.path.join(self.root, "spool", "mail", "alice.ind"))
        with open(os.path.join(self.root, "spool", "mail", "alice.ind"), "wb") as f:
            f.write(b"damaged")
        index = os.path.join(self.root, "spool", "mail", "alice.ind")
        # The command runs as a process of its own.
        self.assertEqual(q.command("index alice"), "")
        self.assertTrue(wait_for(lambda: mailutil.read_bytes(index) == good), mailutil.read_bytes(index))
        with open(index, "wb") as f:
            f.write(b"damaged")
        q.command("index *")
        self.assertTrue(wait_for(lambda: all(r["name"] != "index" for r in q.ps()["rows"])))
        self.assertEqual(mailutil.read_bytes(index), good)
        with open(os.path.join(self.root, "spool", "mail", "alice.lck"), "w"):
            pass
        q.command("index alice")
        q.expect_text("Can not lock '%s/alice.txt'!" % os.path.join(self.root, "spool", "mail"))
        os.unlink(os.path.join(self.root, "spool", "mail", "alice.lck"))
        q.command("remark")  # past the rest of the process's line
        # Another port, and stopping.
        self.assertEqual(q.command("start smtp 2525"), "")
        self.assertEqual(smtp_raw(self.ns, [("QUIT\r\n", 1)], port=2525), ["220 %s SMTP ready" % HOST, "221 Closing"])
        self.assertEqual(q.command("stop smtp 2525"), "")
        self.assertEqual(q.command("stop smtp 2525"), "No SMTP server was found on port #2525!\n")
        self.assertEqual(q.command("stop smtp"), "")
        res = self.ns.run(["python3", "-c", "import socket; socket.create_connection(('%s',25), timeout=5)"
                           % QUOLL_ADDR], timeout=30)
        self.assertNotEqual(res.returncode, 0)

    def test_startup_options(self):
        spool = "spool/mail/"
        old = "From a DATE\nReceived: x\n\tid AA5 ; Tue, 05 Jan 2027 14:03:07 UTC\nSubject: old\n\nold\n\n"
        files = {spool + "old.txt": old, spool + "kept.txt": old, spool + "kept.ind": "looks current",
                 spool + "stale.lck": "", spool + "sub/deep.txt": old}
        root = quollnet.make_root(files=dict(FILES, **files))
        mind = os.path.join(root, spool)
        # The index of kept is newer than its mailbox.
        os.utime(os.path.join(mind, "kept.txt"), (1000, 1000))
        # -I -l: neither indexes nor locks are touched.
        q, _ = mailutil.start_mail_quoll(self, files=None, args=["-I", "-l"], root=root)
        self.assertFalse(os.path.exists(os.path.join(mind, "old.ind")))
        self.assertTrue(os.path.exists(os.path.join(mind, "stale.lck")))
        q.exit()
        # Plain: stale locks go, missing and older indexes are built.
        q, _ = mailutil.start_mail_quoll(self, root=root)
        self.assertEqual(index_of(root, "old")[3][0]["number"], 5)
        self.assertEqual(index_of(root, "sub/deep")[1], 1)
        self.assertFalse(os.path.exists(os.path.join(mind, "stale.lck")))
        self.assertEqual(mailutil.read_bytes(os.path.join(mind, "kept.ind")), b"looks current")
        q.exit()
        # -i: every index is built anew.
        q, _ = mailutil.start_mail_quoll(self, args=["-i"], root=root)
        self.assertEqual(index_of(root, "kept")[3][0]["subject"], "old")
        self.assertTrue(os.path.isdir(os.path.join(root, "spool", "rqueue")))
        q.exit()

    def test_idle_clients_are_closed(self):
        q = self.start(["smtp tdisc 10"])
        self.assertEqual(q.command("smtp tdisc"), "Server tdisc (sec): 10\n")
        idle = self.ns.popen(["python3", "-c", IDLE_CLIENTS, QUOLL_ADDR, "500"])
        # A new client is served while the idle ones wait.
        self.assertTrue(wait_for(lambda: "SMTP Server" in q.command("ps"), 30))
        time.sleep(1)
        out = self.smtplib("a@b", ["alice"], "Subject: meanwhile\n\nserved\n")
        self.assertEqual(out, "{}")
        stdout, stderr = idle.communicate(timeout=90)
        greeted, closed, seconds = stdout.decode().split()
        self.assertEqual((int(greeted), int(closed)), (500, 500), stderr)
        self.assertGreaterEqual(float(seconds), 8.0)
        self.assertTrue(wait_for(lambda: "SMTP Server" not in q.command("ps"), 20))
        self.assertTrue(wait_for(lambda: "TCP " not in q.command("socket"), 20), q.command("socket"))
        self.assertIn("\n\nserved\n", mailbox(self.root, "alice"))


if __name__ == "__main__":
    quollnet.main(network=True, needs=("swaks",))
