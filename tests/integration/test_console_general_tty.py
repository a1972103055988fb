"""The general commands on a terminal (pyte, and tmux for the keys as a
terminal sends them): the pager's "More" session with a search text paged by
Tab, Enter and q, cls, the memory dump of the screen's own cells, and the
table of open files showing a file that another program holds open on a
second drive."""

import os
import re
import subprocess

import quollnet
import ttyscreen

TOP = 2  # the first row below the two status lines


def prompt_on_screen(s):
    return any(line.startswith("quoll> ") for line in s.lines())


def notes(count=120):
    """Every other line holds the search text, numbered m01, m02, ..."""
    lines = []
    for i in range(count):
        lines.append("m%02d match here" % (i // 2 + 1) if i % 2 == 0 else "other line %d" % i)
    return lines


class GeneralTty(quollnet.QuollTestCase):

    def start_tty(self, files=None, env=None, cwd=None):
        root = quollnet.make_root(script=[], files=files)
        q = self.start_quoll(root=root, console=None, terminal=(25, 80), env=env, cwd=cwd or root)
        s = ttyscreen.Screen(q)
        s.wait(prompt_on_screen, "no prompt on the screen")
        s.settle(0.2)
        return q, s, root

    def type_line(self, q, text):
        q.send_raw(text.encode() + b"\r")

    def test_pager_with_search_text_paged_by_tab_enter_and_q(self):
        q, s, _ = self.start_tty(files={"notes.txt": notes()})
        self.type_line(q, "more notes.txt match")
        s.wait_row(1, r"^1 More: notes\.txt\s*$")
        s.wait_row(24, r"^--more--")
        # A page is 22 lines: the rows below the status lines but the last.
        self.assertEqual([s.row(TOP + i).rstrip() for i in range(22)],
                         ["m%02d match here" % (i + 1) for i in range(22)])
        self.assertNotIn("other line", s.text())
        # Enter: one line more.
        q.send_raw(b"\r")
        s.wait_row(23, r"^m23 match here")
        s.wait_row(24, r"^--more--")
        self.assertEqual(s.row(TOP).rstrip(), "m02 match here")
        # Tab: a clear window and a whole page.
        q.send_raw(b"\t")
        s.wait_row(TOP, r"^m24 match here\s*$")
        s.wait_row(24, r"^--more--")
        self.assertEqual(s.row(23).rstrip(), "m45 match here")
        self.assertNotIn("m23", s.text())
        # q: the end, and the key that closes the session.
        q.send_raw(b"q")
        s.wait_text("Hit enter to continue")
        self.assertNotIn("m46", s.text())
        q.send_raw(b"\r")
        s.wait_row(1, r"^0 Command:\s*$")
        s.wait(prompt_on_screen, "the command session is not back")
        q.kill()

    def test_cls_and_the_screen_in_the_dump(self):
        q, s, _ = self.start_tty()
        for line in ("remark one", "remark two", "remark three"):
            self.type_line(q, line)
        s.wait(lambda x: any(line.rstrip() == "quoll> three" for line in x.lines()), "no remarks")
        self.type_line(q, "cls")
        s.wait(lambda x: x.row(TOP).startswith("quoll> ") and "three" not in x.text(),
               "the window was not cleared")
        self.assertEqual([s.row(r).strip() for r in range(TOP + 1, 25)], [""] * 22)
        # The status lines stay.
        s.wait_row(1, r"^0 Command:")
        # The first cells of the video buffer are the status line's: the
        # time of day ("hh:mm ") in the status line's colour, 5Fh.
        self.type_line(q, "dump b800:0 32")
        s.wait_text("0010  ")
        text = s.text()
        self.assertIn("Main Memory Dump Of Location B800:0000", text)
        first = re.search(r"^0000  ((?:[0-9a-f]{2} ){16})", text, re.M).group(1).split()
        self.assertRegex(" ".join(first[:12]), r"^3\d 5f 3\d 5f 3a 5f 3\d 5f 3\d 5f 20 5f$")
        second = re.search(r"^0010  ((?:[0-9a-f]{2} ){16})", text, re.M).group(1).split()
        self.assertEqual(second[1::2], ["5f"] * 8)
        q.kill()

    def test_status_shows_a_file_held_open_on_a_second_drive(self):
        top = quollnet.make_root(name="drives")
        d = os.path.join(top, "d")
        os.makedirs(d)
        with open(os.path.join(d, "sleeping.txt"), "w") as held:
            sleeper = subprocess.Popen(["sleep", "60"], stdout=held)
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        q, s, root = self.start_tty(env={"VEXDRIVES": "D=%s" % d})
        # The table is long (every process of the host): into a file, and
        # the pager finds the line.
        self.type_line(q, "status > status.txt")
        s.wait(lambda x: x.text().count("quoll> ") >= 2, "status did not end")
        self.type_line(q, "more status.txt sleeping")
        s.wait_text("Hit enter to continue")
        self.assertRegex(s.text(), r"sleeping\.txt\s+0\s+0\s+1 w  %04X drive D:    \[sleep\]" % sleeper.pid)
        q.send_raw(b"\r")
        s.wait_row(1, r"^0 Command:\s*$")
        q.kill()


class GeneralTmux(quollnet.QuollTestCase):

    def setUp(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")

    def test_pager_keys_as_tmux_sends_them(self):
        root = quollnet.make_root(script=[], files={"notes.txt": notes()})
        t = ttyscreen.Tmux([quollnet.QUOLL_PROGRAM, "-d", root], 25, 80,
                           env={"LC_ALL": "C.UTF-8", "VEXCONSOLE": "tty"}, cwd=root)
        self.addCleanup(t.close)
        t.wait(lambda p: "quoll>" in p, "no prompt")
        t.literal("more notes.txt match")
        t.keys("Enter")
        t.wait(lambda p: p.splitlines()[24:25] == ["--more--"], "no first page")
        t.keys("Enter")
        pane = t.wait(lambda p: "m23 match here" in p, "Enter showed no line")
        self.assertEqual(pane.splitlines()[24], "--more--")
        t.keys("Tab")
        pane = t.wait(lambda p: p.splitlines()[2] == "m24 match here", "Tab showed no new page")
        self.assertNotIn("other line", pane)
        t.keys("q")
        t.wait_text("Hit enter to continue")
        t.keys("Enter")
        t.wait(lambda p: p.splitlines()[1].startswith("0 Command:"), "the command session is not back")
        t.literal("cls")
        t.keys("Enter")
        pane = t.wait(lambda p: p.splitlines()[2].startswith("quoll>") and "match" not in p, "cls cleared nothing")
        self.assertEqual([line.strip() for line in pane.splitlines()[3:25]], [""] * 22)


if __name__ == "__main__":
    quollnet.main()
