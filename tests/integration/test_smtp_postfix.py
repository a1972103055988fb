"""Postfix hands mail to QUOLL: a private Postfix 3.7 instance in the test's
namespace relays through QUOLL (relayhost = [192.0.2.2]); 1,000 messages
land in their mailboxes, and once Postfix's address is trusted its mail for
another host becomes a queue job."""

import os
import subprocess
import time

import mailutil
import postfixutil
import quollnet
from mailutil import HOST
from quollnet import QUOLL_ADDR, wait_for

BOXES = 10
PER_BOX = 100

# Beside postfixutil's base lines: a relay through QUOLL.
RELAY_CF = """\
myhostname = postfix.test
myorigin = postfix.test
inet_interfaces = 127.0.0.1
relayhost = [%s]
mynetworks = 127.0.0.0/8
smtp_destination_concurrency_limit = 10
""" % QUOLL_ADDR


class TestPostfixRelay(quollnet.QuollNetTestCase):

    def test_postfix_relays_a_thousand_messages(self):
        q, root = mailutil.start_mail_quoll(self, files={"domain.txt": "far.example. IN A 198.51.100.9\n"})
        postfix = postfixutil.Postfix(self.ns, RELAY_CF)
        start = time.monotonic()
        sources = [self.ns.popen(["smtp-source", "-s", "5", "-m", str(PER_BOX), "-l", "2048", "-c",
                                  "-f", "sender@postfix.test", "-t", "box%d@%s" % (i, HOST), "127.0.0.1:25"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                   for i in range(BOXES)]
        for s in sources:
            self.assertEqual(s.wait(120), 0)

        def delivered():
            total = 0
            for i in range(BOXES):
                path = os.path.join(root, "spool", "mail", "box%d.txt" % i)
                if os.path.exists(path):
                    total += len(mailutil.messages(root, "box%d" % i))
            return total

        self.assertTrue(wait_for(lambda: delivered() >= BOXES * PER_BOX, 120, 0.5),
                        "%d of %d delivered\n%s" % (delivered(), BOXES * PER_BOX, postfix.log()[-3000:]))
        elapsed = time.monotonic() - start
        self.assertTrue(wait_for(postfix.queue_empty, 30), postfix.log()[-3000:])
        self.assertEqual(delivered(), BOXES * PER_BOX)
        for i in range(BOXES):
            name = "box%d" % i
            got = mailutil.messages(root, name)
            self.assertEqual(len(got), PER_BOX, name)
            self.assertTrue(all(sender == "sender@postfix.test" for sender, _ in got), name)
            self.assertTrue(got[0][1].startswith("Received: from postfix.test by %s (VEX QUOLL) with SMTP" % HOST))
            self.assertTrue(mailutil.index_agrees(root, name), name)
        self.assertEqual(mailutil.jobs(root), {})
        sys_log = postfix.log()
        self.assertNotIn("status=bounced", sys_log)
        self.assertNotIn("status=deferred", sys_log)
        print("1,000 messages from Postfix in %.1f s" % elapsed)

        # From a trusted address, mail for another host is taken and queued.
        q.command("smtp networks host 192.0.2.1")
        res = self.ns.run(["swaks", "--server", "127.0.0.1", "--to", "someone@far.example", "--from",
                           "sender@postfix.test", "--header", "Subject: onward"], timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertTrue(wait_for(lambda: len(mailutil.jobs(root)) == 1, 60), postfix.log()[-2000:])
        text, control = list(mailutil.jobs(root).values())[0]
        self.assertEqual(control, ["far.example", "sender@postfix.test", "someone@far.example"])
        self.assertIn("Subject: onward", text)
        self.assertTrue(wait_for(postfix.queue_empty, 30))


if __name__ == "__main__":
    quollnet.main(network=True, needs=("postfix", "smtp-source", "swaks"))
