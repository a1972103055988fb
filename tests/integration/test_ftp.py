"""The FTP server with real clients in the test namespace: Python's ftplib
(passive and active), curl and lftp log in, list, store and fetch; the login
challenge; rights; bad control traffic."""

import hashlib
import os
import shutil
import socket
import sys
import tempfile
import textwrap
import time

import quollnet
from quollnet import QUOLL_ADDR

BIG = int(os.environ.get("QUOLL_FTP_BIG", 64 * 1024 * 1024))


def ftplib_script(body):
    return textwrap.dedent("""\
        import ftplib, hashlib, io, sys, time
        f = ftplib.FTP()
        f.connect(%r, 21, timeout=60)
        """ % QUOLL_ADDR) + textwrap.dedent(body)


class FtpTestCase(quollnet.QuollNetTestCase):

    def setUp(self):
        super().setUp()
        self.area = tempfile.mkdtemp(prefix="quollftp")
        self.addCleanup(shutil.rmtree, self.area, True)
        for d in ("pub", "home", "public"):
            os.makedirs(os.path.join(self.area, d))
        with open(os.path.join(self.area, "pub", "hello.txt"), "w") as f:
            f.write("hello\nworld\n")
        with open(os.path.join(self.area, "secret.txt"), "w") as f:
            f.write("secret\n")
        users = ("anonymous * {a}/pub 1\n"
                 "reader pw {a}/pub 1\n"
                 "bob secret {a}/home 7 {a}/pub 1\n").format(a=self.area)
        self.q = self.start_net_quoll(["ifconfig eth0 netmask ffffff00"] + self.settings + ["start ftp"],
                                      files={"ftpusers": users})
        if "ftp_start: can't listen" in self.q.output:
            self.skipTest("this build has no TCP listeners yet")

    settings = []

    def client(self, body, timeout=300):
        script = os.path.join(self.area, "client.py")
        with open(script, "w") as f:
            f.write(ftplib_script(body))
        res = self.ns.run([sys.executable, script], timeout=timeout)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr + "\n" + self.q.describe())
        return res.stdout


