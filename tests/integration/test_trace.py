"""The packet tracer with real Linux clients on the tap: the decoded lines of
ping, curl, dig, ARP and fragments on the console, the trace words, dumps,
trace files with their colours, and pcap trace files beside tcpdump's own
capture, read back by tcpdump and tshark."""

import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pcaputil  # noqa: E402
import quollnet  # noqa: E402
import rawip  # noqa: E402
import ttyscreen  # noqa: E402

KERNEL, QUOLL = quollnet.KERNEL_ADDR, quollnet.QUOLL_ADDR
SETUP = ["ifconfig eth0 netmask ffffff00", "strace off"]
STAMP = r"\n\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} - eth0 "


class TraceCase(quollnet.QuollNetTestCase):

    def start(self, lines=(), args=()):
        self.q = self.start_net_quoll(list(SETUP) + list(lines), args=args)
        return self.q

    def traced(self, action, settle=0.5):
        """What the console shows while action runs (and a moment after)."""
        start = self.q.mark()
        action()
        time.sleep(settle)
        self.q.send("")
        self.q.wait_prompt()
        return self.q.output_since(start)

    def curl_refused(self):
        self.ns.run(["curl", "-s", "-m", "3", "http://%s:8080/" % QUOLL])

    def dig(self):
        self.ns.run(["dig", "+tries=1", "+time=1", "@" + QUOLL, "example.test"], timeout=10)


class TraceConsoleTest(TraceCase):

    def test_real_clients_give_their_lines(self):
        q = self.start()
        self.assertEqual(q.command("trace eth0 11"), "eth0: input output (headers only)\n")
        text = self.traced(lambda: self.ping(count=1))
        self.assertRegex(text, STAMP + r"recv:\nEther: len 42 [0-9a-f:]{17}->ff:ff:ff:ff:ff:ff type ARP\n"
                         r"ARP: len 28 hwtype 10 Mb Ethernet prot IP op REQUEST\n"
                         r"sender IPaddr 192\.0\.2\.1 hwaddr [0-9a-f:]{17}\n"
                         r"target IPaddr 192\.0\.2\.2 hwaddr 00:00:00:00:00:00\n")
        self.assertRegex(text, STAMP + r"sent:\nEther: len 60 [0-9a-f:]{17}->[0-9a-f:]{17} type ARP\n"
                         r"ARP: len 46 hwtype 10 Mb Ethernet prot IP op REPLY\n")
        self.assertRegex(text, r"IP: len 84 192\.0\.2\.1->192\.0\.2\.2 ihl 20 ttl 64 DF prot ICMP\n"
                         r"ICMP: type Echo Request id \d+ seq 1\n")
        self.assertRegex(text, r"IP: len 84 192\.0\.2\.2->192\.0\.2\.1 ihl 20 ttl \d+ prot ICMP\n"
                         r"ICMP: type Echo Reply id \d+ seq 1\n")
        self.assertNotIn("CHECKSUM", text)

        text = self.traced(self.curl_refused)
        self.assertRegex(text, r"prot TCP\nTCP: (\d+)->8080 Seq x[0-9a-f]+ SYN Wnd \d+ MSS 1460\n")
        self.assertRegex(text, r"TCP: 8080->\d+ Seq x[0-9a-f]+( Ack x[0-9a-f]+)?( ACK)? RST Wnd \d+\n")
        self.assertNotRegex(text, r"SYN Wnd \d+ MSS 1460 .*Ack")

        text = self.traced(self.dig)
        self.assertRegex(text, r"prot UDP\nUDP: len \d+ (\d+)->53 Data \d+\n")
        self.assertRegex(text, r"ICMP: type Unreachable code Port\nReturned IP: len \d+ 192\.0\.2\.1->192\.0\.2\.2 "
                         r"ihl 20 ttl 64( DF)? prot UDP\nUDP: len \d+ \d+->53 Data \d+\n")

        text = self.traced(lambda: self.ping(count=1, extra=["-s", "3000"]))
        self.assertRegex(text, r"IP: len 1500 192\.0\.2\.1->192\.0\.2\.2 ihl 20 ttl 64 id (\d+) offs 0 MF prot ICMP\n"
                         r"ICMP: type Echo Request")
        # The second fragment: its line, and no transport line after it.
        self.assertRegex(text, r"IP: len 1500 192\.0\.2\.1->192\.0\.2\.2 ihl 20 ttl 64 id \d+ offs 1480 MF\n\n")
        self.assertRegex(text, r"IP: len \d+ 192\.0\.2\.1->192\.0\.2\.2 ihl 20 ttl 64 id \d+ offs 2960\n\n")

    def test_words_broadcasts_and_dumps(self):
        q = self.start()
        words = [("off", "eth0: tracing off"), ("i", "eth0: input (headers only)"),
                 ("-b", "eth0: input - no broadcasts (headers only)"),
                 ("1011", "eth0: input output - no broadcasts (headers only)"),
                 ("-o", "eth0: input - no broadcasts (headers only)")]
        for word, shown in words:
            self.assertEqual(q.command("trace eth0 %s" % word), shown + "\n")
        self.assertIn("eth0: input - no broadcasts (headers only)\n", q.command("trace"))
        # A received broadcast prints nothing at all, not even its header line.
        arping = lambda: self.ns.run(["arping", "-c", "1", "-w", "2", "-I", self.tap, QUOLL], timeout=10)
        self.assertNotIn("recv:", self.traced(arping))
        self.assertIn("recv:", self.traced(lambda: self.ping(count=1)))
        q.command("trace eth0 b")
        self.assertIn("op REQUEST", self.traced(arping))

        q.command("trace eth0 ascii")
        text = self.traced(lambda: self.ping(count=1, extra=["-p", "41", "-s", "40"]))
        # After the headers what is left, as characters: the sender's stamp, the pattern.
        self.assertRegex(text, r"ICMP: type Echo Request id \d+ seq 1\n0000  .{16}A{24}\n")
        q.command("trace eth0 hex")
        text = self.traced(lambda: self.ping(count=1, extra=["-p", "41", "-s", "40"]))
        # The whole frame, 82 bytes: five lines of 16 and one of 2.
        rows = re.findall(r"\n(00[0-5]0  [^\n]*)", text)
        self.assertEqual([r[:4] for r in rows], ["0000", "0010", "0020", "0030", "0040", "0050"], text)
        for row in rows:
            self.assertRegex(row[:55], r"^00[0-5]0  ([0-9a-f]{2} )+ *$")
        self.assertEqual([len(r) for r in rows], [55 + 16] * 5 + [55 + 2])
        self.assertEqual(rows[4][55:], "A" * 16)


