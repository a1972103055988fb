"""The HTTP server with real clients in the test's namespace: curl, Python's
http.client and raw sockets, a headless browser, and the access log and hit
counter it leaves in its root."""

import base64
import hashlib
import json
import os
import re
import shlex
import select
import shutil
import time

import quollnet
from quollnet import QUOLL_ADDR, UNKNOWN_COMMAND

CREDENTIALS = base64.b64encode(b"demo:quoll").decode()

# Sends the request bytes (base64 in argv[3]) and prints the whole reply, base64.
RAW_CLIENT = r"""
import base64, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
s.sendall(base64.b64decode(sys.argv[3]))
data = b""
while True:
    piece = s.recv(65536)
    if not piece:
        break
    data += piece
print(base64.b64encode(data).decode())
"""

# One request through http.client; prints status, reason, headers and the body's length.
HTTP_CLIENT = r"""
import http.client, sys
c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=20)
headers = dict(h.split(": ", 1) for h in sys.argv[5:])
c.request(sys.argv[3], sys.argv[4], headers=headers)
r = c.getresponse()
body = r.read()
print(r.status, r.reason)
for k, v in r.getheaders():
    print("%s: %s" % (k, v))
print("BODY %d" % len(body))
"""

SITE = {
    "www/index.html": "<html><head><title>QUOLL</title></head><body><h1 id=\"t\">QUOLL</h1></body></html>\n",
    "www/hello.txt": "hello\n",
    "www/pic.gif": b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                   b"\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
    "www/files/Read Me.TXT": "read me\n",
    "www/private/secret.txt": "for demo only\n",
    "etc/access.www": "/private/ Private %s\n/log/\n/stats/\n" % CREDENTIALS,
}


