"""quoll on a terminal: the console mode it picks, the screen a terminal
emulator (pyte) shows of it (status lines, sessions and their saved screens,
paging, what a peer's bytes may do), raw keys, and the terminal given back
as it was when it ends."""

import os
import re
import signal
import termios
import time

import quollnet
import ttyscreen

# xterm's key sequences.
F = {1: b"\x1bOP", 2: b"\x1bOQ", 3: b"\x1bOR", 4: b"\x1bOS", 5: b"\x1b[15~", 9: b"\x1b[20~", 10: b"\x1b[21~"}
ESCAPE_KEY = b"\x03"

ZONE = """$origin example.
host 3600 IN A 192.0.2.10
"""

# What a peer might send to take over a terminal: a title, a device control
# string, erase and reset, bells and bytes above 127.
HOSTILE = b"\x1b]0;pwned\x07 \x1bPq#0\x1b\\ \x1b[2J \x1bc \x07\x07 \xe9\xb0\xdb\xff"
# The domain file's data ends at a ";" (its comments): titles come from a
# name server in the network tests.
HOSTILE_ZONE = (b"$origin example.\n"
                b"evil 3600 IN TXT \x1b[2J\x1bc\x1b[5m\x07\xe9\xff\n"
                b"9.2.0.192.IN-ADDR.ARPA. 3600 IN PTR \x1b[?1049l\x1bPx\x1b\\\x1b[H\n")


def lflag(attrs):
    return attrs[3]


# The prompt; without status lines the heap's free bytes come before it.
PROMPT_LINE = re.compile(r"^(\d+ )?quoll>( |$)")


def prompt_on_screen(s):
    return any(PROMPT_LINE.match(line) for line in s.lines())


def records_shown(s):
    """The last numbers of the 192.0.2.N addresses of A records on the screen, top down."""
    return [int(m.group(1)) for m in (re.search(r"\bA\s+192\.0\.2\.(\d+)\s*$", l) for l in s.lines()) if m]


