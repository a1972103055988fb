"""A child program and the network, and disk errors, as root in namespaces:
with multitasking a Linux peer's ping and curl are answered while the child
runs, without it none are; drives on a read-only bind mount and on a missing
folder raise "write protect" and "not ready" once per failing call, before
the command's own message, and the FTP and SMTP servers answer a failing
store with their replies and go on serving."""

import os
import subprocess
import sys
import textwrap
import time

import mailutil
import quollnet
from quollnet import QUOLL_ADDR


class Multitask(quollnet.QuollNetTestCase):

    def peers(self):
        """A ping and a curl started together; their results when both end."""
        ping = self.ns.popen(["ping", "-n", "-c", "4", "-i", "0.5", "-w", "3", QUOLL_ADDR],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        curl = self.ns.popen(["curl", "-s", "--max-time", "3", "http://%s/" % QUOLL_ADDR],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ping_out, _ = ping.communicate(timeout=20)
        curl_out, _ = curl.communicate(timeout=20)
        return ping_out, curl_out, curl.returncode

    def test_the_network_runs_only_with_multitasking(self):
        q = self.start_net_quoll(["ifconfig eth0 netmask ffffff00", "start http"],
                                 files={"www/index.html": "served\n", "etc/access.www": "/log/\n"})
        self.assertEqual(self.ping().returncode, 0, q.describe())
        self.assertEqual(q.command("multitask on"), "")
        q.send("! sleep 10")
        time.sleep(0.5)
        ping_out, curl_out, curl_status = self.peers()
        self.assertIn("4 received", ping_out)
        self.assertEqual((curl_status, curl_out), (0, "served\n"))
        q.wait_prompt(timeout=15)
        self.assertEqual(q.command("multitask off"), "")
        q.send("! sleep 4")
        time.sleep(0.5)
        ping_out, curl_out, curl_status = self.peers()
        self.assertIn(" 0 received", ping_out)
        self.assertEqual(curl_status, 28, curl_out)
        q.wait_prompt(timeout=15)
        self.assertEqual(self.ping().returncode, 0)


FTP_STORE = textwrap.dedent("""\
    import ftplib, io, sys
    f = ftplib.FTP()
    f.connect(sys.argv[1], 21, timeout=30)
    f.login("keeper", "pw")
    try:
        f.storbinary("STOR new.txt", io.BytesIO(b"data\\n"))
        print("stored")
    except ftplib.error_perm as e:
        print(e)
    out = io.BytesIO()
    f.retrbinary("RETR old.txt", out.write)
    print(out.getvalue().decode().strip())
    f.quit()
    """)


class CriticalErrors(quollnet.QuollNetTestCase):

    def setUp(self):
        super().setUp()
        root = quollnet.make_root(files={
            "ftpusers": "keeper pw B:/ftp 7\n",
            "spool/ftp/old.txt": "kept\n",
            "spool/mail/.keep": "", "spool/mqueue/.keep": "", "spool/rqueue/.keep": "",
        })
        spool = os.path.join(root, "spool")
        # The spool, read-only, in the mount namespace QUOLL runs in.
        wrapper = os.path.join(os.path.dirname(root), "quoll-read-only")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nmount --bind %s %s && mount -o remount,bind,ro %s %s || exit 77\nexec %s \"$@\"\n"
                    % (spool, spool, spool, spool, quollnet.QUOLL_PROGRAM))
        os.chmod(wrapper, 0o755)
        quollnet.write_file(root, "autoexec.vex", mailutil.mail_script(["start ftp", "start smtp"]))
        env = {"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, self.tap),
               "VEXDRIVES": "B=%s,D=%s" % (spool, os.path.join(root, "missing"))}
        self.q = self.start_quoll(root=root, env=env, netns=self.ns, program=wrapper)
        quollnet.wait_for(lambda: quollnet.PROMPT in self.q.output or not self.q.alive())
        if self.q.proc.poll() == 77:
            self.skipTest("cannot mount here")
        self.q.wait_prompt()
        self.root = root

    def errors_after(self, before, text):
        return self.q.stderr[before:].count(text)

    def test_commands_see_the_error_once_then_their_own_message(self):
        q = self.q
        cases = [
            ("record b:\\rec.txt", "write protect on drive B",
             "Can't open b:\\rec.txt: Read-only file system\nRecording off\n"),
            ("tail d:\\log.txt", "not ready on drive D", "Can't read d:\\log.txt: No such file or directory\n"),
            ("ps > b:\\ps.txt", "write protect on drive B", "Error 30 opening b:\\ps.txt\n"),
            ("copy %s/autoexec.vex b:\\copy.txt" % self.root, "write protect on drive B",
             "Can't open b:/copy.txt: Read-only file system\n"),
            ("mkdir d:\\new", "not ready on drive D", "Can't make d:/new: No such file or directory\n"),
        ]
        for line, error, message in cases:
            before = len(q.stderr)
            self.assertEqual(q.command(line), message)
            self.assertTrue(quollnet.wait_for(lambda: error in q.stderr[before:]), q.describe())
            self.assertEqual(q.stderr[before:], "\r\nError: %s\r\n" % error)
        self.assertFalse(os.path.exists(os.path.join(self.root, "spool", "rec.txt")))

    def test_ftp_and_smtp_fail_their_stores_and_go_on_serving(self):
        q = self.q
        before = len(q.stderr)
        script = os.path.join(self.root, "..", "store.py")
        with open(script, "w") as f:
            f.write(FTP_STORE)
        res = self.ns.run([sys.executable, script, QUOLL_ADDR], timeout=60)
        self.assertEqual(res.stdout.splitlines(),
                         ['553 Can\'t create "B:/ftp/new.txt": Read-only file system', "kept"], res.stderr)
        self.assertEqual(self.errors_after(before, "\r\nError: write protect on drive B\r\n"), 1)
        before = len(q.stderr)
        replies = mailutil.smtp_raw(self.ns, [("HELO peer.example\r\n", 1),
                                              ("MAIL FROM:<someone@example.org>\r\n", 1),
                                              ("RCPT TO:<alice@%s>\r\n" % mailutil.HOST, 1),
                                              ("DATA\r\n", 1), ("QUIT\r\n", 1)])
        self.assertTrue(replies[0].startswith("220 "), replies)
        self.assertEqual(replies[4], "452 Temp file write error")
        self.assertEqual(self.errors_after(before, "\r\nError: write protect on drive B\r\n"), 1)
        # Both go on serving.
        replies = mailutil.smtp_raw(self.ns, [("QUIT\r\n", 1)])
        self.assertTrue(replies[0].startswith("220 "), replies)
        res = self.ns.run([sys.executable, script, QUOLL_ADDR], timeout=60)
        self.assertEqual(res.stdout.splitlines()[-1], "kept")


if __name__ == "__main__":
    quollnet.main(network=True, needs=("ping", "curl", "mount"))