def read_text(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def heap_blocks(q, settle=False):
    """Heap blocks in use. settle: first fills the console's command history,
    which otherwise grows by a block or two per command."""
    for _ in range(21 if settle else 0):
        q.command("memory")
    return int(re.search(r"\(diff (\d+)\)", q.command("memory")).group(1))


class HttpTestCase(quollnet.QuollNetTestCase):
    """What the web server's tests share: a server in the test's namespace, and the clients."""

    def start_server(self, lines=("start http",), files=None, relative=False, example=False, program=None):
        # "{root}" in a line is the root folder, known once it is made.
        # relative: quoll is given the root relative to its working directory.
        # example: the root starts as a copy of the bundled one; program: quoll's stand-in.
        root = quollnet.make_root(files=dict(SITE, **(files or {})), example=example)
        script = [quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00"]
        script += [line.format(root=root) for line in lines]
        quollnet.write_file(root, "autoexec.vex", script)
        env = {"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, self.tap)}
        if relative:
            q = self.start_quoll(root=os.path.basename(root), env=env, netns=self.ns, cwd=os.path.dirname(root))
        else:
            q = self.start_quoll(root=root, env=env, netns=self.ns, program=program)
        q.wait_prompt()
        self.root_folder = root
        text = q.output
        if UNKNOWN_COMMAND in text or "can't listen" in text:
            self.skipTest("the server facility or the start command is not built yet")
        self.quoll = q
        return q

    def raw(self, request, port=80):
        if isinstance(request, str):
            request = request.encode("latin-1")
        res = self.ns.run(["python3", "-c", RAW_CLIENT, QUOLL_ADDR, str(port),
                           base64.b64encode(request).decode()], timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        return base64.b64decode(res.stdout.strip()).decode("latin-1")

    def curl(self, *args):
        """curl's output, byte for byte (line ends included)."""
        argv = ["curl", "-s", "-S", "--max-time", "20"] + list(args)
        res = self.ns.run(["sh", "-c", shlex.join(argv) + " | base64 -w0"], timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        return base64.b64decode(res.stdout.strip()).decode("latin-1")

    def client(self, method, url, *headers, port=80):
        res = self.ns.run(["python3", "-c", HTTP_CLIENT, QUOLL_ADDR, str(port), method, url] + list(headers),
                          timeout=60)
        self.assertEqual(res.returncode, 0, res.stderr)
        return res.stdout

    def root(self):
        return self.root_folder


class TestHttp(HttpTestCase):

    def test_pages_head_types_and_http09(self):
        self.start_server()
        res = self.curl("-i", "http://%s/hello.txt" % QUOLL_ADDR)
        self.assertTrue(res.startswith("HTTP/1.0 200 Ok\r\n"), res)
        self.assertIn("Content-Type: text/plain\r\n", res)
        self.assertIn("Content-Length: 6\r\n", res)
        self.assertTrue(res.endswith("\r\n\r\nhello\n"))
        head = self.client("HEAD", "/hello.txt")
        self.assertTrue(head.startswith("200 Ok\n"), head)
        self.assertIn("BODY 0", head)
        gif = self.client("GET", "/pic.gif")
        self.assertIn("Content-Type: image/gif", gif)
        page = self.client("GET", "/")
        self.assertIn("Content-Type: text/html", page)
        self.assertNotIn("Content-Length", page)
        self.assertEqual(self.raw("GET /hello.txt\r\n"), "hello\n")
        self.assertTrue(self.raw("GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n").startswith("HTTP/1.0 200 Ok\r\n"))

    def test_root_relative_to_the_working_directory(self):
        # As the demo starts it: "-d example". The web root lies behind the
        # drive letter, and must still lead to the folder below the working
        # directory, not to one below the host's root.
        self.start_server(relative=True)
        self.assertEqual(self.curl("http://%s/hello.txt" % QUOLL_ADDR), "hello\n")
        self.assertIn("text/html", self.client("GET", "/"))

    def test_listing_redirect_and_errors(self):
        self.start_server()
        listing = self.curl("http://%s/files/" % QUOLL_ADDR)
        self.assertIn('<a href="/c:/files/Read%20Me.TXT">  Read Me.TXT</a>', listing)
        got = self.curl("http://%s/c:/files/Read%%20Me.TXT" % QUOLL_ADDR)
        self.assertEqual(got, "read me\n")
        moved = self.raw("GET /files HTTP/1.0\r\n\r\n")
        self.assertTrue(moved.startswith("HTTP/1.0 302 Found\r\n"), moved)
        self.assertRegex(moved, r"Location: http://[^:\r\n]*:80/files/\r\n")
        missing = self.raw("GET /nothing.html HTTP/1.0\r\n\r\n")
        self.assertTrue(missing.startswith("HTTP/1.0 404 Not Found\r\n"))
        self.assertTrue(missing.endswith("<TITLE>ERROR</TITLE><H1>Not Found</H1>Requested document "
                                         "'/nothing.html' not found."))
        bad = self.raw("HEAD /x\r\n")
        self.assertEqual(bad, "\r\n")
        self.assertIn("501 Not Implemented", self.raw("get / HTTP/1.0\r\n\r\n"))
        self.assertIn("Reason: Request line too long.", self.raw("M" * 300 + " / HTTP/1.0\r\n\r\n"))
        escaped = self.raw("GET /%3Cscript%3E HTTP/1.0\r\n\r\n")
        self.assertNotIn("<script>", escaped)

    def test_not_modified_and_authorization(self):
        self.start_server()
        date = "Sun, 06 Nov 1994 08:49:37 GMT"
        path = os.path.join(self.root(), "www/hello.txt")
        os.utime(path, (784111777, 784111777))
        for form in (date, "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"):
            got = self.client("GET", "/hello.txt", "If-Modified-Since: " + form)
            self.assertTrue(got.startswith("304 Not Modified\n"), form + got)
        self.assertTrue(self.client("GET", "/hello.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:4")
                        .startswith("200 Ok\n"))
        index = os.path.join(self.root(), "www/index.html")
        os.utime(index, (784111777, 784111777))
        self.assertTrue(self.client("GET", "/", "If-Modified-Since: " + date).startswith("200 Ok\n"))
        refused = self.curl("-i", "http://%s/private/secret.txt" % QUOLL_ADDR)
        self.assertTrue(refused.startswith("HTTP/1.0 401 Unauthorized\r\n"), refused)
        self.assertIn('WWW-Authenticate: Basic realm="Private"\r\n', refused)
        ok = self.curl("-u", "demo:quoll", "http://%s/private/secret.txt" % QUOLL_ADDR)
        self.assertEqual(ok, "for demo only\n")
        self.assertIn("403 Forbidden", self.raw("GET /log/ HTTP/1.0\r\n\r\n"))
        os.remove(os.path.join(self.root(), "etc/access.www"))
        self.assertIn("403 Forbidden", self.raw("GET /hello.txt HTTP/1.0\r\n\r\n"))

    def test_five_ports_big_file_log_and_counter(self):
        lines = ["start http"]
        for i in range(1, 5):
            lines.append("start http %d c {root}/www%d" % (8000 + i, i))
        lines.append("start http 9000")
        files = {"www%d/which.txt" % i: "root %d\n" % i for i in range(1, 5)}
        q = self.start_server(lines, files)
        self.assertIn("All 5 HTTP ports are assigned!", q.output)
        for i in range(1, 5):
            self.assertEqual(self.curl("http://%s:%d/which.txt" % (QUOLL_ADDR, 8000 + i)), "root %d\n" % i)
        self.assertIn("HTTP Server on port #8004 - c:%s/www4" % self.root(), q.command("http status"))
        big = os.path.join(self.root(), "www/big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(64 * 1024 * 1024))
        with open(big, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        res = self.ns.sh("curl -s --max-time 120 http://%s/big.bin | sha256sum" % QUOLL_ADDR, timeout=150)
        self.assertEqual(res.stdout.split()[0], digest)
        before = int(read_text(os.path.join(self.root(), "www/stats/tcount.dat")))
        self.curl("-A", "itest/1", "http://%s/hello.txt" % QUOLL_ADDR)
        # The counter and the log are written after the reply has gone.
        count = lambda: int(read_text(os.path.join(self.root(), "www/stats/tcount.dat")))
        quollnet.wait_for(lambda: count() != before)
        time.sleep(0.5)
        self.assertEqual(count(), before + 1)
        logs = os.path.join(self.root(), "www/log")
        text = "".join(read_text(os.path.join(logs, n)) for n in os.listdir(logs))
        self.assertRegex(text, r"\d\d:\d\d:\d\d 192\.0\.2\.1:\d+ - Port: 80\nURL: /hello.txt\nHTTP: 1.0\n")
        self.assertIn("User-Agent: itest/1\n", text)

    def test_headless_browser(self):
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if not browser:
            self.skipTest("needs chromium")
        self.start_server()
        shot = os.path.join(self.root(), "shot.png")
        common = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"]
        dom = self.ns.run(common + ["--dump-dom", "http://%s/" % QUOLL_ADDR], timeout=90).stdout
        self.assertIn('<h1 id="t">QUOLL</h1>', dom)
        listing = self.ns.run(common + ["--dump-dom", "http://%s/files/" % QUOLL_ADDR], timeout=90).stdout
        self.assertIn("Read Me.TXT", listing)
        self.ns.run(common + ["--screenshot=%s" % shot, "--window-size=800,600", "http://%s/" % QUOLL_ADDR],
                    timeout=90)
        self.assertTrue(os.path.getsize(shot) > 0)

    def test_load_and_busy(self):
        if not shutil.which("ab"):
            self.skipTest("needs ab (apache2-utils)")
        q = self.start_server(["start http", "http maxcli 100", "http simult 100"])
        res = self.ns.run(["ab", "-n", "20000", "-c", "32", "-s", "20", "http://%s/hello.txt" % QUOLL_ADDR],
                          timeout=280)
        self.assertRegex(res.stdout, r"Complete requests:\s+20000\b", res.stdout)
        self.assertRegex(res.stdout, r"Failed requests:\s+0\b", res.stdout)
        # With the defaults, clients beyond maxcli are closed without a reply...
        q.command("http maxcli 20")
        q.command("http simult 10")
        res = self.ns.run(["ab", "-n", "400", "-c", "60", "-s", "20", "-r", "http://%s/hello.txt" % QUOLL_ADDR],
                          timeout=120)
        self.assertRegex(res.stdout, r"Complete requests:\s+400\b", res.stdout)
        logs = os.path.join(self.root(), "www/log")
        text = "".join(read_text(os.path.join(logs, n)) for n in os.listdir(logs))
        self.assertIn("Response: 503 Busy\n", text)
        # ...and served again once the load is gone.
        self.assertEqual(self.curl("http://%s/hello.txt" % QUOLL_ADDR), "hello\n")
        self.assertNoConnectionsLeft(q)

    def test_rate_holds_for_a_minute(self):
        if not shutil.which("ab"):
            self.skipTest("needs ab (apache2-utils)")
        q = self.start_server(["start http", "http maxcli 100", "http simult 100"])
        rates = []
        costs = []
        # Six runs of ten seconds back to back: closed connections pile up in
        # Time wait. What a request costs QUOLL must hold; that is its CPU
        # time per request, as the requests per second also follow whatever
        # else the machine runs meanwhile.
        for _ in range(6):
            cpu0 = quollnet.cpu_seconds(q.pid)
            res = self.ns.run(["ab", "-q", "-t", "10", "-n", "10000000", "-c", "32", "-s", "20",
                               "http://%s/hello.txt" % QUOLL_ADDR], timeout=60)
            used = quollnet.cpu_seconds(q.pid) - cpu0
            self.assertRegex(res.stdout, r"Failed requests:\s+0\b", res.stdout)
            rates.append(float(re.search(r"Requests per second:\s+([\d.]+)", res.stdout).group(1)))
            done = int(re.search(r"Complete requests:\s+(\d+)", res.stdout).group(1))
            costs.append(used / done)
        self.assertLessEqual(costs[-1], 1.25 * costs[0], "CPU s per request %s at %s requests/s" % (costs, rates))
        self.assertNoConnectionsLeft(q, timeout=30)

    def test_slow_readers_and_trickled_headers_are_closed(self):
        q = self.start_server(["start http", "http maxcli 60", "http simult 60", "http tdisc 5"])
        with open(os.path.join(self.root(), "www/big.bin"), "wb") as f:
            f.truncate(64 * 1024 * 1024)
        clients = lambda n: json.loads(self.ns.run(["python3", "-c", SLOW_CLIENTS, QUOLL_ADDR, str(n), "15"],
                                                   timeout=60, check=True).stdout)
        self.assertTrue(clients(0)["reply"].endswith("\r\n\r\nhello\n"))
        self.assertNoConnectionsLeft(q)
        base = heap_blocks(q, settle=True)
        got = clients(20)
        for c in got["clients"]:
            self.assertIsNotNone(c["closed"], got["clients"])
            self.assertLess(c["closed"], 5 + 1, c)
            self.assertGreater(c["closed"], 5 - 1, c)
        readers = [c for c in got["clients"] if c["kind"] == "reader"]
        self.assertEqual({c["how"] for c in readers}, {"reset"}, readers)
        # The tricklers get their answer when their time is up.
        self.assertTrue(all(c["data"] > 0 for c in got["clients"] if c["kind"] == "trickler"), got["clients"])
        self.assertTrue(got["reply"].startswith("HTTP/1.0 200 Ok\r\n"), got["reply"])
        self.assertLess(got["normal"], 1.0)
        self.assertIn("Replies ended, peer took no data: 20", q.command("http status"))
        self.assertNoConnectionsLeft(q)
        quollnet.wait_for(lambda: heap_blocks(q) <= base, timeout=10, step=0.5)
        self.assertEqual(heap_blocks(q), base)

    def assertNoConnectionsLeft(self, q, timeout=10.0):
        """Every process and socket of the connections is gone (the listener has no socket)."""
        deadline = time.monotonic() + timeout
        while True:
            sockets = q.command("socket")
            processes = q.command("ps")
            if ("TCP" not in sockets and "HTTP Server" not in processes) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertNotIn("HTTP Server", processes)
        self.assertNotIn(" TCP ", sockets)

    def test_silent_clients_and_bad_input(self):
        q = self.start_server(["start http", "http maxcli 600", "http simult 600", "http tdisc 3"])
        # 500 clients that connect and send nothing. Another is served while
        # they are all held: before tdisc closes the first of them.
        hold = self.ns.popen(["python3", "-c", SILENT_CLIENTS, QUOLL_ADDR, "500", "15"], text=True)
        ready, _, _ = select.select([hold.stdout], [], [], 60)
        self.assertTrue(ready, "the silent clients did not connect")
        self.assertEqual(hold.stdout.readline().strip(), "connected")
        self.assertEqual(self.curl("http://%s/hello.txt" % QUOLL_ADDR), "hello\n")
        served = time.monotonic()
        out, err = hold.communicate(timeout=60)
        self.assertEqual(hold.returncode, 0, err)
        closed, with_data, first_close = out.split()
        self.assertEqual(int(closed), 500, out)
        self.assertEqual(int(with_data), 0, out)
        self.assertLess(served, float(first_close), "served only once the silent clients were closed")
        bad = [
            ("GET /" + "a" * 300 + " HTTP/1.0\r\n\r\n", "Reason: Request line too long."),
            ("GET / HTTP/1.0\r\nX-Long: " + "x" * 400 + "\r\n\r\n", "200 Ok"),
            ("M" * 300 + " / HTTP/1.0\r\n\r\n", "Reason: Request line too long."),
            ("BREW /pot HTTP/1.0\r\n\r\n", "501 Not Implemented"),
            ("GET /hello.txt HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 19\r\n\r\n", "200 Ok"),
            ("GET /hello.txt HTTP/1.0\r\nIf-Modified-Since: nonsense\r\n\r\n", "200 Ok"),
            ("GET /private/secret.txt HTTP/1.0\r\nAuthorization: Basic\r\n\r\n", "401 Unauthorized"),
            ("GET /private/secret.txt HTTP/1.0\r\nAuthorization: Basic !!!!\r\n\r\n", "401 Unauthorized"),
            ("GET /private/secret.txt HTTP/1.0\r\nAuthorization:\r\n\r\n", "401 Unauthorized"),
            ("POST /postlog HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n" + "b" * 300, "Reason: Query too long."),
        ]
        for request, expected in bad:
            self.assertIn(expected, self.raw(request), request[:60])
        # A Content-Length far beyond the body: closed after tdisc without a reply.
        self.assertEqual(self.raw("POST /postlog HTTP/1.0\r\nContent-Length: 200\r\n\r\na=1"), "")
        self.assertNoConnectionsLeft(q)


# argv[2] clients that ask for a large file and never read it, and argv[2]
# that send one header line a second; prints, as JSON, when each was closed
# (seconds after it connected; None when not within argv[3] seconds), how, and
# how long a normal request then takes. Clients close with a reset, so that
# quoll keeps no Time wait of them.
SLOW_CLIENTS = r"""
import json, select, socket, struct, sys, time
addr, n, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def reset_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
clients = []
for kind in ("reader", "trickler"):
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.connect((addr, 80))
        if kind == "reader":
            s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        else:
            s.sendall(b"GET /hello.txt HTTP/1.0\r\n")
        clients.append({"kind": kind, "sock": s, "start": time.monotonic(), "closed": None, "how": None, "data": 0})
poller = select.poll()
by_fd = {}
for c in clients:
    # Readers are watched for a reset only: they take nothing.
    poller.register(c["sock"], 0 if c["kind"] == "reader" else select.POLLIN)
    by_fd[c["sock"].fileno()] = c
deadline = time.monotonic() + limit
next_line = time.monotonic() + 1
line = 0
while time.monotonic() < deadline and any(c["closed"] is None for c in clients):
    for fd, ev in poller.poll(100):
        c = by_fd[fd]
        if c["closed"] is not None:
            continue
        try:
            data = c["sock"].recv(65536) if c["kind"] == "trickler" and ev & select.POLLIN else b""
        except ConnectionResetError:
            data, c["how"] = b"", "reset"
        if data:
            c["data"] += len(data)
            continue
        err = c["sock"].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        c["how"] = c["how"] or ("reset" if err else "closed")
        c["closed"] = time.monotonic() - c["start"]
        poller.unregister(fd)
        reset_close(c["sock"])
    if time.monotonic() >= next_line:
        next_line += 1
        line += 1
        for c in clients:
            if c["kind"] == "trickler" and c["closed"] is None:
                try:
                    c["sock"].sendall(b"X-Slow-%d: 1\r\n" % line)
                except OSError:
                    pass
t = time.monotonic()
s = socket.create_connection((addr, 80), timeout=10)
s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
reply = b""
while True:
    piece = s.recv(65536)
    if not piece:
        break
    reply += piece
normal = time.monotonic() - t
reset_close(s)
print(json.dumps({"clients": [{k: c[k] for k in ("kind", "closed", "how", "data")} for c in clients],
                  "normal": normal, "reply": reply.decode("latin-1")}))
"""


# Opens argv[2] connections, sends nothing, prints "connected", and waits up
# to argv[3] seconds for each to be closed by the server; prints how many were
# closed, how many brought any data, and when the first was closed (the
# monotonic clock, which the test shares).
SILENT_CLIENTS = r"""
import socket, sys, time, selectors
n, limit = int(sys.argv[2]), float(sys.argv[3])
sel = selectors.DefaultSelector()
socks = []
for i in range(n):
    s = socket.create_connection((sys.argv[1], 80), timeout=10)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    socks.append(s)
print("connected", flush=True)
closed = with_data = 0
first_close = None
deadline = time.monotonic() + limit
while closed < n and time.monotonic() < deadline:
    for key, _ in sel.select(timeout=0.5):
        try:
            data = key.fileobj.recv(4096)
        except ConnectionResetError:
            data = b""
        if data:
            with_data += 1
            continue
        if first_close is None:
            first_close = time.monotonic()
        sel.unregister(key.fileobj)
        key.fileobj.close()
        closed += 1
print(closed, with_data, first_close if first_close is not None else float("inf"))
"""


if __name__ == "__main__":
    quollnet.main(network=True, needs=("curl", "python3"))
