"""Mail that drew "250 Sent" survives: QUOLL killed outright under the load
of 16 clients keeps every such message whole after a restart, and a full
spool answers 452, changes no file, and takes mail again once there is room."""

import json
import os
import time

import mailutil
import quollnet
from mailutil import HOST
from quollnet import QUOLL_ADDR, wait_for

# 16 clients send messages with a token until they have run for the time
# given or the server is gone; prints the tokens that drew "250 Sent".
LOAD = r"""
import json, smtplib, sys, threading, time
host, seconds = sys.argv[1], float(sys.argv[2])
accepted = []
lock = threading.Lock()
def body(token):
    return ("Subject: %s\n\ntoken %s\n" % (token, token) + "line of the body\n" * 400 + "end %s\n" % token)
def client(n):
    deadline = time.monotonic() + seconds
    i = 0
    while time.monotonic() < deadline:
        token = "c%d-%d" % (n, i)
        i += 1
        try:
            s = smtplib.SMTP(host, 25, timeout=5)
            s.sendmail("load@client.example", ["k%d" % (n % 8)], body(token).replace("\n", "\r\n").encode())
            with lock:
                accepted.append(token)
            s.quit()
        except Exception:
            time.sleep(0.05)
threads = [threading.Thread(target=client, args=(n,)) for n in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(accepted))
"""

BODY_LINES = 400


def whole(text, token):
    return text.endswith("\n\ntoken %s\n%send %s\n\n" % (token, "line of the body\n" * BODY_LINES, token))


class TestSmtpFaults(quollnet.QuollNetTestCase):

    def test_sigkill_under_load_keeps_what_was_accepted(self):
        q, root = mailutil.start_mail_quoll(self)
        load = self.ns.popen(["python3", "-c", LOAD, QUOLL_ADDR, "6"])
        # Kill it once mail is flowing.
        self.assertTrue(wait_for(lambda: len(mailutil.mail_log(root).splitlines()) >= 100, 30))
        time.sleep(0.5)
        q.kill()
        out, err = load.communicate(timeout=60)
        accepted = json.loads(out)
        self.assertGreater(len(accepted), 50, err)
        q2, _ = mailutil.start_mail_quoll(self, root=root)
        found = {}
        for n in range(8):
            name = "k%d" % n
            if not os.path.exists(os.path.join(root, "spool", "mail", name + ".txt")):
                continue
            for sender, text in mailutil.messages(root, name):
                token = text.split("\nSubject: ", 1)[1].split("\n", 1)[0] if "\nSubject: " in text else None
                self.assertTrue(token and whole(text, token), "a partial message in %s: %r" % (name, text[-300:]))
                found[token] = found.get(token, 0) + 1
            self.assertTrue(mailutil.index_agrees(root, name), name)
        queued = {}
        for text, control in mailutil.jobs(root).values():
            self.assertEqual(control[0], HOST)
            token = text.split("\nSubject: ", 1)[1].split("\n", 1)[0]
            self.assertTrue(text.endswith("end %s\n" % token), "a partial job: %r" % text[-200:])
            queued[token] = queued.get(token, 0) + 1
        missing = [t for t in accepted if t not in found and t not in queued]
        self.assertEqual(missing, [])
        # Besides jobs only the sequence file, and its next text when the
        # kill came while it was written (the next number rewrites it).
        for name in mailutil.queue_names(root):
            self.assertTrue(name in ("sequence.seq", "sequence.seq.new") or name.endswith((".txt", ".wrk")), name)
        duplicates = sum(c - 1 for c in found.values() if c > 1)
        print("%d accepted, %d in mailboxes, %d in jobs for this host, %d duplicates"
              % (len(accepted), len(found), len(queued), duplicates))
        q2.exit()

    def test_full_spool_answers_452(self):
        root = quollnet.make_root()
        os.makedirs(os.path.join(root, "spool"))
        # A 1 MiB tmpfs as the spool, mounted in the mount namespace that
        # "ip netns exec" gives QUOLL: it goes when QUOLL ends.
        wrapper = os.path.join(os.path.dirname(root), "quoll-on-tmpfs")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nmount -t tmpfs -o size=1m quoll-test %s || exit 77\nexec %s \"$@\"\n"
                    % (os.path.join(root, "spool"), quollnet.QUOLL_PROGRAM))
        os.chmod(wrapper, 0o755)
        quollnet.write_file(root, "autoexec.vex", mailutil.mail_script(["start smtp"]))
        q = self.start_quoll(root=root, env={"VEXPKTDRV": "0x60=tap:%s" % self.tap}, netns=self.ns,
                             program=wrapper)
        q.wait_prompt()
        # QUOLL's view of its files.
        seen = "/proc/%d/root%s" % (q.pid, root)
        spool = os.path.join(seen, "spool")
        with open("/proc/%d/mounts" % q.pid) as f:
            self.assertIn(os.path.join(root, "spool") + " tmpfs", f.read())
        send = [("RCPT TO:<alice>\r\n", 1), ("DATA\r\n", 1),
                ("Subject: s\r\n\r\n" + "body line\r\n" * 2000 + ".\r\n", 1), ("QUIT\r\n", 1)]
        self.assertEqual(mailutil.smtp_raw(self.ns, send)[3], "250 Sent")
        box = os.path.join(spool, "mail", "alice.txt")
        before = {p: mailutil.read_bytes(p) for p in (box, box[:-4] + ".ind",
                                                      os.path.join(spool, "mqueue", "sequence.seq"))}
        # Fill it to the last byte.
        filler = os.path.join(spool, "filler")
        try:
            with open(filler, "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        self.assertEqual(mailutil.smtp_raw(self.ns, send)[3], "452 Temp file write error")
        for path, data in before.items():
            self.assertEqual(mailutil.read_bytes(path), data, path)
        self.assertEqual(mailutil.jobs(seen), {})
        os.unlink(filler)
        self.assertEqual(mailutil.smtp_raw(self.ns, send)[3], "250 Sent")
        self.assertEqual(len(mailutil.messages(seen, "alice")), 2)
        self.assertTrue(mailutil.index_agrees(seen, "alice"))
        q.exit()

if __name__ == "__main__":
    quollnet.main(network=True)
