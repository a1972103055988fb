#!/usr/bin/env python3
"""The tty console beside real terminal programs, in the same run.

QUOLL runs on an 80x25 pseudo-terminal that this script drains, as does each
peer. Three figures, each beside its anchor and with the ratio:

- Typed keys: 2,000 printable keys (in lines of 50, each line erased with
  Ctrl-U, which is not counted): bytes sent back per key, the median and
  99th percentile of the time from the key to its echo, and CPU per key
  (from /proc/PID/schedstat; also with the idle CPU of the same time taken
  off), beside bash's readline (bash --norc) on a terminal of the same size,
  and beside cat on a raw terminal: one read and one write a key, the least
  any program that echoes keys can do, so the share that is the terminal's
  own cost on this machine shows. Three rounds, the programs in turn; each
  figure is the median of its rounds, the rounds' CPU is shown too.
- Switching screens: two sessions with full coloured screens (the start-up
  script's lines echoed with -v, and a query session listing coloured
  records), switched 100 times with F1 and the escape key: bytes and time
  (key to the last byte of the redraw) per switch, beside tmux switching
  between two windows holding the same screens (drawn from what QUOLL showed)
  with keys bound to select-window, on a client attached to a terminal of
  the same size.
- Output: a start-up script of 20,000 comment lines of 72 characters run
  with -v (each line echoed): lines per second and bytes written, beside
  cat of the same lines on a terminal of the same size and in a tmux pane.

Needs python3-pyte and tmux (tools/install-deps.sh). Bounded in count and
time; everything it starts is ended by its PID, everything it makes removed.
QUOLL's folders are made beside the program (--work to choose), not in /tmp:
QUOLL watches each folder on the way to its files, and on a shared machine
/tmp changes all the time, which would count other programs' work as QUOLL's.

    python3 bench/console_bench.py --quoll build/release/quoll
"""

import argparse
import fcntl
import os
import pty
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import ttyscreen  # noqa: E402  (pyte, from Debian's packages when need be)

ROWS, COLUMNS = 25, 80
KEYS = 2000
KEY_ROUNDS = 3
LINE_KEYS = 50
SWITCHES = 100
OUTPUT_LINES = 20000
F1 = b"\x1bOP"
ESCAPE_KEY = b"\x03"
DEADLINE = 120.0


