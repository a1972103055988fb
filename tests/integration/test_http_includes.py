"""Server-side includes and the built-in functions with real clients in the
test's namespace: curl, a headless browser on the bundled demo page,
ImageMagick decoding the counter image, and bad pages and requests."""

import base64
import json
import os
import re
import shutil
import tempfile
import time

import quollnet
from quollnet import QUOLL_ADDR
from test_http import HttpTestCase

# The digits of the counter image, 15 rows each; bit 0 is the leftmost pixel.
GLYPHS = [
    "ff ff ff c3 99 99 99 99 99 99 99 99 c3 ff ff", "ff ff ff cf c7 cf cf cf cf cf cf cf cf ff ff",
    "ff ff ff c3 99 9f 9f cf e7 f3 f9 f9 81 ff ff", "ff ff ff c3 99 9f 9f c7 9f 9f 9f 99 c3 ff ff",
    "ff ff ff cf cf c7 c7 cb cb cd 81 cf 87 ff ff", "ff ff ff 81 f9 f9 f9 c1 9f 9f 9f 99 c3 ff ff",
    "ff ff ff c7 f3 f9 f9 c1 99 99 99 99 c3 ff ff", "ff ff ff 81 99 9f 9f cf cf e7 e7 f3 f3 ff ff",
    "ff ff ff c3 99 99 99 c3 99 99 99 99 c3 ff ff", "ff ff ff c3 99 99 99 99 83 9f 9f cf e3 ff ff",
]

ERROR = "[error in directive]"

PAGES = {
    "www/edge.html": 'a<!--#echo var="HOSTNAME"-->b\n<!--#echo var="hostname"-->\n',
    "www/i.html": '<!--#echo icount="seq.cnt"-->',
    "www/d.html": '<!--#echo dcount="seq.cnt"-->',
    "www/s.html": '[<!--#echo scount="seq.cnt"-->]',
    "www/list.html": '<!--#include virtual="/files/"-->',
    "www/exec.html": '<!--#exec cgi="counter.xbm?page.cnt"-->\n<!--#exec cgi="nothing"-->\n',
    "www/fsize.html": '<!--#fsize file="hello.txt" -->',
    "www/vars.html": "".join('%s=<!--#echo var="%s"-->\n' % (v, v) for v in (
        "DATE_LOCAL", "DATE_GMT", "HOSTNAME", "DOCUMENT_URI", "DOCUMENT_NAME", "LAST_MODIFIED", "TOTAL_HITS",
        "REQ_FROM", "REQ_REFERER", "REQ_AGENT", "NO_SUCH")),
    "www/open.html": 'x<!--#echo var="HOSTNAME"\ny\n',
    # The directive starts 18 characters before the end of the first
    # 255-character piece.
    "www/cut.html": "." * 237 + '<!--#echo var="HOSTNAME"-->z\n',
    "www/counter.xbm": "#define plain_file 1\n",
}

# Runs the requests (a JSON list in argv[3] of base64 texts, each with the
# number of "b" bytes that follow it) one after the other and prints the
# replies (a JSON list of base64 texts). Each connection
# is closed with a reset once the reply has ended, so that no connection of
# QUOLL's waits in Time wait afterwards. A body is sent while the reply is
# read, so that a reply to a request the server stops reading is not lost.
BATCH_CLIENT = r"""
import base64, json, select, socket, struct, sys
replies = []
for text, padding in json.loads(sys.argv[3]):
    data = base64.b64decode(text) + b"b" * padding
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
    s.setblocking(False)
    got = b""
    while True:
        r, w, _ = select.select([s], [s] if data else [], [], 30)
        if not r and not w:
            break
        if w:
            try:
                data = data[s.send(data[:65536]):]
            except OSError:
                data = b""
        if r:
            try:
                piece = s.recv(65536)
            except OSError:
                break
            if not piece:
                break
            got += piece
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    replies.append(base64.b64encode(got).decode())
print(json.dumps(replies))
"""

# Fetches argv[3] reading 4 KiB each 20 ms; prints the reply's length and
# the monotonic time it ended.
SLOW_CLIENT = r"""
import socket, struct, sys, time
s = socket.create_connection((sys.argv[1], 80), timeout=30)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.sendall(("GET %s HTTP/1.0\r\n\r\n" % sys.argv[3]).encode())
n = 0
while True:
    piece = s.recv(4096)
    if not piece:
        break
    n += len(piece)
    time.sleep(0.02)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
print(n, time.monotonic())
"""