class TraceFileTest(TraceCase):

    def trace_file(self, name):
        return os.path.join(self.q.root, name)

    def read(self, name):
        with open(self.trace_file(name), "rb") as f:
            return f.read().decode("latin-1")

    def test_level_2_colours_the_console_not_a_file(self):
        q = self.start(args=["-g", "2"])
        q.command("trace eth0 11")
        text = self.traced(lambda: self.ping(count=1))
        self.assertIn("\033[32m\n", text)
        self.assertIn("\033[31m\n", text)
        self.assertIn(" sent:\n\033[0;37m", text)
        path = self.trace_file("trace.txt")
        self.assertEqual(q.command("trace eth0 11 %s" % path),
                         "eth0: input output (headers only) trace file: %s\n" % path)
        self.ping(count=2)
        q.command("trace eth0 off")
        written = self.read("trace.txt")
        self.assertEqual(written.count("ICMP: type Echo Request"), 2, written)
        self.assertNotIn("\033", written)

    def test_level_6_colours_the_file_too(self):
        q = self.start(args=["-g", "6"])
        path = self.trace_file("trace.txt")
        q.command("trace eth0 11 %s" % path)
        self.ping(count=1)
        q.command("trace eth0 off")
        written = self.read("trace.txt")
        self.assertIn("\033[31m\n", written)
        self.assertIn("\033[32m\n", written)

    def test_pcap_equals_tcpdump_frame_by_frame(self):
        q = self.start()
        self.ping(count=1)
        ours = self.trace_file("quoll.pcap")
        theirs = self.trace_file("tcpdump.pcap")
        dump = self.ns.popen(["tcpdump", "-n", "-U", "--immediate-mode", "-Z", "root", "-i", self.tap, "-w", theirs,
                              "arp or ip"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(quollnet.stop_popen, dump)
        ready, _, _ = select.select([dump.stderr], [], [], 10)
        self.assertTrue(ready and "listening on" in dump.stderr.readline())
        # Dumps are asked for, and records stay whole frames.
        q.command("trace eth0 211 %s" % ours)
        self.ping(count=3, extra=["-i", "0.2"])
        self.ping(count=1, extra=["-s", "3000"])
        self.curl_refused()
        self.dig()
        q.command("trace eth0 off")
        time.sleep(0.3)
        quollnet.stop_popen(dump, first=quollnet.signal.SIGINT)
        link_type, mine = pcaputil.read_pcap(ours)
        self.assertEqual(link_type, 1)
        _, kernel_side = pcaputil.read_pcap(theirs)
        mac = rawip.mac_bytes(re.search(r"([0-9a-f]{2}(:[0-9a-f]{2}){5})", q.command("ifconfig eth0")).group(1))
        for name, keep in (("sent", lambda f: f[6:12] == mac), ("received", lambda f: f[6:12] != mac)):
            a = [f for _, _, f in mine if keep(f)]
            b = [f for _, _, f in kernel_side if keep(f)]
            self.assertGreaterEqual(len(a), 8, name)
            self.assertIn(a[0], b, name)
            start = b.index(a[0])
            self.assertEqual(a, b[start:start + len(a)], name)
        # The other readers take it as theirs.
        listing = self.ns.run(["tcpdump", "-n", "-xx", "-r", ours])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(len(re.findall(r"^\d\d:\d\d:\d\d\.\d{6} ", listing.stdout, re.M)), len(mine))
        fields = ["-T", "fields", "-e", "frame.len", "-e", "eth.src", "-e", "ip.src", "-e", "ip.dst", "-e", "ip.proto"]
        shark = self.ns.run(["tshark", "-n", "-r", ours] + fields, timeout=60)
        self.assertEqual(shark.returncode, 0, shark.stderr)
        rows = shark.stdout.splitlines()
        self.assertEqual(len(rows), len(mine))
        self.assertIn("\t%s\t%s\t1" % (QUOLL, KERNEL), shark.stdout)
        # A second trace appends records to the same file, with no second header.
        q.command("trace eth0 11 %s" % ours)
        self.ping(count=1)
        q.command("trace eth0 off")
        _, again = pcaputil.read_pcap(ours)
        self.assertEqual(again[:len(mine)], mine)
        self.assertGreaterEqual(len(again), len(mine) + 2)
        # A file that is not a pcap keeps its name to itself.
        with open(self.trace_file("text.pcap"), "w") as f:
            f.write("hello\n")
        shown = q.command("trace eth0 11 %s" % self.trace_file("text.pcap"))
        self.assertEqual(shown, "Can't open socket for %s\neth0: input output (headers only)\n"
                         % self.trace_file("text.pcap"))
        self.assertEqual(self.read("text.pcap"), "hello\n")


class TraceScreenTest(TraceCase):
    """The trace session in tty mode, in a tmux pane, as tmux's own capture
    shows its cells: the colour level's header colours on the screen, and in
    a trace file only from level 3 on."""

    STAMP_CELLS = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} - eth0 "

    def test_colours_on_the_screen_and_in_a_file(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")
        for level, file_coloured in ((2, False), (6, True)):
            with self.subTest(level=level):
                t = ttyscreen.net_pane(self, SETUP[:1], args=["-g", str(level)])
                try:
                    self.screen_and_file(t, file_coloured)
                finally:
                    # The next pane's program takes the tap.
                    t.end_program()

    def screen_and_file(self, t, file_coloured):
        # F9 shows the trace session; what is typed there goes to the interpreter.
        t.keys("F9")
        t.wait(lambda x: x.splitlines()[1].startswith("19 Trace:"), "no trace session")
        t.line("trace eth0 111")
        t.wait_text("eth0: input output (ASCII dump)")
        raw = os.path.join(t.root, "terminal.raw")
        t.record_output(raw)
        self.ping(count=1, extra=["-p", "41", "-s", "40"])
        text = t.wait_text("type Echo Reply")
        coloured = t.capture(escapes=True)
        # The tracer's own colour sequences and line ends never reach the
        # terminal: the screen's renderer draws the cells they made.
        with open(raw, "rb") as f:
            sent = f.read()
        self.assertIn(b"eth0 recv:", sent)
        for sequence in (b"\033[0;37m", b"\033[32m\n", b"\033[31m\n"):
            self.assertNotIn(sequence, sent)
        self.assertNotRegex(sent, rb"[^\r]\n")
        # Each line from the first column: every byte went through the screen.
        self.assertRegex(text, r"\n%srecv:\nEther: len 82 .*\nIP: len 68 .*\nICMP: type Echo Request "
                         r"id \d+ seq 1\n0000  .{16}A{24}\n" % self.STAMP_CELLS)
        self.assertRegex(coloured, r"\x1b\[32m%srecv:\n\x1b\[37mEther: len 82 " % self.STAMP_CELLS)
        self.assertRegex(coloured, r"\x1b\[31m%ssent:\n\x1b\[37mEther: len 82 " % self.STAMP_CELLS)
        self.assertRegex(coloured, r"\n\x1b\[36m0000  .{16}A{24}\n")
        # The status lines keep their own colours.
        self.assertTrue(coloured.startswith("\x1b[97m\x1b[45m"), coloured[:40])
        path = os.path.join(t.root, "trace.txt")
        t.line("trace eth0 11 %s" % path)
        t.wait_text("trace file: ")
        self.ping(count=1)
        t.line("trace eth0 off")
        t.wait_text("eth0: tracing off")
        with open(path, "rb") as f:
            written = f.read().decode("latin-1")
        self.assertIn("ICMP: type Echo Reply", written)
        self.assertEqual("\033[31m\n" in written and "\033[32m\n" in written, file_coloured, written)
        if not file_coloured:
            self.assertNotIn("\033", written)


if __name__ == "__main__":
    quollnet.main(network=True, needs=("ping", "curl", "dig", "arping", "tcpdump", "tshark"))