class Pty:
    """A program on a pseudo-terminal of its own, read by the caller."""

    def __init__(self, argv, env=None, cwd=None, controlling=False):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        full = dict(os.environ)
        full.update({"TERM": "xterm", "LC_ALL": "C.UTF-8"})
        full.update(env or {})

        def setup():
            os.setsid()
            if controlling:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=full, cwd=cwd,
                                     preexec_fn=setup)
        os.close(slave)
        self.bytes = 0
        self.data = bytearray()

    def read(self, timeout):
        """What arrives within timeout seconds (b"" when nothing)."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            return b""
        self.bytes += len(chunk)
        self.data += chunk
        return chunk

    def until(self, needle, timeout=30.0):
        """Reads until needle has come after this call began; returns the time it came."""
        start = len(self.data)
        deadline = time.monotonic() + timeout
        while needle not in self.data[max(0, start - len(needle)):]:
            if time.monotonic() > deadline:
                raise RuntimeError("waited for %r; got %r" % (needle, bytes(self.data[-300:])))
            self.read(0.5)
        return time.monotonic()

    def quiet(self, gap=0.03, timeout=10.0):
        """Reads until nothing comes for gap seconds; returns (bytes, time of the last byte)."""
        got = 0
        last = time.monotonic()
        deadline = last + timeout
        while time.monotonic() < deadline:
            chunk = self.read(gap)
            if not chunk:
                break
            got += len(chunk)
            last = time.monotonic()
        return got, last

    def send(self, data):
        os.write(self.master, data)

    def cpu_ns(self):
        with open("/proc/%d/schedstat" % self.proc.pid) as f:
            return int(f.read().split()[0])

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        os.close(self.master)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def typed_keys(term, label):
    """Types KEYS printable keys; returns the figures."""
    latencies = []
    key_bytes = 0
    idle_start = term.cpu_ns()
    time.sleep(1.0)
    idle_rate = (term.cpu_ns() - idle_start) / 1.0
    term.quiet(0.1)
    cpu_start = term.cpu_ns()
    wall_start = time.monotonic()
    typed = 0
    while typed < KEYS:
        for i in range(min(LINE_KEYS, KEYS - typed)):
            key = bytes([ord("a") + (typed % 26)])
            before = term.bytes
            sent = time.monotonic()
            term.send(key)
            came = term.until(key, timeout=10)
            latencies.append(came - sent)
            # Whatever else the key brought (a colour, a move) counts too.
            term.quiet(0.002)
            key_bytes += term.bytes - before
            typed += 1
        term.send(b"\x15")
        term.quiet(0.05)
    wall = time.monotonic() - wall_start
    cpu = term.cpu_ns() - cpu_start
    return {
        "label": label,
        "bytes": key_bytes / typed,
        "median_ms": statistics.median(latencies) * 1000,
        "p99_ms": percentile(latencies, 99) * 1000,
        "cpu_us": cpu / typed / 1000,
        "cpu_busy_us": max(0.0, cpu - idle_rate * wall) / typed / 1000,
    }


def quoll_argv(quoll, root, extra=()):
    return [quoll, "-d", root] + list(extra)


def bench_keys(quoll, work):
    ours, theirs, least = [], [], []
    for n in range(KEY_ROUNDS):
        root = os.path.join(work, "keys%d" % n)
        os.makedirs(root)
        with open(os.path.join(root, "autoexec.vex"), "w") as f:
            f.write("")
        q = Pty(quoll_argv(quoll, root), env={"VEXCONSOLE": "tty"})
        try:
            q.until(b"quoll>")
            q.quiet(0.3)
            ours.append(typed_keys(q, "QUOLL"))
        finally:
            q.close()
        b = Pty(["bash", "--norc", "--noprofile", "-i"], env={"PS1": "$ ", "HISTFILE": "/dev/null"},
                controlling=True)
        try:
            b.until(b"$ ")
            b.quiet(0.3)
            theirs.append(typed_keys(b, "bash readline"))
        finally:
            b.close()
        c = Pty(["sh", "-c", "stty raw -echo; printf READY; exec cat"], controlling=True)
        try:
            c.until(b"READY")
            c.quiet(0.3)
            least.append(typed_keys(c, "cat (raw)"))
        finally:
            c.close()
    return median_round(ours), median_round(theirs), median_round(least)


def median_round(rounds):
    """Each figure as the median of the rounds'; the rounds' CPU kept."""
    figures = {"label": rounds[0]["label"], "rounds_cpu": [r["cpu_us"] for r in rounds]}
    for key in ("bytes", "median_ms", "p99_ms", "cpu_us", "cpu_busy_us"):
        figures[key] = statistics.median(r[key] for r in rounds)
    return figures


def ansi_of_screen(screen):
    """The pyte screen as text with colour sequences, row by row, to be cat."""
    names = ttyscreen.ANSI_NAMES
    out = ["\x1b[H\x1b[2J"]
    for r in range(screen.lines):
        row = screen.buffer[r]
        last = None
        for c in range(screen.columns):
            ch = row[c]
            attrs = (ch.fg, ch.bg, ch.bold)
            if attrs != last:
                fg = names.index(ch.fg) if ch.fg in names else 7
                bg = names.index(ch.bg) if ch.bg in names else 0
                out.append("\x1b[0;%d;%dm" % ((90 if ch.bold else 30) + fg, 40 + bg))
                last = attrs
            out.append(ch.data)
        if r < screen.lines - 1:
            out.append("\r\n")
    out.append("\x1b[0m")
    return "".join(out)


class ScreenOf:
    """A pyte screen fed from a Pty's bytes."""

    def __init__(self, term):
        import pyte
        self.term = term
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.ByteStream(self.screen)
        self.fed = 0

    def update(self):
        self.stream.feed(bytes(self.term.data[self.fed:]))
        self.fed = len(self.term.data)
        return self.screen


