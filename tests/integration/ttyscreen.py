"""What a terminal shows of a tty-mode quoll.

`Screen` feeds everything quoll wrote on its pseudo-terminal
(`quollnet.Quoll(terminal=(rows, columns))`) to pyte, a terminal emulator
(Debian's python3-pyte), and answers what is on the screen: text, colours of
a cell, the cursor, the title. `Tmux` runs quoll in a pane of a tmux server
of its own (Debian's tmux) for real key encodings (`send-keys`) and a second
emulator's view (`capture-pane -e`); `net_pane` runs it in a network test's
namespace, on its tap.

PC colours as the terminal shows them: `pc_colour(attr)` gives pyte's
(fg, bg, bold) for a PC attribute.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

try:
    import pyte
except ImportError:  # a Python of its own (pyenv) beside Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

import quollnet

# pyte's names of the ANSI colours 0-7; PC colour c is ANSI colour
# (c & 1) << 2 | (c & 2) | (c & 4) >> 2.
ANSI_NAMES = ("black", "red", "green", "brown", "blue", "magenta", "cyan", "white")


def ansi_of_pc(c):
    return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2)


def pc_colour(attr):
    """pyte's (fg, bg, bold) of a PC attribute; bright is bold in pyte."""
    return (ANSI_NAMES[ansi_of_pc(attr & 7)], ANSI_NAMES[ansi_of_pc((attr >> 4) & 7)], bool(attr & 8))


# What quoll sends last: colours, scroll region, cursor and the main screen back.
TERMINAL_LEAVE = "\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l"

# PC colours of the screen by default: status line, session line, text, input.
STATUS_COLOUR = 0x5F
SESSION_COLOUR = 0x1F
TEXT_COLOUR = 0x07
INPUT_COLOUR = 0x2F


class TitleScreen(pyte.Screen):
    """A pyte screen that remembers the title and the modes set."""

    def __init__(self, columns, rows):
        super().__init__(columns, rows)
        self.titles = []

    def set_title(self, param):
        self.titles.append(param)
        super().set_title(param)


