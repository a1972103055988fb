"""rdate: QUOLL's calendar clock set from Time Protocol servers in the test
namespace (scripted answers, and openbsd-inetd's own time service); the
host's clock is never touched."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import quollnet
from quollnet import KERNEL_ADDR

INETD_ADDR = "192.0.2.5"    # inetd's time service
SILENT_ADDR = "192.0.2.6"   # takes the connection and says nothing
REFUSING_ADDR = "192.0.2.7" # nothing listens on port 37

# One answer per connection, in order, by the scripted server on KERNEL_ADDR.
PEER = textwrap.dedent("""\
    import socket, sys, threading, time
    answers = [bytes.fromhex("e3088e80"), bytes.fromhex("e3088e80e3088e80"), b"abc",
               ("split", bytes.fromhex("e3088e80")), bytes.fromhex("00000000")]
    def silent():
        l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        l.bind((%(silent)r, 37)); l.listen(2)
        conns = []
        while True:
            conns.append(l.accept()[0])
    threading.Thread(target=silent, daemon=True).start()
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((%(addr)r, 37)); l.listen(2)
    print("ready", flush=True)
    for a in answers:
        c, _ = l.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(a, tuple):
            c.sendall(a[1][:2]); time.sleep(0.2); c.sendall(a[1][2:])
        else:
            c.sendall(a)
        time.sleep(0.2)
        c.close()
    time.sleep(120)
    """)


class TestRdate(quollnet.QuollNetTestCase):

    def setUp(self):
        if not os.path.exists("/usr/sbin/inetd"):
            self.skipTest("needs openbsd-inetd")
        super().setUp()
        for a in (INETD_ADDR, SILENT_ADDR, REFUSING_ADDR):
            self.ns.ip("addr", "add", a + "/24", "dev", self.tap)
        self.work = tempfile.mkdtemp(prefix="quollrdate")
        self.addCleanup(shutil.rmtree, self.work, True)
        conf = os.path.join(self.work, "inetd.conf")
        with open(conf, "w") as f:
            f.write("%s:time stream tcp nowait root internal\n" % INETD_ADDR)
        self.inetd = self.ns.popen(["/usr/sbin/inetd", "-i", conf])
        self.addCleanup(quollnet.stop_popen, self.inetd)
        peer = os.path.join(self.work, "peer.py")
        with open(peer, "w") as f:
            f.write(PEER % {"addr": KERNEL_ADDR, "silent": SILENT_ADDR})
        self.peer = self.ns.popen([sys.executable, peer])
        self.addCleanup(quollnet.stop_popen, self.peer)
        self.assertEqual(self.peer.stdout.readline().strip(), b"ready")
        self.q = self.start_net_quoll(["ifconfig eth0 netmask ffffff00"], env={"TZ": "UTC"})

    def log(self, name):
        path = os.path.join(self.q.root, "logs", name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="latin-1") as f:
            return f.read()

    def wait_log(self, name, text, timeout=15.0):
        if not quollnet.wait_for(lambda: text in self.log(name), timeout=timeout):
            self.fail("no %r in the log %r: %r%s" % (text, name, self.log(name), self.q.describe()))

    def rdate(self, address):
        self.q.command("rdate server %s" % address)

    def test_clock_set_and_refused_answers(self):
        q = self.q
        today = time.strftime("%e%b%y", time.gmtime())
        before = time.time()
        # 30 s of silence: started first, answered last.
        self.rdate(SILENT_ADDR)
        started = time.monotonic()

        # 13 Sep 2020: the log of that day gets the line; the answer is printed.
        self.rdate(KERNEL_ADDR)
        q.expect_text("\r\nTime received from %s - Sun Sep 13 12:26:40 2020\r\n" % KERNEL_ADDR)
        self.wait_log("13Sep20", "RDATE: Clock set to Sun Sep 13 12:26:40 2020 from %s (delta -" % KERNEL_ADDR)
        # Eight bytes in one segment, and three then the close: refused, the
        # clock stays (their lines go to the same day's log).
        for _ in range(2):
            self.rdate(KERNEL_ADDR)
        quollnet.wait_for(lambda: self.log("13Sep20").count("RDATE: No or bad response") == 2, timeout=10)
        self.assertEqual(self.log("13Sep20").count("RDATE: No or bad response"), 2)
        # Two bytes and two more 200 ms later make one answer.
        self.rdate(KERNEL_ADDR)
        q.expect_text("Time received from %s - Sun Sep 13 12:26:4" % KERNEL_ADDR)
        quollnet.wait_for(lambda: self.log("13Sep20").count("RDATE: Clock set") == 2, timeout=10)
        self.assertRegex(self.log("13Sep20"), r"from %s \(delta -?[012]\)" % KERNEL_ADDR)
        # A count with its top bit clear lies after 2036's wrap.
        self.rdate(KERNEL_ADDR)
        q.expect_text("Time received from %s - Thu Feb  7 06:28:16 2036\r\n" % KERNEL_ADDR)
        self.wait_log(" 7Feb36", "RDATE: Clock set to Thu Feb  7 06:28:16 2036 from %s" % KERNEL_ADDR)
        # inetd's answer puts it back to now.
        self.rdate(INETD_ADDR)
        q.expect_text("Time received from %s - " % INETD_ADDR)
        self.wait_log(today, "RDATE: Clock set to ")
        line = [x for x in self.log(today).splitlines() if "RDATE: Clock set" in x][-1]
        delta = int(line.rsplit("(delta ", 1)[1].rstrip(")"))
        self.assertAlmostEqual(delta, time.time() - 2085978496, delta=120)
        # Refused connections and unknown hosts are only logged.
        mark = q.mark()
        self.rdate(REFUSING_ADDR)
        self.wait_log(today, "RDATE: Connect failed")
        self.rdate("no-such-host.invalid")
        self.wait_log(today, "RDATE:Host no-such-host.invalid unknown")
        self.assertNotIn("Time received", q.output_since(mark))
        self.assertNotIn("RDATE", q.output_since(mark))

        # The silent server's 30 s are up: no answer, and the clock is today's.
        self.wait_log(today, "RDATE: No or bad response", timeout=45)
        self.assertGreaterEqual(time.monotonic() - started, 29)
        self.assertNotIn("No or bad response", self.log(" 7Feb36"))
        # The host's own clock never moved.
        self.assertGreaterEqual(time.time(), before)
        self.assertLess(abs(time.time() - before), 120)


if __name__ == "__main__":
    quollnet.main(network=True)