def coloured_text(n, width):
    colours = [31, 32, 33, 34, 35, 36, 37]
    words = []
    used = 0
    i = n
    while used < width:
        piece = chr(ord("A") + i % 26) * 6
        words.append("\x1b[%dm%s" % (colours[i % len(colours)], piece))
        if i % 3 == 0:
            words.append("\x1b[1m")
        used += len(piece)
        i += 1
    return "".join(words) + "\x1b[0m"


def switch_figures(term, keys):
    sizes, times = [], []
    for i in range(SWITCHES):
        key = keys[i % 2]
        sent = time.monotonic()
        term.send(key)
        got, last = term.quiet(0.03)
        sizes.append(got)
        times.append(last - sent)
    return statistics.mean(sizes), statistics.median(times) * 1000


def bench_switch(quoll, work):
    root = os.path.join(work, "switch")
    os.makedirs(root)
    with open(os.path.join(root, "autoexec.vex"), "w") as f:
        for n in range(30):
            f.write("#" + coloured_text(n, 70) + "\n")
    with open(os.path.join(root, "domain.txt"), "w") as f:
        f.write("$origin example.\n")
        # A page less one: the query's own pager does not stop.
        for n in range(20):
            f.write("colours 3600 IN TXT %s\n" % coloured_text(n + 7, 36))
    q = Pty(quoll_argv(quoll, root, ["-v"]), env={"VEXCONSOLE": "tty"})
    shown = ScreenOf(q)
    try:
        q.until(b"quoll>")
        q.quiet(0.3)
        q.send(b"domain query colours.example.\r")
        q.until(b"Hit enter to continue")
        q.quiet(0.3)
        screen_b = ansi_of_screen(shown.update())
        q.send(ESCAPE_KEY)
        q.quiet(0.3)
        screen_a = ansi_of_screen(shown.update())
        ours = switch_figures(q, [F1, ESCAPE_KEY])
    finally:
        q.close()
    # tmux: the same two screens in two windows, switched by keys bound to
    # select-window, on a client attached to a terminal of the same size.
    for name, text in (("a", screen_a), ("b", screen_b)):
        with open(os.path.join(work, "screen_%s.ans" % name), "w") as f:
            f.write(text)
    theirs = with_tmux(work, lambda client, tmux: tmux_switch(client, tmux, work))
    return ours, theirs