class TestFtplib(FtpTestCase):

    def transfer(self, passive):
        big = os.path.join(self.area, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(BIG))
        with open(big, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        out = self.client("""
            print(f.getwelcome())
            print(f.login("bob", "secret"))
            f.set_pasv(%r)
            f.storbinary("STOR big.bin", open(%r, "rb"), 65536)
            h = hashlib.sha256()
            f.retrbinary("RETR big.bin", h.update, 65536)
            print("sha", h.hexdigest())
            print("size", f.size("big.bin"))
            lines = []
            f.retrlines("LIST", lines.append)
            print("list", lines)
            f.quit()
        """ % (passive, big))
        self.assertIn("220- ", out)
        self.assertIn("230 bob logged in", out)
        self.assertIn("sha " + digest, out)
        self.assertIn("size %d" % BIG, out)
        with open(os.path.join(self.area, "home", "big.bin"), "rb") as f:
            stored = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(stored, digest)

    def test_passive_store_and_fetch(self):
        self.transfer(True)

    def test_active_store_and_fetch(self):
        self.transfer(False)

    def test_ascii_line_ends(self):
        out = self.client("""
            f.login("bob", "secret")
            got = []
            f.voidcmd("TYPE A")
            conn = f.transfercmd("RETR %s/pub/hello.txt")
            data = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            conn.close()
            f.voidresp()
            print("raw", repr(data))
            f.storlines("STOR back.txt", io.BytesIO(data))
            f.quit()
        """ % self.area)
        self.assertIn("raw b'hello\\r\\nworld\\r\\n'", out)
        with open(os.path.join(self.area, "home", "back.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello\nworld\n")

    def test_challenge_login_and_refusals(self):
        out = self.client("""
            import re, struct
            def answer():
                r = f.sendcmd("USER bob")
                challenge = int(re.search(r"\\[([0-9a-f]+)\\]", r).group(1), 16)
                return hashlib.md5(struct.pack("<I", challenge) + b"secret").hexdigest()[:16]
            right = answer()
            wrong = right[:-1] + ("0" if right[-1] != "0" else "1")
            try:
                f.sendcmd("PASS " + wrong)
            except ftplib.error_perm as e:
                print("wrong", e)
            print("upper", f.sendcmd("PASS " + answer().upper()))
            for cmd in ("RETR ../secret.txt", "DELE /public", "STOR ../x", "PORT 198,51,100,1,4,1",
                        "PORT 192,0,2,1,0,20"):
                try:
                    print("cmd", cmd, f.sendcmd(cmd))
                except ftplib.Error as e:
                    print("cmd", cmd, e)
            f.quit()
        """)
        self.assertIn("wrong 550 Permission denied", out)
        self.assertRegex(out, r"upper 230[ -]")
        self.assertIn("cmd RETR ../secret.txt 550 Permission denied", out)
        self.assertIn("cmd STOR ../x 550 Permission denied", out)
        self.assertIn("cmd PORT 198,51,100,1,4,1 504 Port not allowed", out)
        self.assertIn("cmd PORT 192,0,2,1,0,20 504 Port not allowed", out)

    def test_many_clients_at_once(self):
        out = self.client("""
            import threading
            ok = []
            def one(i):
                g = ftplib.FTP()
                g.connect(%r, 21, timeout=60)
                g.login("anonymous", "guest@example")
                b = io.BytesIO()
                g.retrbinary("RETR hello.txt", b.write)
                ok.append(b.getvalue() == b"hello\\nworld\\n")
                g.quit()
            ts = [threading.Thread(target=one, args=(i,)) for i in range(20)]
            for t in ts: t.start()
            for t in ts: t.join()
            print("ok", sum(ok))
            f.quit()
        """ % QUOLL_ADDR)
        self.assertIn("ok 20", out)


    def test_commands_and_resume(self):
        out = self.client("""
            f.login("bob", "secret")
            f.storbinary("STOR a.txt", io.BytesIO(b"0123456789"))
            f.storbinary("APPE a.txt", io.BytesIO(b"abc"))
            print("size", f.size("a.txt"))
            b = io.BytesIO()
            f.retrbinary("RETR a.txt", b.write, rest=4)
            print("rest", b.getvalue())
            print("mkd", f.sendcmd("MKD d"))
            print("cwd", f.cwd("d"))
            print("pwd", f.pwd())
            print("cdup", f.sendcmd("CDUP"))
            print("rmd", f.rmd("d"))
            # RPUT: the server tells what it has, the client sends the rest.
            f.voidcmd("TYPE I")
            conn = f.transfercmd("RPUT a.txt")
            size, total = f.getline().split()
            print("rput", size, total, sum(b"0123456789abc") == int(total))
            conn.sendall(b"0123456789abcdefghij"[int(size):])
            conn.close()
            print(f.voidresp())
            # RSME: the client has the first 5 bytes and their sum.
            conn = f.transfercmd("RSME a.txt")
            f.sock.sendall(b"5 %d\\r\\n" % sum(b"01234"))
            data = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            conn.close()
            print(f.voidresp())
            print("rsme", data)
            print("dele", f.delete("a.txt"))
            f.quit()
        """)
        self.assertIn("size 13", out)
        self.assertIn("rest b'456789abc'", out)
        self.assertIn("mkd 200 MKD ok", out)
        self.assertIn("cdup 250 CDUP command successful", out)
        self.assertIn("rput 13 ", out)
        self.assertIn(" True", out)
        self.assertIn("rsme b'56789abcdefghij'", out)
        self.assertIn("dele 250 DELE command successful", out)


class TestLogins(FtpTestCase):

    def test_fresh_challenges_and_failed_logins(self):
        out = self.client("""
            import re, struct, threading
            def challenge(reply):
                return int(re.search(r"\\[([0-9a-f]+)\\]", reply).group(1), 16)
            def answer(c):
                return hashlib.md5(struct.pack("<I", c) + b"secret").hexdigest()[:16]
            g = ftplib.FTP()
            g.connect(%r, 21, timeout=60)
            # Two logins in the same second (tried until they are).
            for _ in range(5):
                second = int(time.time())
                a = challenge(f.sendcmd("USER bob"))
                b = challenge(g.sendcmd("USER bob"))
                if int(time.time()) == second:
                    break
            print("same second", int(time.time()) == second, "differ", a != b)
            try:
                print("replayed", g.sendcmd("PASS " + answer(a)))
            except ftplib.error_perm as e:
                print("replayed", e)
            print("own", f.sendcmd("PASS " + answer(a)))
            # Three wrong passwords on a new connection, while another logs
            # in and fetches a file undelayed.
            replies = []
            def guess():
                g = ftplib.FTP()
                g.connect(%r, 21, timeout=60)
                start = time.monotonic()
                g.sendcmd("USER bob")
                for _ in range(3):
                    try:
                        g.sendcmd("PASS wrong")
                    except ftplib.Error as e:
                        replies.append(str(e))
                try:
                    replies.append(g.getline())
                except (EOFError, OSError) as e:
                    replies.append(type(e).__name__)
                replies.append(g.sock.recv(100))
                replies.append(time.monotonic() - start)
            t = threading.Thread(target=guess)
            t.start()
            time.sleep(0.3)
            start = time.monotonic()
            h = ftplib.FTP()
            h.connect(%r, 21, timeout=60)
            h.login("bob", "secret")
            data = io.BytesIO()
            h.retrbinary("RETR %s/pub/hello.txt", data.write)
            h.quit()
            print("meanwhile", data.getvalue() == b"hello\\nworld\\n", round(time.monotonic() - start, 2),
                  t.is_alive())
            t.join()
            print("guesses", replies)
            f.quit()
        """ % (QUOLL_ADDR, QUOLL_ADDR, QUOLL_ADDR, self.area))
        self.assertIn("same second True differ True", out)
        self.assertIn("replayed 550 Permission denied", out)
        self.assertIn("own 230 bob logged in", out)
        meanwhile = out.split("meanwhile ")[1].split()
        self.assertEqual(meanwhile[0], "True", out)
        self.assertLess(float(meanwhile[1]), 0.9, "a login waited for another connection's pause")
        self.assertEqual(meanwhile[2], "True", "the guesses were over before the other login")
        guesses = eval(out.split("guesses ")[1])
        self.assertEqual(guesses[:4], ["550 Permission denied"] * 3 + ["421 Too many failed logins"], out)
        self.assertEqual(guesses[4], b"", "the connection stayed open")
        self.assertGreaterEqual(guesses[5], 2.9)
        self.assertLess(guesses[5], 6)
        logs = os.path.join(self.q.root, "logs")

        def log():
            names = os.listdir(logs) if os.path.isdir(logs) else []
            return "".join(open(os.path.join(logs, n), encoding="latin-1").read() for n in names)
        # Log lines are written a moment later.
        quollnet.wait_for(lambda: "too many failed logins" in log())
        self.assertEqual(log().count("too many failed logins"), 1, log())
        self.assertRegex(log(), r"192\.0\.2\.1:\d+ - too many failed logins")


class TestListings(FtpTestCase):

    def test_wide_sizes_and_a_ping_during_long_listings(self):
        huge = os.path.join(self.area, "pub", "huge.iso")
        with open(huge, "wb") as f:
            f.truncate(5 * 1024 ** 3)
        if quollnet.have_program("lftp"):
            res = self.ns.run(["lftp", "-u", "reader,pw", "-e", "set net:max-retries 1; set net:timeout 20; "
                               "cls -l; quit", QUOLL_ADDR], timeout=60)
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            self.assertRegex(res.stdout, r" 5368709120 .*huge\.iso")
        many = os.path.join(self.area, "pub", "many")
        os.makedirs(many)
        for i in range(10000):
            os.close(os.open(os.path.join(many, "f%05d.txt" % i), os.O_CREAT | os.O_WRONLY))
        script = """
            import subprocess, re
            f.login("reader", "pw")
            # The first reply shows the ping running; from then on every
            # request goes out while a listing is being made or sent.
            ping = subprocess.Popen(["ping", "-n", "-i", "0.005", %r], stdout=subprocess.PIPE, text=True)
            first = ping.stdout.readline() + ping.stdout.readline()
            counts = []
            for command in ("LIST many", "NLST many", "LIST many"):
                lines = []
                f.retrlines(command, lines.append)
                counts.append(len(lines))
            ping.send_signal(2)
            text = first + ping.communicate(timeout=10)[0]
            print("counts", counts)
            print("rtts", " ".join(re.findall(r"time=([\\d.]+) ms", text)))
            print("loss", re.search(r"(\\d+)%% packet loss", text).group(1))
            f.quit()
        """ % QUOLL_ADDR
        # A listing that holds the processor delays every ping that comes
        # meanwhile (25 ms and more before it took turns). A machine shared
        # with other tests can hold QUOLL back now and then too (the host
        # throttling writes, other programs on its cores), so a late round
        # is measured again: QUOLL's own hold shows in every round.
        late = []
        for _ in range(3):
            out = self.client(script)
            self.assertIn("counts [10001, 10000, 10001]", out)
            self.assertIn("loss 0", out)
            rtts = sorted(float(t) for t in out.split("rtts ")[1].split("\n")[0].split())
            self.assertGreater(len(rtts), 10, out)
            # One late reply alone is the machine's, and even that one is
            # well short of a listing's hold.
            if rtts[-2] < 5.0 and rtts[-1] < 20.0:
                return
            late.append(rtts[-5:])
        self.fail("pings waited during every listing round: %s ms" % late)


class TestLimits(FtpTestCase):
    settings = ["ftpmaxservers 1", "ftptdisc 2"]

    def test_maxservers_and_idle_time_out(self):
        out = self.client("""
            f.login("anonymous", "x")
            g = ftplib.FTP()
            try:
                g.connect(%r, 21, timeout=30)
                print("second", g.getwelcome())
            except ftplib.Error as e:
                print("second", e)
            time.sleep(4)
            try:
                f.voidcmd("NOOP")
                print("still open")
            except (EOFError, OSError, ftplib.Error) as e:
                print("closed", type(e).__name__)
            h = ftplib.FTP()
            h.connect(%r, 21, timeout=30)
            print("third", h.getwelcome()[:4])
            h.quit()
        """ % (QUOLL_ADDR, QUOLL_ADDR))
        self.assertIn("second 421 Too many users (1), try again later", out)
        self.assertIn("closed", out)
        self.assertIn("third 220-", out)


class TestOtherClients(FtpTestCase):

    def test_curl_lists_fetches_and_stores(self):
        if not quollnet.have_program("curl"):
            self.skipTest("needs curl")
        res = self.ns.run(["curl", "-s", "-S", "--max-time", "60", "ftp://reader:pw@%s/" % QUOLL_ADDR])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertRegex(res.stdout, r"-rwxrwxrwx  1  owner group        12 \w{3} [ \d]\d [ \d]\d:\d\d hello.txt")
        res = self.ns.run(["curl", "-s", "-S", "--max-time", "60", "ftp://reader:pw@%s/hello.txt" % QUOLL_ADDR])
        self.assertEqual(res.stdout, "hello\nworld\n")
        up = os.path.join(self.area, "up.txt")
        with open(up, "w") as f:
            f.write("from curl\n")
        res = self.ns.run(["curl", "-s", "-S", "--max-time", "60", "-T", up,
                           "ftp://bob:secret@%s/" % QUOLL_ADDR])
        self.assertEqual(res.returncode, 0, res.stderr)
        with open(os.path.join(self.area, "home", "up.txt")) as f:
            self.assertEqual(f.read(), "from curl\n")
        res = self.ns.run(["curl", "-s", "-S", "--max-time", "60", "-T", up,
                           "ftp://reader:pw@%s/" % QUOLL_ADDR])
        self.assertNotEqual(res.returncode, 0, "a read-only user stored a file")

    def test_lftp_mirror(self):
        if not quollnet.have_program("lftp"):
            self.skipTest("needs lftp")
        dest = os.path.join(self.area, "mirror")
        res = self.ns.run(["lftp", "-u", "reader,pw", "-e",
                           "set net:max-retries 1; set net:timeout 20; ls; get hello.txt -o %s; quit" % dest,
                           QUOLL_ADDR], timeout=120)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("hello.txt", res.stdout)
        with open(dest) as f:
            self.assertEqual(f.read(), "hello\nworld\n")


class TestControl(FtpTestCase):

    def test_bad_control_traffic_and_the_server_keeps_serving(self):
        s = self.ns.run([sys.executable, "-c", textwrap.dedent("""
            import socket
            s = socket.create_connection((%r, 21), timeout=30)
            f = s.makefile("rb")
            def reply():
                lines = []
                while True:
                    line = f.readline().decode("latin-1")
                    lines.append(line)
                    if len(line) < 4 or line[3] == " ":
                        return "".join(lines)
            reply()
            s.sendall(b"A" * 100000 + b"\\r\\n")
            print("long", reply().strip())
            s.sendall(b"NOOP\\n")
            print("lf", reply().strip())
            s.sendall(b"\\xff\\xf4\\xff\\xf2QUIT\\r\\n")
            print("iac", reply().strip())
            s.sendall(b"QUIT\\r\\n")
            print("quit", reply().strip())
        """ % QUOLL_ADDR)], timeout=60)
        self.assertIn("long 500 Command line too long", s.stdout, s.stderr)
        self.assertIn("lf 530 Please log in with USER and PASS", s.stdout)
        self.assertIn("iac 500 Unknown command", s.stdout)
        self.assertIn("quit 221 Goodbye!", s.stdout)
        out = self.client("""
            print(f.login("anonymous", "x"))
            f.quit()
        """)
        self.assertIn("230 Logged in as anonymous", out)
        # The session's process ends a moment after its reply to QUIT.
        quollnet.wait_for(lambda: "FTP Server" not in self.q.command("ps"), step=0.5)
        self.assertNotIn("FTP Server", self.q.command("ps"))


class TestExampleRoot(quollnet.QuollNetTestCase):
    """The bundled example's FTP area, as tools/demo.sh runs it."""

    def test_demo_logins(self):
        root = quollnet.make_root(example=True, name="example")
        env = {"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, self.tap),
               "VEXDRIVES": "F=%s" % os.path.join(root, "ftp")}
        q = self.start_quoll(root=root, env=env, netns=self.ns)
        q.wait_prompt()
        curl = ["curl", "-s", "-S", "--max-time", "30"]
        res = self.ns.run(curl + ["ftp://%s/readme.txt" % QUOLL_ADDR])
        self.assertEqual(res.returncode, 0, res.stderr + q.describe())
        self.assertIn("public FTP area", res.stdout)
        up = os.path.join(os.path.dirname(root), "notes.txt")
        with open(up, "w") as f:
            f.write("notes\n")
        res = self.ns.run(curl + ["-T", up, "ftp://%s/" % QUOLL_ADDR])
        self.assertNotEqual(res.returncode, 0, "the anonymous user stored a file")
        res = self.ns.run(curl + ["-T", up, "ftp://demo:quoll@%s/" % QUOLL_ADDR])
        self.assertEqual(res.returncode, 0, res.stderr + q.describe())
        with open(os.path.join(root, "ftp", "incoming", "notes.txt")) as f:
            self.assertEqual(f.read(), "notes\n")



if __name__ == "__main__":
    quollnet.main()