class Screen:
    def __init__(self, q):
        rows, columns = q.terminal
        self.q = q
        self.screen = TitleScreen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.fed = 0

    def update(self):
        out = self.q.output
        if len(out) > self.fed:
            self.stream.feed(out[self.fed:].encode("latin-1"))
            self.fed = len(out)
        return self.screen

    def lines(self):
        return self.update().display

    def text(self):
        return "\n".join(self.lines())

    def row(self, i):
        return self.lines()[i]

    def cell(self, row, column):
        c = self.update().buffer[row][column]
        return c

    def colour(self, row, column):
        c = self.cell(row, column)
        return (c.fg, c.bg, c.bold)

    def cursor(self):
        s = self.update()
        return (s.cursor.y, s.cursor.x)

    def cells(self):
        """Every cell as (text, fg, bg, bold), row by row, for comparing screens."""
        s = self.update()
        return [[(s.buffer[r][c].data, s.buffer[r][c].fg, s.buffer[r][c].bg, s.buffer[r][c].bold)
                 for c in range(s.columns)] for r in range(s.lines)]

    def wait(self, predicate, what, timeout=quollnet.DEFAULT_TIMEOUT):
        """Waits until predicate(self) holds; fails with what and the screen."""
        deadline = time.monotonic() + timeout
        while True:
            if predicate(self):
                return
            if time.monotonic() > deadline or not self.q.alive():
                raise quollnet.QuollTimeout("%s; the screen:\n%s%s" % (what, self.text(), self.q.describe(600)))
            time.sleep(0.05)

    def wait_text(self, text, timeout=quollnet.DEFAULT_TIMEOUT):
        self.wait(lambda s: text in s.text(), "%r not on the screen" % text, timeout)

    def wait_row(self, row, pattern, timeout=quollnet.DEFAULT_TIMEOUT):
        rx = re.compile(pattern)
        self.wait(lambda s: rx.search(s.row(row)), "row %d never matched %r" % (row, pattern), timeout)

    def settle(self, quiet=0.3, timeout=quollnet.DEFAULT_TIMEOUT):
        """Waits until quoll has written nothing for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last = len(self.q.output)
        since = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = len(self.q.output)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
        raise quollnet.QuollTimeout("quoll never fell quiet%s" % self.q.describe(600))


def tmux_available():
    return shutil.which("tmux") is not None


class Tmux:
    """A tmux server of our own (its own socket) with one pane. The pane runs
    argv through a shell that writes the terminal's settings before and
    after it (stty -g) and its exit status into files, prints "BEFORE" and
    "AFTER" lines around it, and then waits, so that a test sees the
    terminal as the program left it."""

    def __init__(self, argv, rows, columns, env=None, cwd=None):
        self.dir = tempfile.mkdtemp(prefix="quoll-tmux-")
        quollnet.register_cleanup(shutil.rmtree, self.dir, True)
        self.socket = os.path.join(self.dir, "sock")
        self.env = dict(os.environ)
        # As with quollnet.Quoll, a test states every platform setting it wants.
        for var in ("VEXPKTDRV", "VEXHEAP", "VEXDRIVES", "VEXCONSOLE", "TMUX"):
            self.env.pop(var, None)
        self.env.update(env or {})
        command = " ".join(_shell_quote(a) for a in argv)
        f = lambda name: _shell_quote(os.path.join(self.dir, name))
        self.status_file = os.path.join(self.dir, "status")
        script = ("stty -g > %s; printf 'BEFORE\\n'; %s; echo $? > %s.tmp; stty -g > %s; "
                  "printf 'AFTER\\n'; mv %s.tmp %s; sleep 60"
                  % (f("stty.before"), command, f("status"), f("stty.after"), f("status"), f("status")))
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(columns), "-y", str(rows), script, env=self.env,
                  cwd=cwd)
        self.tmux("set-option", "-g", "escape-time", "0")
        self.server_pid = int(self.tmux("display-message", "-p", "#{pid}").strip())
        self.pane_pid = int(self.tmux("display-message", "-p", "#{pane_pid}").strip())
        self._cleanup = quollnet.register_cleanup(self._close)

    def program_pid(self, timeout=10):
        """The PID of the program the pane's shell runs."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/task/%d/children" % (self.pane_pid, self.pane_pid)) as f:
                    children = [int(x) for x in f.read().split()]
                if children:
                    return children[0]
            except OSError:
                pass
            time.sleep(0.05)
        raise quollnet.FixtureError("the pane runs no program")

    def stty(self, when):
        with open(os.path.join(self.dir, "stty." + when)) as f:
            return f.read().strip()

    def tmux(self, *args, env=None, cwd=None, check=True):
        res = subprocess.run(["tmux", "-S", self.socket] + list(args), capture_output=True, text=True,
                             env=env or self.env, cwd=cwd, timeout=20)
        if check and res.returncode != 0:
            raise quollnet.FixtureError("tmux %s: %s" % (" ".join(args), res.stderr))
        return res.stdout

    def keys(self, *keys):
        """tmux send-keys: key names (F1, S-F2, C-Home, Up, ...) or text."""
        self.tmux("send-keys", "-t", "0", *keys)

    def literal(self, text):
        self.tmux("send-keys", "-t", "0", "-l", text)

    def line(self, text):
        """Types text and Enter."""
        self.literal(text)
        self.keys("Enter")

    def capture(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "0"]
        if escapes:
            args.append("-e")
        return self.tmux(*args)

    def record_output(self, path):
        """From now on, appends what the program writes to its terminal to path
        (the bytes themselves, before tmux draws them)."""
        self.tmux("pipe-pane", "-o", "-t", "0", "cat >> %s" % _shell_quote(path))

    def info(self, fmt):
        return self.tmux("display-message", "-p", "-t", "0", fmt).strip()

    def wait(self, predicate, what, timeout=quollnet.DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            text = self.capture()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise quollnet.QuollTimeout("%s; the pane:\n%s" % (what, text))
            time.sleep(0.05)

    def wait_text(self, text, timeout=quollnet.DEFAULT_TIMEOUT):
        return self.wait(lambda t: text in t, "%r not in the pane" % text, timeout)

    def exit_status(self, timeout=quollnet.SHUTDOWN_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.status_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except OSError:
                pass
            time.sleep(0.1)
        raise quollnet.QuollTimeout("the program in the pane did not end")

    def _close(self):
        # Our server by its PID; it hangs up its pane, whose programs end so.
        try:
            os.kill(self.server_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.kill(self.server_pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)

    def end_program(self):
        """Kills the program the pane runs, by its PID, if it still runs,
        and waits until the pane's shell has seen it end."""
        try:
            os.kill(self.program_pid(timeout=0.5), signal.SIGKILL)
        except (quollnet.FixtureError, ProcessLookupError):
            return
        self.exit_status(timeout=5)

    def close(self):
        quollnet.cleanup_now(self._cleanup)


def net_pane(test, script_lines=(), rows=25, columns=80, args=(), files=None, env=None, cwd=None):
    """quoll in tty mode in a tmux pane, inside the namespace of a
    quollnet.QuollNetTestCase and on its tap, with the attach line and
    script_lines as its start-up script. Returns the Tmux once the prompt
    shows; its root folder is the Tmux's `root`. The program is killed by
    its PID at the test's clean-up."""
    root = quollnet.make_root(script=[quollnet.ATTACH_LINE] + list(script_lines), files=files)
    full_env = {"LC_ALL": "C.UTF-8", "VEXCONSOLE": "tty",
                "VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, test.tap)}
    full_env.update(env or {})
    t = Tmux(test.ns.exec_args([quollnet.QUOLL_PROGRAM, "-d", root] + list(args)), rows, columns,
             env=full_env, cwd=cwd)
    test.addCleanup(t.close)
    test.addCleanup(t.end_program)
    t.root = root
    t.wait_text("quoll>")
    return t


def _shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"
