"""Saved screens in expanded and extended memory, on the heap and on disk, as
a terminal shows them: quoll in tmux panes with fifteen Query sessions
switched by function keys, the escape key and the empty line, every screen
coming back cell for cell (capture-pane with its colours); the memory
figures as sessions are first shown and closed; memory too small for every
screen; shutdown with a session's screen still saved (the sanitizer build
checks there that nothing is left held or leaked). The panes run side by
side, a step at a time in each."""

import re
import time

import quollnet
import ttyscreen

TTY_ENV = {"LC_ALL": "C.UTF-8", "VEXCONSOLE": "tty"}
SESSIONS = 15
F_KEYS = 8  # F1-F8 show sessions 1-8; F9 is the trace session's key
SCREEN_BYTES = 25 * 2 * 80
XMS_KB = SCREEN_BYTES // 1024 + 1

ZONE = "$origin example.\n" + "".join("h%d 3600 IN A 192.0.2.%d\n" % (n, n) for n in range(1, SESSIONS + 1))

HEAP = re.compile(r"heap size (\d+), avail (\d+) ")
EMS = re.compile(r"EMS: (\d+) bytes contiguous available\.")
XMS = re.compile(r"XMS: total (\d+) KB, largest block (\d+) KB, largest UMB 0 paras")


class Pane:
    """One quoll in a tmux pane, and what the test saw of it."""

    def __init__(self, test, name, args=(), env=None):
        self.name = name
        self.root = quollnet.make_root(script=[], files={"domain.txt": ZONE})
        e = dict(TTY_ENV)
        e.update(env or {})
        self.t = ttyscreen.Tmux([quollnet.QUOLL_PROGRAM, "-d", self.root] + list(args), 25, 80, env=e)
        test.addCleanup(self.t.close)
        self.screens = {}
        self.figures = {}

    def lines(self):
        return self.t.capture().split("\n")

    def window(self):
        """The cells below the status lines: character, colours, bold,
        reverse. The terminal's default colours are the screen's normal
        ones (a cell erased and a cell drawn white on black look the same)."""
        rows = self.t.capture(escapes=True).split("\n")[2:25]
        screen = ttyscreen.pyte.Screen(80, 23)
        ttyscreen.pyte.Stream(screen).feed("\r\n".join(rows))
        plain = lambda c, default: default if c == "default" else c
        return [tuple((c.data, plain(c.fg, "white"), plain(c.bg, "black"), c.bold, c.reverse)
                      for c in (screen.buffer[r][x] for x in range(80))) for r in range(23)]

    def blank(self, window):
        return all(cell[0] == " " for row in window for cell in row)

    def shows(self, second_line):
        return self.lines()[1].startswith(second_line)

    def type(self, text):
        self.t.literal(text)
        self.t.keys("Enter")

    def settled_window(self):
        """The window once two looks a moment apart agree."""
        last = self.window()
        for _ in range(100):
            time.sleep(0.05)
            now = self.window()
            if now == last:
                return now
            last = now
        return last

    def wait(self, predicate, what):
        self.t.wait(lambda _: predicate(), "%s: %s" % (self.name, what))

    def wait_prompt(self):
        # The command session shown, its last line a prompt with nothing typed.
        def ready():
            lines = self.lines()
            typed = [l for l in lines[2:] if l.strip()]
            return lines[1].startswith("0 Command:") and typed and typed[-1].rstrip() == "quoll>"
        self.wait(ready, "no prompt")

    def memory(self):
        self.type("memory")
        self.wait(lambda: "interrupts-off" in self.t.capture(), "no memory status")
        self.wait_prompt()
        text = self.t.capture()
        heap = HEAP.findall(text)[-1]
        ems = EMS.findall(text)
        xms = XMS.findall(text)
        return {"heap_used": int(heap[0]) - int(heap[1]),
                "ems": int(ems[-1]) if ems else None,
                "xms": int(xms[-1][0]) if xms else None}


