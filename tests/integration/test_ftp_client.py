"""The FTP client (the console's ftp command) against real servers in the
test namespace: vsftpd, QUOLL's own FTP server, and a scripted server that
plays the hostile and odd cases."""

import hashlib
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time

import quollnet
import ttyscreen
from quollnet import KERNEL_ADDR, QUOLL_ADDR, back_to_console

BIG = int(os.environ.get("QUOLL_FTP_BIG", 64 * 1024 * 1024))
PASSWORD = "Tr0ub4dor-pw"
HERE = os.path.dirname(os.path.abspath(__file__))
F1, F2 = b"\x00\x3b", b"\x00\x3c"  # the keys of sessions 1 and 2 at a plain console


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def wait_listening(ns, address, port, timeout=10.0):
    probe = ("import socket,sys,time\n"
             "end=time.time()+%f\n"
             "while time.time()<end:\n"
             "  try:\n"
             "    socket.create_connection((%r,%d),1).close(); sys.exit(0)\n"
             "  except OSError: time.sleep(0.05)\n"
             "sys.exit(1)\n" % (timeout, address, port))
    res = ns.run([sys.executable, "-c", probe], timeout=timeout + 5)
    if res.returncode != 0:
        raise quollnet.FixtureError("nothing listens on %s:%d" % (address, port))


class Client:
    """An FTP session typed at quoll's console."""

    def __init__(self, q):
        self.q = q

    def open(self, host, script=None, prompt="ftp> "):
        self.q.send("ftp %s%s" % (host, " " + script if script else ""))
        self.q.expect_text("FTP session ")

    def cmd(self, line, timeout=30.0):
        """Types a session command; returns its output up to the next prompt."""
        q = self.q
        q.send(line)
        q.expect_text(line + "\r\n", timeout=timeout)
        start = q.mark()
        m = q.expect_text("ftp> ", timeout=timeout)
        return q.output[start:m.start()].replace("\r\n", "\n")

    def bye(self):
        q = self.q
        q.send("bye")
        q.expect(r"FTP session \d+ closed: ", timeout=30)
        q.expect_text("Hit enter to continue")
        q.send("")
        q.expect_text("quoll> ")


class ClientTestCase(quollnet.QuollNetTestCase):

    def setUp(self):
        super().setUp()
        # The local directory in a parent of its own, so that what a hostile
        # name could write beside it is seen there (and nothing else is).
        parent = tempfile.mkdtemp(prefix="quollftplocal")
        self.addCleanup(shutil.rmtree, parent, True)
        self.local = os.path.join(parent, "local")
        os.mkdir(self.local)

    def start_client_quoll(self, files=None, script=()):
        q = self.start_net_quoll(["ifconfig eth0 netmask ffffff00"] + list(script), files=files, cwd=self.local,
                                 env={"USER": "tester", "TZ": "UTC"})
        self.root = q.root
        return q

    def logs_text(self):
        text = ""
        logs = os.path.join(self.root, "logs")
        for name in os.listdir(logs) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), encoding="latin-1") as f:
                text += f.read()
        return text


# ---------------------------------------------------------------------------
# vsftpd