def body(reply):
    return reply.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in reply else reply


class TestHttpIncludes(HttpTestCase):

    def url(self, path, port=80):
        return "http://%s:%d%s" % (QUOLL_ADDR, port, path)

    def batch(self, requests, port=80):
        """requests: texts, or (text, number of "b" bytes after it)."""
        texts = [[base64.b64encode(r.encode("latin-1")).decode(), 0] if isinstance(r, str)
                 else [base64.b64encode(r[0].encode("latin-1")).decode(), r[1]] for r in requests]
        res = self.ns.run(["python3", "-c", BATCH_CLIENT, QUOLL_ADDR, str(port), json.dumps(texts)], timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr)
        return [base64.b64decode(t).decode("latin-1") for t in json.loads(res.stdout)]

    def stats(self, name):
        with open(os.path.join(self.root(), "www/stats", name)) as f:
            return f.read()

    def test_directives_functions_and_variables(self):
        q = self.start_server(files=PAGES)
        got = self.curl(self.url("/edge.html"))
        name = got.split("\n")[0][1:-1]
        self.assertTrue(name, got)
        self.assertEqual(got, "a%sb\n%s\n" % (name, name))
        # icount on a missing file, then dcount, then scount.
        self.assertEqual(self.curl(self.url("/i.html")), "1")
        self.assertEqual(self.curl(self.url("/d.html")), "1")
        self.assertEqual(self.stats("seq.cnt"), "1")
        self.assertEqual(self.curl(self.url("/s.html")), "[]")
        self.assertEqual(self.stats("seq.cnt"), "2")
        listing = self.curl(self.url("/list.html"))
        self.assertRegex(listing, r'^<PRE>\n\[FILE\]<a href="/c:/files/Read%20Me.TXT">  Read Me.TXT</a>\s+8 bytes'
                                  r'   \d\d \w{3} \d{4}\n</PRE>\n$')
        # file= only with absinclude on.
        absolute = 'x<!--#include file="%s/www/hello.txt"-->' % self.root()
        quollnet.write_file(self.root(), "www/abs.html", absolute)
        self.assertEqual(self.curl(self.url("/abs.html")), "x" + ERROR)
        self.assertIn("Abs. include allowed: on", q.command("http absinclude on") + q.command("http absinclude"))
        self.assertEqual(self.curl(self.url("/abs.html")), "xhello\n")
        self.assertEqual(self.curl(self.url("/exec.html")),
                         "[This function can't be used here]\n[Cgi function 'nothing' is not available]\n")
        self.assertEqual(self.curl(self.url("/fsize.html")), '<!--#fsize file="hello.txt" -->')
        self.assertEqual(self.curl(self.url("/open.html")), "x%sy\n" % name)
        self.assertEqual(self.curl(self.url("/cut.html")), "." * 237 + ERROR + 'TNAME"-->z\n')
        failed = self.curl("-i", self.url("/postlog?x"))
        self.assertTrue(failed.startswith("HTTP/1.0 500 Internal Error\r\n"), failed)
        self.assertTrue(failed.endswith("<H1>Internal Error</H1>Invalid Method."), failed)
        self.assertEqual(self.curl(self.url("/counter.xbm")), "#define plain_file 1\n")
        posted = self.curl("-i", "-d", "a=1&b=2", "-H", "From: poster@example.org", self.url("/postlog"))
        self.assertTrue(posted.startswith("HTTP/1.0 202 Accepted\r\n"), posted)
        self.assertTrue(posted.endswith("<TITLE>Ok</TITLE><H1>POST OK</H1>Your post has been accepted and logged."))
        log = read(os.path.join(self.root(), "www/postlog.dat"))
        self.assertRegex(log, r"^\*\*\* Entry #1:\nFrom: poster@example.org\nDate: \w{3}, \d\d \w{3} \d{4} "
                              r"\d\d:\d\d:\d\d \w*\n\na=1\nb=2\n\n\n$")
        # Every variable, the request's headers from curl's own options.
        page = self.curl("-A", "agent <i>1</i>", "-e", "http://ref.example/?a&b", "-H", "From: me@example.org",
                         self.url("/vars.html"))
        values = dict(line.split("=", 1) for line in page.split("\n") if "=" in line)
        self.assertRegex(values["DATE_LOCAL"], r"^\w{3}, \d\d \w{3} 20\d\d \d\d:\d\d:\d\d \w*$")
        self.assertRegex(values["DATE_GMT"], r"^\w{3}, \d\d \w{3} 20\d\d \d\d:\d\d:\d\d GMT$")
        self.assertEqual(values["HOSTNAME"], name)
        self.assertEqual(values["DOCUMENT_URI"], "/vars.html")
        self.assertEqual(values["DOCUMENT_NAME"], "vars.html")
        modified = time.strftime("%a, %d %b %Y %H:%M:%S",
                                 time.localtime(os.stat(os.path.join(self.root(), "www/vars.html")).st_mtime))
        self.assertTrue(values["LAST_MODIFIED"].startswith(modified), values["LAST_MODIFIED"])
        self.assertGreater(int(values["TOTAL_HITS"]), 10)
        self.assertEqual(values["REQ_FROM"], "me@example.org")
        self.assertEqual(values["REQ_REFERER"], "http://ref.example/?a&amp;b")
        self.assertEqual(values["REQ_AGENT"], "agent &lt;i&gt;1&lt;/i&gt;")
        self.assertEqual(values["NO_SUCH"], ERROR)
        # HEAD sends the headers and runs no directive.
        head = self.curl("-I", self.url("/i.html"))
        self.assertIn("Content-Type: text/html\r\n", head)
        self.assertEqual(self.stats("seq.cnt"), "2")

    def test_includes_keep_the_access_rules(self):
        # A page that anyone may fetch shows what lies behind a rule only to
        # a reader whose credentials the rule takes: by name, by listing and
        # through a link.
        self.start_server(files={
            "www/peek.html": '<!--#include virtual="/private/secret.txt"-->|'
                             '<!--#include virtual="/private/"-->|'
                             '<!--#include virtual="/way/secret.txt"-->\n'})
        os.symlink("private", os.path.join(self.root(), "www/way"))
        self.assertEqual(self.curl(self.url("/peek.html")), "|".join([ERROR] * 3) + "\n")
        got = self.curl("-u", "demo:quoll", self.url("/peek.html"))
        self.assertTrue(got.startswith("for demo only\n|<PRE>"), got)
        self.assertTrue(got.endswith("</PRE>\n|for demo only\n\n"), got)

    def test_counter_image_decoded(self):
        if not shutil.which("identify"):
            self.skipTest("needs ImageMagick")
        self.start_server(files={"www/stats/page.cnt": "7"})
        reply = self.curl("-i", self.url("/counter.xbm?page.cnt+inv+noinc"))
        self.assertIn("Content-Type: image/x-xbitmap\r\n", reply)
        xbm = body(reply)
        self.assertTrue(xbm.startswith("#define c_width 32\n#define c_height 11\nstatic char c_bits[] = {\n"), xbm)
        self.assertEqual(self.stats("page.cnt"), "7")
        self.assertEqual(self.decoded(xbm), self.drawn("0007", inverted=True))
        quollnet.write_file(self.root(), "www/stats/page.cnt", "6")
        upright = body(self.curl("-i", self.url("/counter.xbm?page.cnt")))
        self.assertEqual(self.stats("page.cnt"), "7")
        self.assertEqual(self.decoded(upright), self.drawn("0007", inverted=False))

    def decoded(self, xbm):
        """The image's pixels as ImageMagick reads them: rows of 0 and 1, 1 black."""
        path = os.path.join(self.root(), "image.xbm")
        with open(path, "w", encoding="latin-1") as f:
            f.write(xbm)
        res = quollnet.run(["convert", path, "-compress", "none", "pbm:-"], timeout=60)
        words = res.stdout.split()
        self.assertEqual(words[0], "P1", res.stdout[:200])
        width, height = int(words[1]), int(words[2])
        bits = "".join(words[3:])
        return [bits[r * width:(r + 1) * width] for r in range(height)]

    @staticmethod
    def drawn(digits, inverted):
        rows = range(2, 13) if inverted else range(15)
        out = []
        for r in rows:
            line = ""
            for d in digits:
                byte = int(GLYPHS[int(d)].split()[r], 16)
                if inverted:
                    byte ^= 0xFF
                line += "".join(str((byte >> x) & 1) for x in range(8))
            out.append(line)
        return out

    def test_demo_page_in_a_browser(self):
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if not browser:
            self.skipTest("needs chromium")
        example = {rel: read(os.path.join(quollnet.EXAMPLE_ROOT, rel)) for rel in ("etc/access.www", "www/index.html")}
        post = ('<html><body><form id="f" method="post" action="/postlog"><input name="name" value="browser">'
                '<input name="note" value="hello there"></form>'
                '<script>document.getElementById("f").submit();</script></body></html>')
        self.start_server(files=dict(example, **{"www/post.html": post}), example=True)
        common = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"]
        dom = self.ns.run(common + ["--dump-dom", self.url("/ssi.html")], timeout=90).stdout
        self.assertRegex(dom, r'<b id="host">[^<]+</b>')
        self.assertRegex(dom, r'<span id="date">\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \w*\n?</span>')
        self.assertIn('<b id="count">1</b>', dom)
        self.assertIn("readme.txt", dom)
        self.assertIn("<pre>", dom.lower())
        self.assertRegex(dom, r'<p id="footer">QUOLL\'s example pages\. This footer is included by\s+/ssi\.html\. '
                              r'It was last changed\s+\w{3}, \d\d')
        self.assertNotIn("<!--#", dom)
        posted = self.ns.run(common + ["--virtual-time-budget=10000", "--dump-dom", self.url("/post.html")],
                             timeout=90).stdout
        self.assertIn("POST OK", posted)
        log = read(os.path.join(self.root(), "www/postlog.dat"))
        self.assertIn("\nname=browser\nnote=hello there\n", log)
        # The log lies in the document root; the example's access file keeps it private.
        self.assertTrue(self.curl("-i", self.url("/postlog.dat")).startswith("HTTP/1.0 403 Forbidden\r\n"))
        agent = '<script>document.title="pwned"</script>'
        dom = self.ns.run(common + ["--user-agent=" + agent, "--dump-dom", self.url("/ssi.html")], timeout=90).stdout
        self.assertIn("<title>Server-side includes</title>", dom)
        self.assertIn('<code id="agent">&lt;script&gt;document.title="pwned"&lt;/script&gt;</code>', dom)
        self.assertNotIn("<script", dom)
        shot = os.path.join(self.root(), "shot.png")
        self.ns.run(common + ["--screenshot=%s" % shot, "--window-size=800,1000", self.url("/ssi.html")], timeout=90)
        self.assertGreater(os.path.getsize(shot), 0)

    def test_bad_pages_and_requests(self):
        # Port 8080's root is a full tmpfs, mounted in QUOLL's own mount
        # namespace (the one "ip netns exec" makes) by a stand-in program.
        wrapper_dir = tempfile.mkdtemp(prefix="quoll-full-")
        quollnet.register_cleanup(shutil.rmtree, wrapper_dir, True)
        wrapper = os.path.join(wrapper_dir, "quoll")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nfull="$2/full"\n'
                    'if mount -t tmpfs -o size=16k tmpfs "$full"; then\n'
                    '  head -c 65536 /dev/zero > "$full/fill" 2>/dev/null\n'
                    '  touch "$2/full.mounted"\nfi\n'
                    'exec %s "$@"\n' % quollnet.QUOLL_PROGRAM)
        os.chmod(wrapper, 0o755)
        # A page of 10,000 directives: 300 KB of dates, read slowly.
        many = '<!--#echo var="DATE_LOCAL"-->' * 10000
        pages = {
            "www/self.html": 's<!--#include virtual="/self.html"-->',
            "www/r1.html": '1<!--#include virtual="/r2.html"-->',
            "www/r2.html": '2<!--#include virtual="/r3.html"-->',
            "www/r3.html": '3<!--#include virtual="/r1.html"-->',
            "www/count.html": '<!--#echo icount="../../x"-->',
            "www/many.html": many,
            "www/%2e%2e/in.txt": "literal",
            "www/literal.html": '<!--#include virtual="/%2e%2e/in.txt"-->',
            "full/.keep": "",
        }
        attacks = ["/../outside.txt", "/sub/../../outside.txt", "../outside.txt", "x/y.txt", "/leak.txt",
                   "/out/outside.txt", "/" + "a" * 200, None]
        for i, path in enumerate(attacks):
            pages["www/a%d.html" % i] = '<!--#include virtual="%s"-->' % path if path else ""
        q = self.start_server(["start http", "start http 8080 c {root}/full"], files=pages, program=wrapper)
        root = self.root()
        top = os.path.dirname(root)
        # Beside the document root (www), in QUOLL's own root.
        outside = os.path.join(root, "outside.txt")
        quollnet.write_file(root, "outside.txt", "TOP SECRET")
        os.makedirs(os.path.join(root, "www/sub"), exist_ok=True)
        os.symlink(outside, os.path.join(root, "www/leak.txt"))
        os.symlink(root, os.path.join(root, "www/out"))
        quollnet.write_file(root, "www/a%d.html" % (len(attacks) - 1), '<!--#include virtual="%s"-->' % outside)
        before = os.stat(outside)
        # The heap's figure once the network has been used (the ARP entry for the client is kept).
        self.assertEqual(body(self.batch(["GET /hello.txt HTTP/1.0\r\n\r\n"])[0]), "hello\n")
        start_heap = heap_blocks(q)

        slow = self.ns.popen(["python3", "-c", SLOW_CLIENT, QUOLL_ADDR, "80", "/many.html"], text=True)
        replies = self.batch(["GET /a%d.html HTTP/1.0\r\n\r\n" % i for i in range(len(attacks))] + [
            "GET /literal.html HTTP/1.0\r\n\r\n",
            "GET /self.html HTTP/1.0\r\n\r\n",
            "GET /r1.html HTTP/1.0\r\n\r\n",
            "GET /count.html HTTP/1.0\r\n\r\n",
            form_post("t=x%0D%0A*** Entry #1:%0AFrom: forged&u=2"),
            ("POST /postlog HTTP/1.0\r\nContent-Length: 10000000\r\n\r\n", 10000000),
        ])
        served_at = time.monotonic()
        for i, reply in enumerate(replies[:len(attacks)]):
            self.assertEqual(body(reply), ERROR, attacks[i])
        literal, itself, ring, count, entry, huge = (body(r) for r in replies[len(attacks):])
        self.assertEqual(literal, "literal")
        self.assertEqual(itself, "s" * 9 + ERROR)
        self.assertEqual(ring, "123123123" + ERROR)
        self.assertEqual(count, ERROR)
        self.assertTrue(entry.startswith("<TITLE>Ok</TITLE>"), entry)
        self.assertEqual(huge, "<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: Query too long.")
        log = read(os.path.join(root, "www/postlog.dat"))
        self.assertEqual(re.findall(r"^\*\*\* Entry #\d+:$", log, re.M), ["*** Entry #1:"], log)
        self.assertIn("\nt=x%0D%0A*** Entry #1:%0AFrom: forged\nu=2\n\n\n", log)
        # The slow reader of the big page was still being served meanwhile.
        out, err = slow.communicate(timeout=60)
        length, ended = out.split()
        self.assertGreater(int(length), 10000 * 29)
        self.assertLess(served_at, float(ended), "the other clients waited for the big page")
        # A form for the full root: 500, and other pages are still served.
        self.assertTrue(os.path.exists(os.path.join(root, "full.mounted")), "the tmpfs was not mounted")
        full, hello = self.batch([form_post("a=1")], port=8080) + self.batch(["GET /hello.txt HTTP/1.0\r\n\r\n"])
        self.assertTrue(full.startswith("HTTP/1.0 500 Internal Error\r\n"), full)
        self.assertTrue(full.endswith("<H1>Internal Error</H1>Can't write logfile!."), full)
        self.assertEqual(body(hello), "hello\n")
        # Nothing outside the roots was touched or made.
        self.assertEqual(os.stat(outside).st_mtime_ns, before.st_mtime_ns)
        self.assertEqual(os.listdir(top), ["root"])
        self.assertEqual(sorted(n for n in os.listdir(os.path.join(root, "www/stats")) if not n.startswith(".")),
                         ["postlog.cnt", "tcount.dat"])
        self.assertFalse(os.path.exists(os.path.join(root, "x")) or os.path.exists(os.path.join(root, "www/x")))
        # Once every connection has gone, the heap holds what it held before.
        deadline = time.monotonic() + 40
        while "Time wait" in q.command("tcp status") and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(heap_blocks(q), start_heap)


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def heap_blocks(q):
    """Heap blocks in use (allocs - frees), once the figure holds: the
    console's command history grows by a block or two a command until it
    is full."""
    figures = []
    for _ in range(60):
        m = re.search(r"allocs \d+, frees \d+ \(diff (\d+)\)", q.command("memory"))
        figures.append(int(m.group(1)) if m else None)
        if len(figures) >= 3 and figures[-1] == figures[-2] == figures[-3]:
            break
    return figures[-1]


def form_post(form):
    return "POST /postlog HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" % (len(form), form)


if __name__ == "__main__":
    quollnet.main(network=True, needs=("curl", "python3"))