def with_tmux(work, body):
    sock = os.path.join(work, "tmux.sock")
    tmux = lambda *a: subprocess.run(["tmux", "-S", sock] + list(a), capture_output=True, text=True, timeout=20)
    tmux("-f", "/dev/null", "new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS), "sleep 600")
    server = int(tmux("display-message", "-p", "#{pid}").stdout.strip())
    tmux("set-option", "-g", "status", "off")
    tmux("set-option", "-g", "escape-time", "0")
    client = Pty(["tmux", "-S", sock, "attach"], controlling=True)
    try:
        client.quiet(0.5)
        return body(client, tmux)
    finally:
        client.close()
        try:
            os.kill(server, signal.SIGTERM)
        except ProcessLookupError:
            pass


def tmux_switch(client, tmux, work):
    for n, name in enumerate(("a", "b")):
        command = "cat %s; exec sleep 600" % os.path.join(work, "screen_%s.ans" % name)
        if n == 0:
            tmux("respawn-pane", "-k", "-t", ":0", command)
        else:
            tmux("new-window", "-t", ":1", command)
    tmux("bind-key", "-n", "F1", "select-window", "-t", ":1")
    tmux("bind-key", "-n", "F2", "select-window", "-t", ":0")
    client.quiet(0.5)
    return switch_figures(client, [F1, b"\x1bOQ"])


def bench_output(quoll, work):
    lines = [("#quoll output line %05d " % n).ljust(72, "x") for n in range(OUTPUT_LINES)]
    path = os.path.join(work, "lines.vex")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    root = os.path.join(work, "output")
    os.makedirs(root)
    # From the start to the prompt after the last line: start-up is counted
    # too, so the rate is the least it can be.
    start = time.monotonic()
    q = Pty(quoll_argv(quoll, root, ["-v", path]), env={"VEXCONSOLE": "tty"})
    try:
        done = q.until(b"quoll>", timeout=DEADLINE)
        ours = {"label": "QUOLL -v", "lines_s": OUTPUT_LINES / (done - start), "bytes": q.bytes}
    finally:
        q.close()
    last = lines[-1][:24].encode()
    start = time.monotonic()
    c = Pty(["cat", path])
    try:
        done = c.until(last, timeout=DEADLINE)
        c.quiet(0.2)
        cat = {"label": "cat", "lines_s": OUTPUT_LINES / (done - start), "bytes": c.bytes}
    finally:
        c.close()

    def in_pane(client, tmux):
        client.quiet(0.3)
        before = client.bytes
        t0 = time.monotonic()
        tmux("respawn-pane", "-k", "-t", ":0", "cat %s; printf 'PANE-DONE'; exec sleep 600" % path)
        client.until(b"PANE-DONE", timeout=DEADLINE)
        t1 = time.monotonic()
        return {"label": "cat in tmux", "lines_s": OUTPUT_LINES / (t1 - t0), "bytes": client.bytes - before}

    pane = with_tmux(work, in_pane)
    return ours, cat, pane


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quoll", default=os.path.join(REPO, "build", "release", "quoll"))
    parser.add_argument("--work", help="folder for the bench's files (default: beside the program)")
    opts = parser.parse_args()
    quoll = os.path.abspath(opts.quoll)
    for need in ("tmux", "bash", "cat"):
        if not shutil.which(need):
            sys.exit("needs %s" % need)
    work = tempfile.mkdtemp(prefix="quoll-console-bench-", dir=opts.work or os.path.dirname(quoll))
    try:
        ours, bash, cat = bench_keys(quoll, work)
        print("typed keys (%d, 80x25, median of %d rounds):" % (KEYS, KEY_ROUNDS))
        for r in (ours, bash, cat):
            print("  %-14s %6.1f bytes/key  median %.3f ms  p99 %.3f ms  CPU %.1f us/key (%.1f without idle)"
                  "  rounds %s"
                  % (r["label"], r["bytes"], r["median_ms"], r["p99_ms"], r["cpu_us"], r["cpu_busy_us"],
                     " ".join("%.1f" % c for c in r["rounds_cpu"])))
        print("  ratio QUOLL/bash: bytes %.2f, median %.2f, CPU %.2f (%.2f without idle)"
              % (ours["bytes"] / bash["bytes"], ours["median_ms"] / bash["median_ms"],
                 ours["cpu_us"] / bash["cpu_us"], ours["cpu_busy_us"] / bash["cpu_busy_us"]))
        print("  ratio QUOLL/cat: CPU %.2f (%.2f without idle)"
              % (ours["cpu_us"] / cat["cpu_us"], ours["cpu_busy_us"] / cat["cpu_busy_us"]))
        (qb, qt), (tb, tt) = bench_switch(quoll, work)
        print("screen switch (%d, two full coloured screens):" % SWITCHES)
        print("  QUOLL          %7.0f bytes/switch  %.3f ms" % (qb, qt))
        print("  tmux           %7.0f bytes/switch  %.3f ms" % (tb, tt))
        print("  ratio QUOLL/tmux: bytes %.2f, time %.2f" % (qb / tb, qt / tt))
        ours, cat, pane = bench_output(quoll, work)
        print("output (%d lines of 72 characters):" % OUTPUT_LINES)
        for r in (ours, cat, pane):
            print("  %-14s %9.0f lines/s  %9d bytes" % (r["label"], r["lines_s"], r["bytes"]))
        print("  ratio QUOLL/cat: lines/s %.2f, bytes %.2f; QUOLL/tmux pane: lines/s %.2f, bytes %.2f"
              % (ours["lines_s"] / cat["lines_s"], ours["bytes"] / cat["bytes"],
                 ours["lines_s"] / pane["lines_s"], ours["bytes"] / pane["bytes"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