class SavedScreens(quollnet.QuollTestCase):

    def setUp(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")

    def each(self, panes, step):
        for p in panes:
            step(p)

    def test_fifteen_sessions_in_every_kind_of_storage(self):
        panes = [
            Pane(self, "expanded (default)"),
            Pane(self, "extended (-m 1)", args=["-m", "1"]),
            Pane(self, "heap (-m 2)", args=["-m", "2"]),
            Pane(self, "disk (-m 3)", args=["-m", "3"]),
            Pane(self, "-m 1 without XMS", args=["-m", "1"], env={"VEXXMS": "0"}),
            Pane(self, "VEXEMS=16: XMS", env={"VEXEMS": "16"}),
            Pane(self, "VEXEMS=112: seven pages", env={"VEXEMS": "112"}),
            Pane(self, "VEXEMS=48: room for eight screens", env={"VEXEMS": "48"}),
        ]
        by = {p.name: p for p in panes}
        self.each(panes, lambda p: p.wait_prompt())
        banner = {p.name: [l for l in p.lines() if l.endswith(" detected.")] for p in panes}
        self.each(panes, lambda p: p.figures.__setitem__(0, p.memory()))

        for n in range(1, SESSIONS + 1):
            self.each(panes, lambda p: p.type("domain query h%d.example." % n))

            def shown(p):
                p.wait(lambda: p.shows("%d Query:" % n) and "Hit enter to continue" in p.t.capture(),
                       "session %d not shown" % n)
                p.screens[n] = p.settled_window()
                p.t.keys("C-c")
            self.each(panes, shown)
            self.each(panes, lambda p: p.wait_prompt())
            if n == 1:
                self.each(panes, lambda p: p.figures.__setitem__(1, p.memory()))
            if n > F_KEYS:
                # No key reaches this one later: the empty line shows the
                # session left last, now, from its page or block among the
                # others saved; the escape key leaves it again.
                self.each(panes, lambda p: p.t.keys("Enter"))

                def back_by_empty_line(p):
                    p.wait(lambda: p.shows("%d Query:" % n), "the empty line did not show session %d" % n)
                    p.screens.setdefault("back", {})[n] = p.settled_window()
                    p.t.keys("C-c")
                self.each(panes, back_by_empty_line)
                self.each(panes, lambda p: p.wait_prompt())

        # F1 to F8 with all fifteen in the background, and back by the escape key.
        for k in range(1, F_KEYS + 1):
            command = {}

            def press(p):
                command[p.name] = p.settled_window()
                p.t.keys("F%d" % k)
            self.each(panes, press)

            def check(p):
                p.wait(lambda: p.shows("%d Query:" % k), "F%d did not show session %d" % (k, k))
                p.screens.setdefault("back", {})[k] = p.settled_window()
                p.t.keys("C-c")
            self.each(panes, check)

            def command_back(p):
                p.wait(lambda: p.shows("0 Command:"), "the escape key did not go back")
                self.assertEqual(p.settled_window(), command[p.name],
                                 "%s: the command screen after F%d" % (p.name, k))
            self.each(panes, command_back)

        self.each(panes, lambda p: p.figures.__setitem__(SESSIONS, p.memory()))
        # One at a time: keys typed ahead may echo before the prompt they follow.
        for n in range(1, SESSIONS + 1):
            self.each(panes, lambda p: p.type("reset %d" % n))
            self.each(panes, lambda p: p.wait_prompt())
        self.each(panes, lambda p: p.wait(lambda: "Ses:" not in p.lines()[0], "sessions still open"))
        self.each(panes, lambda p: p.wait_prompt())
        self.each(panes, lambda p: p.figures.__setitem__("closed", p.memory()))
        # One session's screen still saved when the program stops.
        self.each(panes, lambda p: p.type("domain query h1.example."))
        self.each(panes, lambda p: p.wait(lambda: p.shows("1 Query:") and "Hit enter to continue" in p.t.capture(),
                                          "the last session not shown"))
        self.each(panes, lambda p: p.t.keys("C-c"))
        self.each(panes, lambda p: p.wait_prompt())
        self.each(panes, lambda p: p.type("exit"))
        self.each(panes, lambda p: p.wait(lambda: "Are you sure?" in p.t.capture(), "no question"))
        self.each(panes, lambda p: p.t.literal("y"))
        statuses = {p.name: p.t.exit_status() for p in panes}

        # Every screen back as it was left, except where the memory ran out.
        for p in panes:
            with self.subTest(pane=p.name):
                self.assertEqual(statuses[p.name], 0)
                fits = 7 if "VEXEMS=48" in p.name else SESSIONS
                self.assertEqual(sorted(p.screens["back"]), list(range(1, SESSIONS + 1)))
                for k in range(1, SESSIONS + 1):
                    if k <= fits:
                        self.assertEqual(p.screens["back"][k], p.screens[k], "session %d" % k)
                    else:
                        self.assertTrue(p.blank(p.screens["back"][k]), "session %d should come back cleared" % k)

        def f(name, when, what):
            return by[name].figures[when][what]

        with self.subTest("banner"):
            self.assertEqual(banner["expanded (default)"], ["EMS detected.", "XMS detected."])
            self.assertEqual(banner["-m 1 without XMS"], ["EMS detected."])
            self.assertEqual(banner["VEXEMS=16: XMS"], ["XMS detected."])
        with self.subTest("extended memory falls by each screen's KB and rises as they close"):
            for name in ("extended (-m 1)", "VEXEMS=16: XMS"):
                # The command session's block is taken when it is first shown,
                # at start-up; each session's at its own first show.
                self.assertEqual(f(name, 0, "xms"), 4096 - XMS_KB)
                self.assertEqual(f(name, 1, "xms"), 4096 - 2 * XMS_KB)
                self.assertEqual(f(name, SESSIONS, "xms"), 4096 - (SESSIONS + 1) * XMS_KB)
                self.assertEqual(f(name, "closed", "xms"), 4096 - XMS_KB)
            for name in ("expanded (default)", "heap (-m 2)", "disk (-m 3)"):
                self.assertEqual(f(name, SESSIONS, "xms"), 4096, name)
            self.assertIsNone(f("-m 1 without XMS", SESSIONS, "xms"))
        with self.subTest("the EMS figure stays 65535 until fewer than four pages are free"):
            for when in (0, 1, SESSIONS, "closed"):
                self.assertEqual(f("expanded (default)", when, "ems"), 65535)
            self.assertIsNone(f("VEXEMS=16: XMS", 0, "ems"))
            # Seven pages: the directory and four pages of screens leave two.
            self.assertEqual(f("VEXEMS=112: seven pages", 1, "ems"), 65535)
            self.assertEqual(f("VEXEMS=112: seven pages", SESSIONS, "ems"), 2 * 16384)
            self.assertEqual(f("VEXEMS=48: room for eight screens", SESSIONS, "ems"), 16384 - 4 * 4000)
        with self.subTest("screens in expanded or extended memory take nothing from the heap"):
            grew = {p.name: f(p.name, SESSIONS, "heap_used") - f(p.name, 0, "heap_used") for p in panes}
            base = grew["expanded (default)"]
            for name in ("extended (-m 1)", "-m 1 without XMS", "VEXEMS=16: XMS", "VEXEMS=112: seven pages",
                         "disk (-m 3)"):
                self.assertLess(abs(grew[name] - base), 2000, grew)
            # On the heap the fifteen screens in the background are there.
            self.assertGreaterEqual(grew["heap (-m 2)"] - base, SESSIONS * SCREEN_BYTES - 2000, grew)
            self.assertLess(grew["heap (-m 2)"] - base, SESSIONS * (SCREEN_BYTES + 64) + 2000, grew)


if __name__ == "__main__":
    quollnet.main()