class Terminal(quollnet.QuollTestCase):

    def start_tty(self, console=None, script=("ps",), size=(25, 80), args=(), files=None, program=None, env=None):
        root = quollnet.make_root(script=list(script), files=files)
        q = self.start_quoll(root=root, console=console, terminal=size, args=args, program=program, env=env)
        return q, ttyscreen.Screen(q)

    def ready(self, s):
        s.wait(prompt_on_screen, "no prompt on the screen")
        s.settle(0.2)

    def query_sessions(self, q, s, count, row=r"^%d Query:"):
        """Opens count query sessions, each left with the escape key once
        it waits for Enter; row: the second status line each one shows,
        with its number."""
        for n in range(1, count + 1):
            q.send_raw(b"domain query host.example.\r")
            s.wait_row(1, row % n)
            s.wait_text("Hit enter to continue")
            q.send_raw(ESCAPE_KEY)
            s.wait_row(1, r"^0 Command:")

    def test_tty_mode_reads_raw_keys_and_restores_the_terminal(self):
        q, s = self.start_tty()
        s.wait_text("cmdintrp")
        attrs = q.terminal_attrs()
        self.assertFalse(lflag(attrs) & termios.ICANON, "no raw keys in tty mode")
        self.assertFalse(lflag(attrs) & termios.ECHO, "the terminal echoes in tty mode")
        # Ctrl-C is a key, not a signal.
        q.send_raw(b"\x03")
        q.send_raw(b"exit 3\r")
        s.wait_text(quollnet.EXIT_QUESTION)
        self.assertTrue(q.alive())
        q.send_raw(b"y")
        self.assertEqual(q.wait(), 3, q.describe())
        self.assertEqual(q.terminal_attrs(), q.terminal_attrs_at_start)
        self.assertTrue(q.output.endswith(ttyscreen.TERMINAL_LEAVE), repr(q.output[-60:]))

    def test_sigterm_restores_the_terminal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                q, s = self.start_tty()
                s.wait_text("cmdintrp")
                q.signal(sig)
                self.assertEqual(q.wait(), 0, q.describe())
                self.assertEqual(q.terminal_attrs(), q.terminal_attrs_at_start)
                self.assertTrue(q.output.endswith(ttyscreen.TERMINAL_LEAVE), repr(q.output[-60:]))

    def test_plain_mode_on_a_terminal_draws_no_control_sequences(self):
        q, _ = self.start_tty(console="plain")
        q.expect_text(quollnet.PS_HEADER)
        q.expect_text(quollnet.PROMPT)
        self.assertNotIn("\x1b", q.output)
        q.send_raw(b"ps\n")
        q.expect_text(quollnet.PS_HEADER)
        q.expect_text(quollnet.PROMPT)
        self.assertNotIn("\x1b", q.output)
        self.assertEqual(q.stop(), 0)

    def test_status_lines_and_banner_at_three_sizes(self):
        for rows, columns in ((25, 80), (43, 132), (25, 40)):
            with self.subTest(size=(rows, columns)):
                q, s = self.start_tty(script=[], size=(rows, columns), files={"domain.txt": ZONE})
                self.ready(s)
                # The time of day by QUOLL's clock, which is the host's at start.
                now = time.time()
                times = {time.strftime("%H:%M", time.localtime(now + d)) for d in (-60, 0, 60)}
                m = re.match(r"(\d\d:\d\d) \d{5,}/\d{6,}\s*$", s.row(0))
                self.assertTrue(m, s.row(0))
                self.assertIn(m.group(1), times)
                self.assertEqual(s.row(1).rstrip(), "0 Command:")
                self.assertEqual(s.row(2).rstrip(), quollnet.BANNER)
                for column in (0, columns - 1):
                    self.assertEqual(s.colour(0, column), ttyscreen.pc_colour(ttyscreen.STATUS_COLOUR))
                    self.assertEqual(s.colour(1, column), ttyscreen.pc_colour(ttyscreen.SESSION_COLOUR))
                self.assertEqual(s.colour(2, 0), ttyscreen.pc_colour(ttyscreen.TEXT_COLOUR))
                # Typed input in its own colour.
                q.send_raw(b"domain query host.example.")
                s.wait_text("quoll> domain query")
                row, column = s.cursor()
                self.assertEqual(s.colour(row, column - 1), ttyscreen.pc_colour(ttyscreen.INPUT_COLOUR))
                # A query's session: its number in the first line, its name in the second.
                q.send_raw(b"\r")
                s.wait_row(1, r"^1 Query:\s*$")
                s.wait_row(0, r" Ses: 1\s*$")
                s.wait_text("Hit enter to continue")
                self.assertIn("192.0.2.10", s.text())
                q.send_raw(b"\r")
                s.wait_row(1, r"^0 Command:\s*$")
                s.wait(lambda x: "Ses:" not in x.row(0), "the session's number stays")
                q.kill()

    def test_sessions_fill_the_table_and_status_lines_are_clipped(self):
        # 40 columns: the first line with 18 session numbers is cut at the edge.
        q, s = self.start_tty(script=[], size=(25, 40), files={"domain.txt": ZONE})
        self.ready(s)
        self.query_sessions(q, s, 18, r"^%d Query:\s*$")
        s.wait_row(0, r"Ses: 1 2 3 4 5")
        self.assertEqual(len(s.row(0)), 40)
        self.assertNotIn(" 18", s.row(0).split("Ses:")[1], "the line ran past its end")
        self.assertEqual(s.row(1).rstrip(), "0 Command:")
        s.settle(0.3)
        sessions = s.row(0).split("Ses:")[1].split()
        # The 19th is refused: the command session stays, with a new prompt.
        q.send_raw(b"domain query host.example.\r")
        s.wait(lambda x: x.row(x.cursor()[0]).rstrip() == "quoll>"
               and x.row(x.cursor()[0] - 1).rstrip() == "quoll> domain query host.example.",
               "no prompt after the refused query")
        s.settle(0.5)
        self.assertEqual(s.row(1).rstrip(), "0 Command:")
        self.assertEqual(s.row(0).split("Ses:")[1].split(), sessions)
        q.kill()

    def test_keys_switch_sessions_and_screens_come_back_cell_for_cell(self):
        q, s = self.start_tty(script=[], files={"domain.txt": ZONE})
        self.ready(s)
        q.send_raw(b"domain query host.example.\r")
        s.wait_row(1, r"^1 Query:")
        s.wait_text("Hit enter to continue")
        s.settle()
        query_screen = s.cells()[2:]
        q.send_raw(ESCAPE_KEY)
        s.wait_row(1, r"^0 Command:")
        s.wait(lambda x: x.lines()[-1].strip() == "" and prompt_on_screen(x), "no prompt")
        s.settle()
        command_screen = s.cells()[2:]

        def press(key, second_line, screen):
            q.send_raw(key)
            s.wait_row(1, second_line)
            s.settle()
            if screen is not None:
                self.assertEqual(s.cells()[2:], screen, "after %r:\n%s" % (key, s.text()))

        press(F[1], r"^1 Query:", query_screen)
        press(F[10], r"^0 Command:", command_screen)
        press(F[3], r"^0 Command:", command_screen)   # no session 3: nothing
        press(ESCAPE_KEY, r"^0 Command:", command_screen)  # already there: nothing
        press(F[9], r"^19 Trace:", None)
        press(F[9], r"^0 Command:", command_screen)
        press(F[1], r"^1 Query:", query_screen)
        press(F[9], r"^19 Trace:", None)
        press(F[9], r"^1 Query:", query_screen)
        press(ESCAPE_KEY, r"^0 Command:", command_screen)
        # The empty line goes back to the session left last.
        press(b"\r", r"^1 Query:", query_screen)
        q.kill()

    def test_without_trace_session_f9_is_session_9(self):
        q, s = self.start_tty(script=[], args=["-n"], files={"domain.txt": ZONE})
        self.ready(s)
        self.query_sessions(q, s, 9)
        q.send_raw(F[9])
        s.wait_row(1, r"^9 Query:")
        q.kill()

    def test_route_pages_on_the_screen_not_into_a_file_or_in_plain_mode(self):
        script = ["route add 198.51.100.%d lo" % n for n in range(1, 101)]
        q, s = self.start_tty(script=script)
        self.ready(s)
        q.send_raw(b"route\r")
        s.wait(lambda x: x.row(24).rstrip() == "--More--", "no --More--")
        s.settle()
        lines = s.lines()
        # The header and 21 routes: 22 line feeds, then the question.
        self.assertTrue(lines[2].startswith("Destination"), s.text())
        self.assertEqual([l.split()[0] for l in lines[3:24]], ["198.51.100.%d" % n for n in range(1, 22)])
        # The next key takes the question away and goes nowhere else.
        pages = 0
        while "--More--" in s.text() and pages < 10:
            q.send_raw(b"x")
            pages += 1
            s.settle(0.3)
        self.assertGreaterEqual(pages, 2)
        s.wait(lambda x: x.lines()[x.cursor()[0]].rstrip() == "quoll>", "the prompt has keys on it:\n%s" % s.text())
        self.assertNotIn("--More--", s.text())
        self.assertIn("198.51.100.100", s.text())
        # Into a file, nothing pages.
        routes = os.path.join(q.root, "routes.txt")
        q.send_raw(b"route > %s\r" % routes.encode())
        s.settle(0.5)
        self.assertNotIn("--More--", s.text())
        with open(routes) as f:
            self.assertEqual(len([l for l in f if l.startswith("198.51.100.")]), 100)
        q.kill()
        # Plain mode writes all of it.
        root = quollnet.make_root(script=script)
        p = self.start_quoll(root=root)
        p.wait_prompt()
        listing = p.command("route")
        self.assertEqual(len([l for l in listing.splitlines() if l.startswith("198.51.100.")]), 100)
        self.assertNotIn("--More--", p.output)
        self.assertNotIn("\x1b", p.output)
        p.kill()

    def test_peer_bytes_show_as_glyphs_and_never_drive_the_terminal(self):
        # With status lines, and without them (-u 0), where session output
        # goes to the console's stream: both only through the screen's buffer.
        for args in ([], ["-u", "0"]):
            with self.subTest(args=args):
                self._hostile_bytes(args)

    def _hostile_bytes(self, args):
        files = {"evil.txt": b"first line\n" + HOSTILE + b"\nlast line\n", "domain.txt": HOSTILE_ZONE}
        q, s = self.start_tty(script=[], files=files, args=args)
        self.ready(s)
        status_lines = 0 if args else 2
        self.assertEqual(s.row(status_lines).rstrip(), quollnet.BANNER)
        q.send_raw(b"tail %s/evil.txt\r" % q.root.encode())
        s.wait_text("last line")
        s.wait(prompt_on_screen, "no prompt")
        s.settle()
        text = s.text()
        # ESC is the code page's arrow, the rest of each sequence plain text.
        self.assertIn("\u2190]0;pwned \u2190Pq#0\u2190\\ \u2190[2J \u2190c", text)
        self.assertIn(b"\xe9\xb0\xdb\xff".decode("cp437"), text)
        self.assertIn(quollnet.BANNER, text, "the screen was erased")
        self.assertEqual(s.screen.titles, [], "the title changed")
        q.send_raw(b"domain query evil.example.\r")
        s.wait_text("Hit enter to continue")
        s.settle()
        self.assertIn("\u2190[2J\u2190c\u2190[5m" + b"\xe9\xff".decode("cp437"), s.text())
        q.send_raw(b"\r")
        s.wait(lambda x: x.row(status_lines).rstrip() == quollnet.BANNER, "the command screen did not come back")
        q.send_raw(b"domain query 192.0.2.9\r")
        s.wait_text("Hit enter to continue")
        s.settle()
        self.assertIn("\u2190[?1049l\u2190Px\u2190\\\u2190[H", s.text())
        self.assertEqual(s.screen.titles, [])
        # Nothing but the renderer's own sequences went out.
        out = q.output
        self.assertNotIn("\x1b]", out)
        self.assertNotIn("\x1bP", out)
        self.assertNotIn("\x1bc", out)
        self.assertEqual(out.count("\x1b[?1049"), 1)
        if not status_lines:
            # The first row is text, never a status line.
            q.send_raw(b"\r")
            s.wait(lambda x: x.row(0).rstrip() == quollnet.BANNER, "the command screen did not come back")
            self.assertTrue(PROMPT_LINE.match(s.row(s.cursor()[0])), s.text())
        # Colours of the text are the normal ones.
        for r, line in enumerate(s.lines()):
            if "\u2190" in line:
                self.assertEqual(s.colour(r, line.index("\u2190")), ttyscreen.pc_colour(ttyscreen.TEXT_COLOUR))
        q.kill()

    def test_colour_options_colour_the_lines_the_text_and_the_typed_input(self):
        # fg+bg is (fg AND 15) + (bg AND 7) x 16; -w, -x and -z are always
        # bright, -y never; an argument without "+" leaves the colour alone.
        cases = [
            (["-w", "17+2", "-x", "4+6", "-y", "15+1", "-z", "0+3"], (0x29, 0x6C, 0x17, 0x38)),
            (["-w", "12", "-x", "3+9", "-y", "2+5", "-z", "14+4"], (0x5F, 0x1B, 0x52, 0x4E)),
        ]
        for args, (status, session, text, typed) in cases:
            with self.subTest(args=args):
                q, s = self.start_tty(script=[], args=args, files={"domain.txt": ZONE})
                self.ready(s)
                rows, columns = q.terminal
                colour = ttyscreen.pc_colour
                for column in (0, columns - 1):
                    self.assertEqual(s.colour(0, column), colour(status))
                    self.assertEqual(s.colour(1, column), colour(session))
                # The text colour is the screen's from the start: the banner
                # and every blank cell.
                self.assertEqual(s.colour(2, 0), colour(text))
                self.assertEqual(s.colour(rows - 1, columns - 1), colour(text))
                q.send_raw(b"domain query host.example.")
                s.wait_text("quoll> domain query host.example.")
                row, column = s.cursor()
                self.assertEqual(s.colour(row, column - 1), colour(typed))
                self.assertEqual(s.colour(row, 0), colour(text), "the prompt")
                # A session's screen: its line, and its output in the text colour.
                q.send_raw(b"\r")
                s.wait_row(1, r"^1 Query:")
                s.wait_text("Hit enter to continue")
                self.assertEqual(s.colour(1, 0), colour(session))
                answer = [r for r, line in enumerate(s.lines()) if "192.0.2.10" in line]
                self.assertEqual(len(answer), 1, s.text())
                self.assertEqual(s.colour(answer[0], 0), colour(text))
                self.assertEqual(s.colour(rows - 1, columns - 1), colour(text))
                q.kill()

    def test_a_query_pages_by_the_screen_rows(self):
        zone = "$origin example.\n" + "".join("many 3600 IN A 192.0.2.%d\n" % n for n in range(1, 41))
        # A page is the screen's rows less the status lines less one.
        for size, args, page in (((15, 60), [], 12), ((20, 80), ["-u", "1"], 18), ((12, 80), ["-u", "0"], 11)):
            with self.subTest(size=size, args=args):
                q, s = self.start_tty(script=[], size=size, args=args, files={"domain.txt": zone})
                self.ready(s)
                last_row = size[0] - 1

                def shows(first, last, question):
                    s.wait(lambda x: x.row(last_row).rstrip() == question and records_shown(x)[-1:] == [last],
                           "records up to %d and %r not shown" % (last, question))
                    self.assertEqual(records_shown(s), list(range(first, last + 1)), s.text())

                q.send_raw(b"domain query many.example.\r")
                shows(1, page, "--more--")
                # Enter: one line more; any other key: a page more; q: the end.
                q.send_raw(b"\r")
                shows(2, page + 1, "--more--")
                q.send_raw(b" ")
                shows(page + 2, 2 * page + 1, "--more--")
                q.send_raw(b"q")
                shows(page + 2, 2 * page + 1, "Hit enter to continue")
                q.send_raw(b"\r")
                s.wait(lambda x: not records_shown(x) and prompt_on_screen(x), "the query session stayed")
                q.kill()

    def test_long_paste_arrives_whole_and_cut_sequences_are_never_typed(self):
        q, s = self.start_tty(script=[])
        self.ready(s)
        record = os.path.join(q.root, "typed.txt")
        q.send_raw(b"record %s\r" % record.encode())
        s.wait_text("Recording into")
        names = ["/nonexistent/%05d-%s" % (n, "x" * 20) for n in range(3000)]
        paste = "".join("tail %s\r" % n for n in names).encode()
        self.assertGreater(len(paste), 100000)
        q.send_raw(paste)
        s.wait_text("Can't read %s" % names[-1], timeout=120)
        # A cut sequence is joined; an unknown one and one cut for good are dropped.
        q.send_raw(b"tail ab\x1b[")
        time.sleep(0.05)
        q.send_raw(b"15~cd\x1b[99~ef\x1b[1;")
        time.sleep(1.0)
        q.send_raw(b"gh\r")
        s.wait_text("Can't read abcdefgh")
        q.send_raw(b"record off\r")
        s.wait_text("Recording off")
        with open(record) as f:
            # Each answer follows the prompt it came after; the typed line is
            # the echo, which is not session output.
            recorded = [l.replace(quollnet.PROMPT, "") for l in f.read().split("\n") if "Can't read " in l]
        expected = ["Can't read %s: No such file or directory" % n for n in names]
        self.assertEqual(recorded[:len(expected)], expected)
        self.assertEqual(recorded[len(expected):], ["Can't read abcdefgh: No such file or directory"])
        q.kill()

    def test_a_resize_redraws_what_fits(self):
        q, s = self.start_tty(script=["route add 198.51.100.%d lo" % n for n in range(1, 40)])
        self.ready(s)
        q.send_raw(b"fkey\r")
        # Smaller while the listing comes.
        self._resize(q, s, 20, 60)
        s.settle(0.5)
        small = [line for line in s.lines()]
        self.assertEqual(len(small), 20)
        self.assertEqual(len(small[0]), 60)
        self.assertTrue(small[1].startswith("0 Command:"))
        # Back to the full size: the screen never changed size, so what showed
        # is its top left.
        self._resize(q, s, 25, 80)
        s.settle(0.5)
        full = s.lines()
        self.assertEqual([line[:60] for line in full[2:20]], small[2:20])
        q.kill()

    def _resize(self, q, s, rows, columns):
        import fcntl
        import struct
        fcntl.ioctl(q._slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        s.update()
        s.screen.resize(rows, columns)
        q.signal(signal.SIGWINCH)

    def test_a_screen_too_large_or_without_a_text_row_stops_start_up(self):
        for args in (["-r", "0"], ["-r", "300", "-c", "300"], ["-r", "2", "-u", "2"], ["-c", "0"]):
            with self.subTest(args=args):
                q = self.start_quoll(root=quollnet.make_root(script=[]), args=args)
                self.assertEqual(q.wait(), 2)
                lines = q.stderr.splitlines()
                self.assertEqual(len(lines), 1, q.stderr)
                self.assertTrue(lines[0].startswith("quoll: a screen of"), lines[0])
                self.assertEqual(q.output, "")

    def test_a_large_terminal_is_used_in_part(self):
        q, s = self.start_tty(script=[], size=(200, 250))
        self.ready(s)
        # 250 columns allow 131 rows in 65,535 bytes; the rows below stay blank.
        q.send_raw(b"fkey\r")
        s.settle(0.5)
        lines = s.lines()
        self.assertTrue(lines[1].startswith("0 Command:"))
        self.assertEqual(len(lines[0].rstrip()) <= 250, True)
        self.assertTrue(all(line.strip() == "" for line in lines[131:]), "rows past the screen were drawn")
        q.kill()


class SessionCommands(quollnet.QuollTestCase):
    """The session commands at a plain console."""

    def test_messages_record_and_reset(self):
        # A start-up script line whose result is not 0 is shown after its output.
        root = quollnet.make_root(script=["close 25"], files={"domain.txt": ZONE})
        q = self.start_quoll(root=root)
        q.wait_prompt()
        self.assertIn("Invalid session\ninput line: close 25\n", q.output.replace("\r\n", "\n"))
        self.assertEqual(q.command("close 25"), "Invalid session\n")
        closed = os.path.join(root, "closed.txt")
        self.assertEqual(q.command("close 25 > %s" % closed), "")
        with open(closed) as f:
            self.assertEqual(f.read(), "Invalid session\n")
        self.assertEqual(q.command("kick 5"), "Invalid session\n")
        self.assertEqual(q.command("record"), "Recording off\n")
        self.assertEqual(q.command("record off"), "Recording off\n")
        self.assertEqual(q.command("upload stop"), "Can't read stop: No such file or directory\n")
        self.assertEqual(q.command("upload"), "Uploading off\n")
        record = os.path.join(root, "rec.txt")
        self.assertEqual(q.command("record %s" % record), "Recording into %s\n" % record)
        self.assertEqual(q.command("escape"), "0x3\n")
        self.assertEqual(q.command("record off"), "Recording off\n")
        # What the console showed meanwhile, with line feeds for line ends.
        with open(record, "rb") as f:
            self.assertEqual(f.read(), b"Recording into %s\nquoll> 0x3\nquoll> " % record.encode())
        # Short of memory (below half the threshold and a screen), no session
        # is made and the query is refused.
        self.assertEqual(q.command("memory thresh 2000000000"), "")
        self.assertEqual(q.command("domain query host.example."), "")
        self.assertEqual(q.command("memory thresh 16384"), "")
        # reset ends a query session that waits for its key.
        q.send("domain query host.example.")
        q.expect_text("Hit enter to continue")
        q.send_raw(ESCAPE_KEY)
        # The command session's prompt, held while the query was shown.
        q.expect_text(quollnet.PROMPT)
        q.send("reset 1")
        q.expect_text("reset 1")
        q.wait_prompt()
        self.assertTrue(quollnet.wait_for(
            lambda: "query" not in [p["name"] for p in q.ps()["rows"]], timeout=10), q.describe())
        q.kill()


if __name__ == "__main__":
    quollnet.main()
