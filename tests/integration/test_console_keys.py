"""quoll in a tmux pane: the keys as a real terminal encodes them (tmux
send-keys) through the line editor and the function-key table, and the
terminal given back as it was (main screen, cursor, colours, modes) on every
way out: exit, SIGTERM, SIGHUP, a watchdog restart, a stack overflow."""

import glob
import os
import signal
import subprocess
import time

import quollnet
import ttyscreen

TTY_ENV = {"LC_ALL": "C.UTF-8", "VEXCONSOLE": "tty"}


def tty_service():
    return os.path.join(os.path.dirname(quollnet.QUOLL_PROGRAM), "quoll_tty_service")


def sanitized(program):
    """Whether the program was built with AddressSanitizer, which takes the
    stack overflow for itself."""
    res = subprocess.run(["ldd", program], capture_output=True, text=True)
    return "libasan" in res.stdout


def event_log(root):
    text = ""
    for path in glob.glob(os.path.join(root, "logs", "*")):
        with open(path, encoding="latin-1") as f:
            text += f.read()
    return text


def kill_program(t):
    try:
        os.kill(t.program_pid(timeout=0.5), signal.SIGKILL)
    except (quollnet.FixtureError, ProcessLookupError):
        pass


class Keys(quollnet.QuollTestCase):

    def setUp(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")

    def pane(self, root, program=None, args=(), env=None):
        e = dict(TTY_ENV)
        e.update(env or {})
        t = ttyscreen.Tmux([program or quollnet.QUOLL_PROGRAM, "-d", root] + list(args), 25, 80, env=e)
        self.addCleanup(t.close)
        self.addCleanup(kill_program, t)
        return t

    def test_editing_and_function_keys_as_tmux_sends_them(self):
        root = quollnet.make_root(script=["history 60"])
        t = self.pane(root)
        t.wait_text("quoll>")

        def line(*keys, literal=None):
            if literal is not None:
                t.literal(literal)
            if keys:
                t.keys(*keys)
            t.keys("Enter")

        # Each case leaves one line in the history, in order.
        line("C-w", literal="aaa copy a b  ")
        line(literal="abcdefghi")
        line("C-b", literal="ab")
        line("C-u", literal="junk")          # an empty line: nothing recorded
        t.literal("bbb")
        line("C-r")
        line(literal="x" * 300)
        line(literal='fkey 59 "ddd^M"')
        t.keys("F1")
        line(literal='fkey 60 "~eee^M"')
        # Keys with modifiers, each defined to type its own code.
        named = [("S-F1", 84), ("C-F5", 98), ("M-F3", 106), ("F11", 133), ("F12", 134), ("S-F12", 136),
                 ("C-F12", 138), ("M-F12", 140), ("C-Home", 119), ("C-End", 117), ("C-PPage", 132),
                 ("C-NPage", 118), ("BTab", 15), ("Home", 71), ("End", 79), ("PPage", 73), ("NPage", 81),
                 ("IC", 82), ("DC", 83)]
        for name, code in named:
            line(literal="fkey %d K%d^M" % (code, code))
        for name, code in named:
            t.keys(name)
        line(literal='escape ""')
        t.keys("C-c")
        line(literal="fff")
        history = os.path.join(root, "history.txt")
        line(literal="history > %s" % history)
        t.wait(lambda text: os.path.exists(history) and os.path.getsize(history) > 0, "no history file")
        time.sleep(0.3)
        with open(history, encoding="latin-1") as f:
            listing = [l.split(": ", 1)[1] for l in f.read().splitlines()[1:]]
        listing.reverse()
        expected = ["aaa copy a", "abcdefghi", "abcdefghi", "bbb", "x" * 254, 'fkey 59 "ddd^M"', "ddd",
                    'fkey 60 "~eee^M"']
        expected += ["fkey %d K%d^M" % (code, code) for _, code in named]
        expected += ["K%d" % code for _, code in named]
        expected += ['escape ""', "\x03fff", "history > %s" % history]
        self.assertEqual(listing, expected)
        # Up goes older, Down newer, round the ring.
        shown = lambda: t.capture().splitlines()[int(t.info("#{cursor_y}"))].rstrip()
        for key, text in (("Up", "history > %s" % history), ("Up", "\u2665fff"), ("Down", "\u2665fff"),
                          ("Down", "history > %s" % history), ("Down", "aaa copy a")):
            t.keys(key)
            t.wait(lambda _: shown() == "quoll> " + text, "%s did not show %r but %r" % (key, text, shown()))
        t.keys("C-u")
        # "~" from a session: back to the command session, the rest typed there.
        t.literal("domain query nowhere.")
        t.keys("Enter")
        t.wait_text("1 Query:")
        t.keys("F2")
        t.wait(lambda text: text.splitlines()[1].startswith("0 Command:") and "\neee\n" in text,
               "F2 did not go back and type")

    def test_terminal_given_back_on_every_way_out(self):
        service = tty_service()
        if not os.path.exists(service):
            self.skipTest("quoll_tty_service is not built")
        ways = ["exit", "SIGTERM", "SIGHUP", "watchdog"]
        if not sanitized(service):
            ways.append("overflow")
        panes = {}
        for way in ways:
            root = quollnet.make_root(script=[])
            env = {"QUOLL_TTY_ENDING": way} if way in ("watchdog", "overflow") else {}
            panes[way] = (root, self.pane(root, program=service, env=env))
        for way, (root, t) in panes.items():
            if way != "overflow":
                t.wait_text("0 Command:")
        before_modes = {}
        for way, (root, t) in panes.items():
            if way == "exit":
                t.literal("exit 4")
                t.keys("Enter")
                t.wait_text("Are you sure?")
                t.keys("y")
            elif way in ("SIGTERM", "SIGHUP"):
                os.kill(t.program_pid(), getattr(signal, way))
            elif way == "watchdog":
                # The program started again runs as usual: it is asked to exit.
                self.assertTrue(quollnet.wait_for(lambda: "was started" in event_log(root), timeout=20),
                                "no restart: %r" % event_log(root))
                self.assertIn("waiting for the watchdog", event_log(root))
                t.wait_text("quoll>")
                t.literal("exit 5")
                t.keys("Enter")
                t.wait_text("Are you sure?")
                t.keys("y")
        statuses = {"exit": 4, "SIGTERM": 0, "SIGHUP": 0, "watchdog": 5, "overflow": 128 + signal.SIGSEGV}
        for way, (root, t) in panes.items():
            with self.subTest(way=way):
                self.assertEqual(t.exit_status(), statuses[way])
                text = t.wait_text("AFTER")
                self.assertEqual(t.stty("after"), t.stty("before"), "the terminal's modes")
                lines = [l for l in text.splitlines() if l.strip()]
                self.assertEqual(lines[0], "BEFORE", "the main screen is back")
                self.assertNotIn("0 Command:", text)
                self.assertEqual(t.info("#{alternate_on}"), "0")
                self.assertEqual(t.info("#{cursor_flag}"), "1")
                self.assertEqual(t.info("#{wrap_flag}"), "1")
                self.assertEqual(t.info("#{insert_flag}#{keypad_flag}#{keypad_cursor_flag}#{origin_flag}"), "0000")
                after = [l for l in t.capture(escapes=True).splitlines() if "AFTER" in l]
                self.assertEqual(after, ["AFTER"], "colours are left on")
                if way == "overflow":
                    self.assertIn("stack overflow", text)


if __name__ == "__main__":
    quollnet.main()