class TestVsftpd(ClientTestCase):

    def setUp(self):
        if not os.path.exists("/usr/sbin/vsftpd"):
            self.skipTest("needs vsftpd")
        super().setUp()
        self.area = tempfile.mkdtemp(prefix="quollvsftpd")
        self.addCleanup(shutil.rmtree, self.area, True)
        os.chmod(self.area, 0o755)
        for d in ("pub/dir", "incoming"):
            os.makedirs(os.path.join(self.area, d))
        os.chmod(os.path.join(self.area, "incoming"), 0o777)
        self.vlog = os.path.join(self.area, "vsftpd.log")
        empty = os.path.join(self.area, "empty")
        os.makedirs(empty)
        conf = write(os.path.join(self.area, "vsftpd.conf"), "\n".join([
            "listen=YES", "listen_ipv6=NO", "background=NO", "listen_address=%s" % KERNEL_ADDR,
            "anonymous_enable=YES", "no_anon_password=NO", "anon_root=%s" % self.area,
            "write_enable=YES", "anon_upload_enable=YES", "anon_mkdir_write_enable=YES",
            "anon_other_write_enable=YES", "anon_umask=022", "local_enable=NO", "seccomp_sandbox=NO",
            "secure_chroot_dir=%s" % empty, "ascii_upload_enable=YES", "ascii_download_enable=YES",
            "log_ftp_protocol=YES", "xferlog_enable=YES", "xferlog_std_format=NO",
            "vsftpd_log_file=%s" % self.vlog, ""]))
        proc = self.ns.popen(["/usr/sbin/vsftpd", conf])
        self.addCleanup(quollnet.stop_popen, proc)
        wait_listening(self.ns, KERNEL_ADDR, 21)

    def commands_seen(self):
        """The FTP commands vsftpd logged, in order."""
        with open(self.vlog, encoding="latin-1") as f:
            return re.findall(r'FTP command: Client "[^"]+", "([^"]*)"', f.read())

    def pub(self, name, data):
        path = write(os.path.join(self.area, "pub", name), data)
        os.chmod(path, 0o644)
        return path

    def test_typed_login_big_transfers_and_listings(self):
        big = self.pub("big.bin", os.urandom(BIG))
        self.pub("hello.txt", "hello\n")
        q = self.start_client_quoll()
        c = Client(q)
        c.open(KERNEL_ADDR)
        q.expect_text("Enter user name (tester): ")
        q.send("anonymous")
        q.expect_text("Password: ")
        q.send(PASSWORD)
        q.expect_text("230 Login successful.")
        q.expect_text("215 UNIX Type: L8\r\nftp> ")

        out = c.cmd("dir pub")
        self.assertRegex(out, r"-rw-r--r-- .* hello.txt\n")
        self.assertIn("LIST pub: ", out)
        out = c.cmd("ls pub")
        self.assertIn("pub/hello.txt\n", out)
        c.cmd("verbose 2")
        c.cmd("binary")
        out = c.cmd("get pub/big.bin big.bin", timeout=120)
        self.assertRegex(out, r"RETR pub/big.bin: %d bytes in \d+ sec \(\d+/sec\)" % BIG)
        self.assertEqual(sha(os.path.join(self.local, "big.bin")), sha(big))
        out = c.cmd("put big.bin incoming/back.bin", timeout=120)
        self.assertRegex(out, r"STOR incoming/back.bin: %d bytes in" % BIG)
        self.assertEqual(sha(os.path.join(self.area, "incoming", "back.bin")), sha(big))
        c.bye()
        seen = self.commands_seen()
        self.assertIn("PASS <password>", seen)
        self.assertIn("TYPE I", seen)
        self.assertIn("STOR incoming/back.bin", seen)
        # The typed password is nowhere but on the wire.
        self.assertNotIn(PASSWORD, q.output)
        self.assertNotIn(PASSWORD, self.logs_text())

    def test_host_file_and_session_commands(self):
        text = "line one\nline two\n\nlast line\n"
        self.pub("text.txt", text)
        data = os.urandom(300000)
        self.pub("data.bin", data)
        self.pub("a.txt", "a\n")
        self.pub("b.txt", "b\n")
        self.pub("c.dat", "c\n")
        self.pub("dir/archive.tar.gz", b"\x1f\x8b archive")
        os.chmod(os.path.join(self.area, "pub", "dir"), 0o755)
        write(os.path.join(self.local, "data.bin"), data[:1000])
        write(os.path.join(self.local, "part.bin"), data[:1000])
        write(os.path.join(self.local, "whole.bin"), data)
        write(os.path.join(self.local, "list.txt"), "pub/dir/archive.tar.gz\n")
        write(os.path.join(self.local, "Upper.TXT"), "upper\n")
        write(os.path.join(self.local, "MixedCase.TXT"), "mixed\n")
        write(os.path.join(self.local, "lf.txt"), text)
        write(os.path.join(self.local, "script.ftp"), "binary\nget pub/hello.txt fromscript.txt\nbye\n")
        self.pub("hello.txt", "hello\n")
        q = self.start_client_quoll(files={"net.rc": "# hosts\n%s * guest@example.org\n" % KERNEL_ADDR})
        os.chmod(os.path.join(self.root, "net.rc"), 0o600)
        c = Client(q)
        c.open(KERNEL_ADDR)
        q.expect_text("230 Login successful.")
        q.expect_text("215 UNIX Type: L8\r\nftp> ")
        self.assertNotIn("Enter user name", q.output)

        # The type is announced when it changes, before the transfer that needs it.
        c.cmd("verbose 2")
        c.cmd("binary")
        c.cmd("get pub/a.txt a.txt")
        c.cmd("get pub/b.txt b.txt")
        c.cmd("dir pub")
        c.cmd("get pub/c.dat c.dat")
        seen = self.commands_seen()
        transfer = [x for x in seen[seen.index("SYST") + 1:] if x.split()[0] in ("TYPE", "RETR", "LIST")]
        self.assertEqual(transfer, ["TYPE I", "RETR pub/a.txt", "RETR pub/b.txt", "TYPE A", "LIST pub",
                                    "TYPE I", "RETR pub/c.dat"])

        # ASCII both ways keeps a text file's LF lines as they are.
        c.cmd("ascii")
        c.cmd("put lf.txt incoming/lf.txt")
        with open(os.path.join(self.area, "incoming", "lf.txt")) as f:
            self.assertEqual(f.read(), text)
        c.cmd("get incoming/lf.txt lf-back.txt")
        with open(os.path.join(self.local, "lf-back.txt")) as f:
            self.assertEqual(f.read(), text)
        c.cmd("binary")

        # restart then put; reget with 1,000 bytes local.
        c.cmd("put part.bin incoming/resumed.bin")
        out = c.cmd("restart 1000")
        self.assertIn("restarting at 1000.  Next issue a get, put, or append.", out)
        c.cmd("put whole.bin incoming/resumed.bin")
        with open(os.path.join(self.area, "incoming", "resumed.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        c.cmd("reget pub/data.bin data.bin")
        with open(os.path.join(self.local, "data.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        seen = self.commands_seen()
        self.assertEqual(seen[seen.index("RETR pub/data.bin") - 1], "REST 1000")
        stores = [i for i, x in enumerate(seen) if x == "STOR incoming/resumed.bin"]
        self.assertEqual(len(stores), 2)
        self.assertEqual(seen[stores[1] - 1], "REST 1000")
        out = c.cmd("reget pub/data.bin missing/none.bin")
        self.assertIn("Can't write missing/none.bin: No such file or directory", out)

        # mget with a list file, then with patterns; mput keeps capitals.
        c.cmd("mget @list.txt")
        with open(os.path.join(self.local, "archive.tar"), "rb") as f:
            self.assertEqual(f.read(), b"\x1f\x8b archive")
        out = c.cmd("cd pub")
        self.assertIn("250 Directory successfully changed.", out)
        c.cmd("mget *.txt c.*")
        for name, want in (("a.txt", "a\n"), ("b.txt", "b\n"), ("text.txt", text), ("c.dat", "c\n")):
            with open(os.path.join(self.local, name)) as f:
                self.assertEqual(f.read(), want, name)
        c.cmd("cd ../incoming")
        c.cmd("mput *.TXT")
        for name in ("Upper.TXT", "MixedCase.TXT"):
            self.assertTrue(os.path.exists(os.path.join(self.area, "incoming", name)), name)

        # Lines that are no session command go to the server as typed.
        out = c.cmd("site idle 60")
        # (vsftpd logs the command word in capitals)
        self.assertEqual(self.commands_seen()[-1], "SITE idle 60")
        self.assertRegex(out, r"(?m)^\d{3} ")
        out = c.cmd("mkdir newdir")
        self.assertIn("XMKD newdir", self.commands_seen())
        self.assertTrue(os.path.isdir(os.path.join(self.area, "incoming", "newdir")))
        self.assertIn("250 ", c.cmd("rename newdir renamed"))
        self.assertTrue(os.path.isdir(os.path.join(self.area, "incoming", "renamed")))
        c.cmd("rmdir renamed")
        self.assertFalse(os.path.exists(os.path.join(self.area, "incoming", "renamed")))
        seen = self.commands_seen()
        for command in ("CWD pub", "RNFR newdir", "RNTO renamed", "XRMD renamed"):
            self.assertIn(command, seen)
        c.bye()
        self.assertEqual(self.commands_seen()[-1], "QUIT")

        # A session from a script, logged in from the host file.
        c.open(KERNEL_ADDR, "script.ftp")
        q.expect(r"FTP session \d+ closed: ", timeout=30)
        q.expect_text("quoll> ")
        with open(os.path.join(self.local, "fromscript.txt")) as f:
            self.assertEqual(f.read(), "hello\n")

        # A host file that others may read gives no password.
        os.chmod(os.path.join(self.root, "net.rc"), 0o644)
        c.open(KERNEL_ADDR)
        q.expect_text("may be read by others; its password is not used")
        q.expect_text("Password: ")
        q.send(PASSWORD)
        q.expect_text("230 Login successful.")
        q.expect_text("ftp> ")
        c.bye()
        self.assertNotIn(PASSWORD, q.output)


# ---------------------------------------------------------------------------
# QUOLL's own FTP server, in the same program

class TestQuollServer(ClientTestCase):

    def test_challenge_and_resume(self):
        area = tempfile.mkdtemp(prefix="quollftparea")
        self.addCleanup(shutil.rmtree, area, True)
        source = os.urandom(2 * 1024 * 1024 + 77)
        write(os.path.join(area, "src.bin"), source)
        write(os.path.join(area, "half.bin"), source[:700000])
        write(os.path.join(self.local, "half.bin"), source[:1234567])
        write(os.path.join(self.local, "src.bin"), source)
        q = self.start_client_quoll(files={"ftpusers": "bob %s %s 7\n" % (PASSWORD, area)},
                                    script=["start ftp"])
        c = Client(q)
        c.open(QUOLL_ADDR)
        q.expect_text("Enter user name (tester): ")
        q.send("bob")
        q.expect(r"331 Enter PASS command \[[0-9a-f]+\]")
        q.expect_text("Password: ")
        q.send(PASSWORD)
        q.expect_text("230 bob logged in")
        q.expect_text("215 UNIX Type: L8 Version: VEX QUOLL\r\nftp> ")
        c.cmd("binary")
        out = c.cmd("resume src.bin half.bin", timeout=60)
        self.assertRegex(out, r"RSME src.bin: \d+ bytes in")
        self.assertEqual(sha(os.path.join(self.local, "half.bin")), hashlib.sha256(source).hexdigest())
        c.cmd("hash")
        out = c.cmd("rput src.bin half.bin", timeout=60)
        self.assertIn("Remote checksum: %d Local checksum: %d Offset: 700000" % ((sum(source[:700000]) & 0xffffffff,) * 2), out)
        self.assertEqual(sha(os.path.join(area, "half.bin")), hashlib.sha256(source).hexdigest())
        c.bye()
        self.assertNotIn(PASSWORD, q.output)
        # The server saw the answer to its challenge, never the password.
        self.assertIn("bob logged in", self.logs_text())
        self.assertNotIn(PASSWORD, self.logs_text())


# ---------------------------------------------------------------------------
# A scripted server for what real servers do not do

STRANGER_ADDR = "192.0.2.9"


class TestScriptedServer(ClientTestCase):

    def start_peer(self):
        self.ns.ip("addr", "add", STRANGER_ADDR + "/24", "dev", self.tap)
        self.plog = os.path.join(self.local, "..", os.path.basename(self.local) + "-peer.log")
        self.addCleanup(lambda: os.path.exists(self.plog) and not os.environ.get("KEEP_PEER_LOG") and os.unlink(self.plog))
        proc = self.ns.popen([sys.executable, os.path.join(HERE, "ftp_script_peer.py"), KERNEL_ADDR, self.plog,
                              STRANGER_ADDR])
        self.addCleanup(quollnet.stop_popen, proc)
        wait_listening(self.ns, KERNEL_ADDR, 21)

    def peer_log(self):
        with open(self.plog) as f:
            return [json.loads(line) for line in f]

    def events(self):
        return [e["event"] for e in self.peer_log() if "event" in e]

    def test_hostile_and_odd_server(self):
        self.start_peer()
        q = self.start_client_quoll()
        c = Client(q)
        c.open(KERNEL_ADDR)
        q.expect_text("Enter user name (tester): ")
        q.send("")
        q.expect_text("Password: ")
        q.send(PASSWORD)
        q.expect_text("Defaulting to binary mode transfers\r\n")
        q.expect_text("ftp> ")
        passes = [e for e in self.peer_log() if e.get("event") == "pass"]
        import struct
        digest = hashlib.md5(struct.pack("<I", 0x1a2b3c4d) + PASSWORD.encode()).hexdigest()[:16]
        self.assertEqual(passes[0]["argument"], digest)
        self.assertIn("USER tester\r\n", [e.get("read") for e in self.peer_log()])

        # The first data connection comes from a third address: refused, and
        # the server's own carries the data.
        out = c.cmd("get first.txt")
        self.assertIn("Data connection from %s refused" % STRANGER_ADDR, out)
        with open(os.path.join(self.local, "first.txt")) as f:
            self.assertEqual(f.read(), "data of first.txt\n")
        self.assertIn("stranger closed", self.events())

        # Batching: TYPE, PORT and RETR leave in one segment.
        c.cmd("batch on")
        c.cmd("ascii")
        c.cmd("get batched.txt")
        reads = [e["read"] for e in self.peer_log() if "read" in e]
        self.assertTrue(any(r.startswith("TYPE A\r\nPORT ") and r.endswith("RETR batched.txt\r\n") for r in reads),
                        reads[-5:])
        c.cmd("batch off")

        # NLST names that lead outside the local directory are skipped.
        os.makedirs(os.path.join(self.local, "sub"))
        out = c.cmd("mget *")
        for bad in ("/x", "\\x", "C:x", "../x", "a/../../x"):
            self.assertIn("mget: %s is not a name below the local directory: skipped" % bad, out)
        self.assertIn("Can't write %s: File name too long" % ("n" * 300), out)
        self.assertEqual(sorted(os.listdir(self.local)), ["batched.txt", "first.txt", "good1.txt", "sub"])
        self.assertEqual(os.listdir(os.path.join(self.local, "sub")), ["good2.txt"])
        parent = os.listdir(os.path.dirname(self.local))
        self.assertNotIn("x", parent)
        retrs = [r for r in (e.get("read", "") for e in self.peer_log()) if r.startswith("RETR ")]
        self.assertIn("RETR good1.txt\r\n", retrs)
        self.assertNotIn("RETR ../x\r\n", retrs)

        # RPUT offsets that are not in the local file send nothing.
        write(os.path.join(self.local, "up.bin"), bytes(range(256)) * 4)
        c.cmd("binary")
        for name in ("minus", "past", "garbage"):
            out = c.cmd("rput up.bin %s" % name)
            self.assertIn("Can't send up.bin: files are different", out)
        c.cmd("rput up.bin ok")
        rputs = {e["name"]: e["length"] for e in self.peer_log() if e.get("event") == "rput"}
        self.assertEqual(rputs, {"minus": 0, "past": 0, "garbage": 0, "ok": 924})

        # A reply line longer than the buffer is taken once: its rest is no
        # line of its own, not even in the next reply.
        out = c.cmd("LONG")
        self.assertEqual(out.count("550 LLL"), 1)
        out = c.cmd("NOOP")
        self.assertIn("200 noop ok", out)
        self.assertNotIn("LLL", out)

        # abort: a get in flight, and a wait for a connection that never comes.
        c.cmd("verbose 2")
        for name in ("slow", "never"):
            q.send("get %s" % name)
            q.expect_text("150 Opening data connection")
            time.sleep(0.5)
            q.send_raw(b"\x03")
            q.send("abort")
            q.expect_text("quoll> ")
            q.send("")
            # (the display may still show a byte of the session it just left)
            q.expect_text("TR %s: Error/abort during data transfer" % name, timeout=20)
            q.expect_text("ftp> ")
        q.send_raw(b"\x03")
        q.send("abort")
        q.expect_text("No active transfer")
        q.expect_text("quoll> ")
        q.send("")
        c.cmd("")

        # Local directories, types and help.
        out = c.cmd("lcd nowhere")
        self.assertIn("Invalid Drive/Directory - nowhere\nLocal Directory - C:%s\n" % self.local, out)
        self.assertIn("Directory C:%s/made Created" % self.local, c.cmd("lmkdir made"))
        self.assertIn("Local Directory - C:%s/made\n" % self.local, c.cmd("lcd made"))
        self.assertIn("Local Directory - C:%s\n" % self.local, c.cmd("lcd .."))
        self.assertRegex(c.cmd("ldir"), r"\ntotal \d+\n(.*\n)*-rwxrwxrwx  1  owner group +18 .* first.txt\n")
        c.cmd("type L")
        self.assertIn("Logical bytesize 8", c.cmd("type"))
        self.assertIn("Invalid type X", c.cmd("type X"))
        out = c.cmd("help")
        self.assertIn("\nFTP commands:\n" + " " * 10 + "?         help      ascii", out)
        c.bye()

        # The type new sessions start with; hosts that are not there.
        q.command("ftype i")
        self.assertIn("Ftp initial TYPE is Image", q.command("ftype"))
        q.send("ftp no-such-host.invalid")
        q.expect_text("Unknown host no-such-host.invalid")
        q.expect_text("Hit enter to continue")
        q.send("")
        q.expect_text("quoll> ")
        q.send("ftp %s" % STRANGER_ADDR)
        q.expect(r"FTP session 1 closed: Reset")
        q.expect_text("Hit enter to continue")
        q.send("")
        q.expect_text("quoll> ")

    def test_session_commands_reach_the_client(self):
        self.start_peer()
        q = self.start_client_quoll()
        c = Client(q)
        record = os.path.join(self.local, "record.txt")
        c.open(KERNEL_ADDR)
        q.expect_text("Enter user name (tester): ")
        # What session 1 shows is recorded from here on: the typed password
        # never is, nor does it reach the screen.
        back_to_console(q)
        self.assertEqual(q.command("record %s" % record), "Recording into %s\n" % record)
        q.send("")
        q.send("")
        q.expect_text("Password: ")
        q.send(PASSWORD)
        q.expect_text("Defaulting to binary mode transfers\r\nftp> ")
        c.cmd("verbose 2")

        # kick leaves a transfer running; reset ends it through the client's
        # data connection as well as the control connection.
        q.send("get slow")
        q.expect_text("150 Opening data connection")
        back_to_console(q)
        self.assertEqual(q.command("kick 1"), "")
        q.expect_nothing("FTP session 1 closed", 1.0)
        self.assertNotIn("slow data ended", self.events())
        self.assertEqual(q.command("reset 1"), "")
        self.assertTrue(quollnet.wait_for(lambda: "slow data ended" in self.events(), 10), self.events())
        self.assertTrue(quollnet.wait_for(lambda: "TCP" not in q.command("socket"), 10), q.describe())

        # Session 2 takes the number the closed control connection had: the
        # end of session 1 closes nothing of it.
        c.open(KERNEL_ADDR)
        q.expect_text("Enter user name (tester): ")
        q.send("")
        q.expect_text("Password: ")
        q.send(PASSWORD)
        q.expect_text("Defaulting to binary mode transfers\r\nftp> ")
        back_to_console(q)
        q.send_raw(F1)
        q.expect(r"FTP session 1 closed: \w+\r\n")
        q.expect_text("Hit enter to continue")
        q.send("")
        q.send_raw(F2)
        self.assertIn("200 noop ok", c.cmd("NOOP"))

        # close ends the sending side: the server goes, and so does the
        # session at its next line.
        back_to_console(q)
        ended = self.events().count("control closed")
        self.assertEqual(q.command("close 2"), "")
        closed = lambda: self.events().count("control closed") > ended
        self.assertTrue(quollnet.wait_for(closed, 10), self.events())
        q.send_raw(F2)
        q.send("NOOP")
        q.expect_text("FTP session 2 closed: EOF")
        q.expect_text("Hit enter to continue")
        with open(record, encoding="latin-1") as f:
            recorded = f.read()
        self.assertIn("Password: \n230 logged in\n", recorded)
        self.assertIn("RETR slow: Error/abort during data transfer\n", recorded)
        for where in (q.output, recorded, self.logs_text()):
            self.assertNotIn(PASSWORD, where)

    def test_session_on_a_terminal(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")
        self.start_peer()
        t = ttyscreen.net_pane(self, ["ifconfig eth0 netmask ffffff00"], env={"USER": "tester", "TZ": "UTC"},
                               cwd=self.local)
        self.root = t.root
        record = os.path.join(self.local, "record.txt")
        raw = os.path.join(self.local, "terminal.raw")
        t.record_output(raw)

        second_line = lambda text: text.splitlines()[1]
        t.line("ftp %s" % KERNEL_ADDR)
        t.wait_text("Enter user name (tester):")
        t.wait(lambda x: re.match(r"1 FTP: %s:ftp +TxQ 0000 St: Established +T: \d{5}/\d{5} ms *$"
                                  % re.escape(KERNEL_ADDR), second_line(x)), "no connection on the status line")
        t.keys("C-c")
        t.wait(lambda x: second_line(x).startswith("0 Command:"), "escape did not go back")
        t.line("record %s" % record)
        t.wait_text("Recording into %s" % record)
        t.line("")
        t.wait(lambda x: second_line(x).startswith("1 FTP:"), "the empty line did not go back")
        t.line("")
        t.wait_text("Password:")
        t.line(PASSWORD)
        shown = t.wait_text("Defaulting to binary mode transfers\nftp>")
        self.assertIn("\nPassword:\n230 logged in\n", shown)

        # Reply lines without end: the session is flooded until reset.
        t.line("ENDLESS")
        t.wait(lambda x: x.rstrip().splitlines()[-5:] == ["123-and more"] * 5, "no endless reply")
        t.keys("C-c")
        t.wait(lambda x: second_line(x).startswith("0 Command:"), "escape did not go back")
        t.line("record off")
        t.wait_text("Recording off")
        t.line("reset 1")
        self.assertTrue(quollnet.wait_for(lambda: "endless ended" in self.events(), 10), self.events())
        t.keys("F1")
        shown = t.wait_text("Hit enter to continue")
        self.assertRegex(shown, r"123-and more\nFTP session 1 closed: \w+\nHit enter to continue")
        t.keys("Enter")
        shown = t.wait(lambda x: second_line(x).startswith("0 Command:"), "the session stays")
        self.assertNotIn("Ses:", shown.splitlines()[0])
        with open(record, encoding="latin-1") as f:
            recorded = f.read()
        self.assertIn("Password: \n230 logged in\n", recorded)
        self.assertIn("ftp> ENDLESS\n123-and more\n", recorded)
        with open(raw, encoding="latin-1") as f:
            sent = f.read()
        self.assertIn("Password:", sent)
        for where in (sent, recorded, self.logs_text()):
            self.assertNotIn(PASSWORD, where)


if __name__ == "__main__":
    quollnet.main(network=True)
