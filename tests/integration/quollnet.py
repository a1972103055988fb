"""Test fixture for QUOLL's integration tests.

Every integration test is a plain Python 3 script (unittest, standard library
only) that ctest runs as

    python3 tests/integration/test_X.py --quoll <path to quoll>

The fixture gives it:

- `Quoll`: one quoll program in plain console mode (VEXCONSOLE=plain, standard
  input a pipe), with a console to talk to: send a line, wait for a pattern
  with a time-out, run a command and get its output, stop it (exit + y, or a
  signal by PID). It can also run on a pseudo-terminal (tty console mode).
  A sanitizer report, a crash or a shutdown that hangs fails the test.
- `make_root`: a temporary root folder (option -d) holding a start-up script
  and whatever files a test needs, optionally a copy of the bundled example/.
- `Namespace`: a network namespace of its own with a TAP device whose kernel
  side is 192.0.2.1/24, in which quoll runs and in which real Linux clients
  (ping, arping, curl, ...) are run.
- `UnixWire`: the far end of a `unix:PATH` packet driver, for tests that
  write and read raw Ethernet frames (no root needed), with small frame
  builders (`ether_frame`, `arp_packet`, `parse_ether`).
- `QuollTestCase` / `QuollNetTestCase`: unittest bases that tie all of the
  above to the test's clean-up (`start_quoll`, `start_wire_quoll`,
  `start_net_quoll`, `ping`).
- `main()`: argument handling, skip (exit status 77) when the test cannot run
  here, e.g. not root.

Whatever a test creates is removed again, also when the test fails, is
interrupted (SIGINT, SIGTERM, SIGHUP) or the script dies: every resource is
registered for clean-up at once, clean-ups run in reverse order from
unittest's clean-up, from atexit and from the signal handlers, and quoll and
the clients get SIGTERM from the kernel if this script is killed outright.
Namespaces left behind by an earlier run that was killed with SIGKILL are
removed at the next start.
"""

import argparse
import atexit
import ctypes
import fcntl
import itertools
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import termios
import threading
import time
import unittest

SKIP_STATUS = 77

PROMPT = "quoll> "
BANNER = "VEX version QUOLL (8088)"
EXIT_QUESTION = "Are you sure? "
UNKNOWN_COMMAND = 'Unknown command; type "?" for list'
PS_HEADER = "PID  SP        maxstk    stksize   event     fl  in  out  name"
DAEMONS = ("display", "killer", "timer", "network", "keyboard", "gcollect")
PROCESSES = ("cmdintrp",) + DAEMONS

# The test network: the kernel's end of the tap and QUOLL's address on it.
TAP_NAME = "quoll0"
KERNEL_ADDR = "192.0.2.1"
QUOLL_ADDR = "192.0.2.2"
PREFIX_LEN = 24
PKT_VECTOR = "0x60"
ATTACH_LINE = "attach packet %s eth0 5 1500 %s" % (PKT_VECTOR, QUOLL_ADDR)

NS_PREFIX = "quoll-t"

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE_ROOT = os.path.join(REPO_ROOT, "example")

# Set by main() from --quoll; Quoll() uses it when no program is given.
QUOLL_PROGRAM = os.environ.get("QUOLL", os.path.join(REPO_ROOT, "build", "dev", "quoll"))

# What the sanitizers and the C++ runtime write when something went wrong.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "AddressSanitizer:DEADLYSIGNAL", "terminate called", "Segmentation fault")

# How long to wait by default for output from quoll.
DEFAULT_TIMEOUT = 15.0
# How long an orderly shutdown may take (the shutdown itself pauses 3 s).
SHUTDOWN_TIMEOUT = 20.0

_counter = itertools.count(1)


class FixtureError(Exception):
    """Something the test itself could not set up."""


class QuollTimeout(AssertionError):
    """quoll did not print what was expected in time (a test failure)."""


# ---------------------------------------------------------------------------
# Clean-up registry

_cleanups = []
_cleanup_lock = threading.RLock()


def register_cleanup(fn, *args):
    """Registers fn(*args) to run at exit or on a signal; returns a handle
    for cleanup_now()."""
    entry = [fn, args, False]
    with _cleanup_lock:
        _cleanups.append(entry)
    return entry


def cleanup_now(entry):
    """Runs one registered clean-up now (once) and forgets it."""
    with _cleanup_lock:
        if entry[2]:
            return
        entry[2] = True
        try:
            _cleanups.remove(entry)
        except ValueError:
            pass
    try:
        entry[0](*entry[1])
    except Exception as exc:  # clean-up goes on with the rest
        sys.stderr.write("quollnet: clean-up %r failed: %s\n" % (entry[0], exc))


def run_all_cleanups():
    while True:
        with _cleanup_lock:
            if not _cleanups:
                return
            entry = _cleanups[-1]
        cleanup_now(entry)


def _on_signal(signum, _frame):
    # Children must not outlive the test: clean up, then die by the signal.
    signal.signal(signum, signal.SIG_IGN)
    sys.stderr.write("quollnet: signal %d, cleaning up\n" % signum)
    run_all_cleanups()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def install_handlers():
    atexit.register(run_all_cleanups)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _on_signal)


_libc = None


def _child_setup():
    """Runs in every child between fork and exec: SIGTERM when we die."""
    global _libc
    try:
        if _libc is None:
            _libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except Exception:
        pass


def _load_libc():
    # Loaded before any fork, so the child does not have to.
    global _libc
    if _libc is None:
        try:
            _libc = ctypes.CDLL(None, use_errno=True)
        except OSError:
            _libc = None


def _kill_pid(pid, sig):
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False


def stop_popen(proc, timeout=5.0, first=signal.SIGTERM):
    """Ends a child we started: first by `first`, then SIGKILL; reaps it."""
    if proc.poll() is not None:
        return proc.returncode
    _kill_pid(proc.pid, first)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        _kill_pid(proc.pid, signal.SIGKILL)
        return proc.wait(10)


# ---------------------------------------------------------------------------
# Host commands

def run(argv, timeout=30.0, check=True, input=None):
    """Runs a host command to completion, bounded in time; returns
    CompletedProcess with text output."""
    try:
        res = subprocess.run(argv, input=input, capture_output=True, text=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        raise FixtureError("%s: timed out after %.0f s" % (" ".join(argv), timeout)) from exc
    if check and res.returncode != 0:
        raise FixtureError("%s: exit status %d: %s" % (" ".join(argv), res.returncode,
                                                       (res.stderr or res.stdout).strip()))
    return res


def have_program(name):
    return shutil.which(name) is not None


def cpu_seconds(pid):
    """CPU time (user and system) a process of ours has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def wait_for(pred, timeout=10.0, step=0.1):
    """Polls pred() until it is true or timeout seconds have passed; returns
    its last value. For what quoll does a moment after a client is done."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


# ---------------------------------------------------------------------------
# Network namespaces

def _ns_list():
    res = run(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in res.stdout.splitlines() if line.strip()]


def remove_stale_namespaces():
    """Removes our namespaces whose test process no longer exists (a run
    that was killed outright could not clean up)."""
    pat = re.compile(r"^%s(\d+)-\d+$" % re.escape(NS_PREFIX))
    for name in _ns_list():
        m = pat.match(name)
        if not m or int(m.group(1)) == os.getpid():
            continue
        if os.path.exists("/proc/%s" % m.group(1)):
            continue
        run(["ip", "netns", "del", name], check=False)


class Namespace:
    """A network namespace of the test's own, with loopback up and IPv6 off
    (so that the kernel sends no router solicitations or MLD reports that a
    test would have to filter out)."""

    def __init__(self, name=None, ipv6=False):
        self.name = name or "%s%d-%d" % (NS_PREFIX, os.getpid(), next(_counter))
        self._procs = []
        run(["ip", "netns", "add", self.name])
        self._cleanup = register_cleanup(self._remove)
        self.ip("link", "set", "lo", "up")
        if not ipv6:
            self.sh("for f in /proc/sys/net/ipv6/conf/all/disable_ipv6 "
                    "/proc/sys/net/ipv6/conf/default/disable_ipv6; "
                    "do [ -e $f ] && echo 1 > $f; done; true")

    # Commands in the namespace -------------------------------------------
    def exec_args(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def run(self, argv, timeout=30.0, check=False, input=None):
        """Runs a client in the namespace to completion (bounded in time)."""
        return run(self.exec_args(argv), timeout=timeout, check=check, input=input)

    def sh(self, script, timeout=30.0, check=True):
        return self.run(["sh", "-c", script], timeout=timeout, check=check)

    def ip(self, *args, check=True):
        return run(["ip", "-n", self.name] + list(args), check=check)

    def popen(self, argv, **kwargs):
        """Starts a client in the namespace; it is ended by PID at clean-up."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(self.exec_args(argv), preexec_fn=_child_setup, **kwargs)
        self._procs.append(proc)
        return proc

    # The tap ---------------------------------------------------------------
    def add_tap(self, name=TAP_NAME, addr="%s/%d" % (KERNEL_ADDR, PREFIX_LEN), mtu=None,
                up=True):
        """Creates a persistent TAP device inside the namespace and gives the
        kernel's side its address. quoll attaches to it through
        VEXPKTDRV=0x60=tap:NAME; the link shows NO-CARRIER until it does."""
        self.ip("tuntap", "add", "dev", name, "mode", "tap")
        if mtu:
            self.ip("link", "set", name, "mtu", str(mtu))
        if addr:
            self.ip("addr", "add", addr, "dev", name)
        if up:
            self.ip("link", "set", name, "up")
        return name

    def link_stats(self, name=TAP_NAME):
        """Kernel counters of a device: dict of rx_packets, tx_packets, ..."""
        stats = {}
        base = "/sys/class/net/%s/statistics" % name
        res = self.sh("cd %s && for f in *; do echo $f $(cat $f); done" % base, check=False)
        for line in res.stdout.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit():
                stats[parts[0]] = int(parts[1])
        return stats

    def pids(self):
        res = run(["ip", "netns", "pids", self.name], check=False)
        return [int(p) for p in res.stdout.split() if p.isdigit()]

    # Removal -----------------------------------------------------------------
    def _remove(self):
        for proc in self._procs:
            stop_popen(proc)
        # Whatever still runs in it was started by this test (a client's own
        # children); they would keep the namespace and its tap alive.
        for pid in self.pids():
            if pid != os.getpid():
                _kill_pid(pid, signal.SIGKILL)
        run(["ip", "netns", "del", self.name], check=False)

    def close(self):
        cleanup_now(self._cleanup)


# ---------------------------------------------------------------------------
# Root folders

def make_root(script=None, files=None, example=False, parent=None, name="root"):
    """Makes a temporary root folder for option -d and returns its path.

    script: the start-up script "autoexec.vex", a string or a list of lines
    (None: no script). files: {relative path: str or bytes} to write as
    well. example: start from a copy of the bundled example/ root. The
    folder is removed at clean-up."""
    top = tempfile.mkdtemp(prefix="quoll-itest-", dir=parent)
    register_cleanup(shutil.rmtree, top, True)
    root = os.path.join(top, name)
    if example:
        shutil.copytree(EXAMPLE_ROOT, root, symlinks=True,
                        ignore=shutil.ignore_patterns("spool", "logs", "stats", "log"))
        # Of the spool only the rewrite rules belong to the example.
        rules = os.path.join(EXAMPLE_ROOT, "spool", "rewrite")
        if os.path.exists(rules):
            os.makedirs(os.path.join(root, "spool"), exist_ok=True)
            shutil.copy(rules, os.path.join(root, "spool", "rewrite"))
    else:
        os.makedirs(root)
    if script is not None:
        write_file(root, "autoexec.vex", script)
    for rel, content in (files or {}).items():
        write_file(root, rel, content)
    return root


def write_file(root, rel, content):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(content, (list, tuple)):
        content = "".join(line + "\n" for line in content)
    mode = "wb" if isinstance(content, (bytes, bytearray)) else "w"
    with open(path, mode) as f:
        f.write(content)
    return path


HIT_ENTER = "Hit enter to continue"
MORE = "--more--"


def _erased(prompt):
    # wait_for_key takes its prompt back off the screen with backspaces.
    return "\b" * len(prompt) + " " * len(prompt) + "\b" * len(prompt)


def paged(q, line):
    """Runs a command of a plain-mode quoll that shows its text in a session
    of its own ("more", "help", "dir"): answers every "--more--" with a blank
    and the closing "Hit enter to continue" with Enter, and returns the text
    with line ends "\n". The console's next prompt may come before the
    session shows (such commands run as processes of their own)."""
    q.send(line)
    start = q.mark()
    while True:
        m = q.expect(re.escape(MORE) + "|" + re.escape(HIT_ENTER))
        q.send_raw(b" " if m.group(0) == MORE else b"\n")
        q.expect_text(_erased(m.group(0)))
        if m.group(0) == HIT_ENTER:
            break
    text = q.output[start:m.start()].replace("\r\n", "\n").replace(MORE + _erased(MORE), "")
    shown = line + "\n"
    if text.startswith(shown):
        text = text[len(shown):]
    text, prompts = re.subn(r"(?:[A-Z]:/\S* )?" + re.escape(PROMPT), "", text, count=1)
    if not prompts:
        q.wait_prompt()
    return text


ESCAPE = b"\x03"  # back to the command session


def back_to_console(q):
    """The escape key, then a comment line whose echo marks where the
    command session's output goes on."""
    q.send_raw(ESCAPE)
    marker = "# back %d" % q.mark()
    q.send(marker)
    q.expect_text(marker)
    q.wait_prompt()


def back_after_session(q, tries=5):
    """Once a session has taken its last key and ends: a comment line typed
    until the command session echoes it, then its prompt. Keys typed before
    the session is gone would be its own, so the line is typed again, 0.2 s
    apart, each echo waited for 3 s."""
    for _ in range(tries):
        time.sleep(0.2)
        marker = "# back %d" % q.mark()
        q.send(marker)
        try:
            q.expect_text(marker + "\r\n", timeout=3)
            break
        except QuollTimeout:
            continue
    q.wait_prompt()


# ---------------------------------------------------------------------------
# The program under test

class Quoll:
    """One quoll program with its console on pipes.

    Output (standard output and standard error apart) is collected by reader
    threads into transcripts; expect() waits for a regular expression in the
    output after the read position and moves the position past it. Output is
    kept as text decoded byte for byte (latin-1), so binary bytes and line
    ends ("\\r\\n") are seen exactly as written."""

    def __init__(self, root=None, args=(), script=None, env=None, netns=None, program=None,
                 cwd=None, stdin=subprocess.PIPE, console="plain", terminal=None, start=True):
        """terminal: (rows, columns) to run quoll on a pseudo-terminal of that
        size instead of pipes (standard input, output and error all on it);
        console=None then leaves VEXCONSOLE unset, so quoll picks tty."""
        self.program = program or QUOLL_PROGRAM
        self.root = root
        self.args = list(args)
        self.script = script
        self.netns = netns
        self.cwd = cwd
        self.stdin_spec = stdin
        self.env = dict(os.environ)
        # A test states every platform setting it wants.
        for var in ("VEXPKTDRV", "VEXHEAP", "VEXDRIVES", "VEXCONSOLE", "VEXEMS", "VEXXMS", "VEXOFFLOAD"):
            self.env.pop(var, None)
        # QUOLL_OFFLOAD=0 runs a whole suite with the tap drivers' offload off.
        if os.environ.get("QUOLL_OFFLOAD") in ("0", "1"):
            self.env["VEXOFFLOAD"] = os.environ["QUOLL_OFFLOAD"]
        if console is not None:
            self.env["VEXCONSOLE"] = console
        self.env.update(env or {})
        self.proc = None
        self._out = []
        self._err = []
        self._cond = threading.Condition()
        self._pos = 0
        self._eof = {"out": False, "err": False}
        self._threads = []
        self._cleanup = None
        self.terminal = terminal
        self._master = None
        self._slave = None
        self._killed = False
        self._hung = None
        self._signals_sent = set()
        if start:
            self.start()

    def argv(self):
        argv = [self.program]
        if self.root is not None:
            argv += ["-d", self.root]
        argv += self.args
        if self.script is not None:
            argv.append(self.script)
        if self.netns is not None:
            argv = self.netns.exec_args(argv)
        return argv

    def start(self):
        if not (os.path.isfile(self.program) and os.access(self.program, os.X_OK)):
            raise FixtureError("no quoll program at %s" % self.program)
        if self.terminal:
            return self._start_on_terminal()
        self.proc = subprocess.Popen(self.argv(), stdin=self.stdin_spec, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, cwd=self.cwd,
                                     preexec_fn=_child_setup, start_new_session=True)
        self._cleanup = register_cleanup(self._close)
        for stream, key in ((self.proc.stdout, "out"), (self.proc.stderr, "err")):
            t = threading.Thread(target=self._reader, args=(stream.fileno(), key), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _start_on_terminal(self):
        self._master, self._slave = pty.openpty()
        rows, cols = self.terminal
        fcntl.ioctl(self._slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.env.setdefault("TERM", "xterm")
        # The code page's glyphs are drawn in UTF-8 only when the locale says so.
        self.env["LC_ALL"] = "C.UTF-8"
        self.terminal_attrs_at_start = termios.tcgetattr(self._slave)
        self.proc = subprocess.Popen(self.argv(), stdin=self._slave, stdout=self._slave,
                                     stderr=self._slave, env=self.env, cwd=self.cwd,
                                     preexec_fn=_child_setup, start_new_session=True)
        self._cleanup = register_cleanup(self._close)
        t = threading.Thread(target=self._reader, args=(self._master, "out"), daemon=True)
        t.start()
        self._threads.append(t)
        self._eof["err"] = True
        return self

    def terminal_attrs(self):
        """The terminal's current settings (termios.tcgetattr form)."""
        return termios.tcgetattr(self._slave)

    @property
    def pid(self):
        return self.proc.pid

    def _reader(self, fd, key):
        while True:
            if fd == self._master:
                # The test keeps the terminal's other side open, so no end of
                # file comes: stop once quoll has ended and all is read.
                ready, _, _ = select.select([fd], [], [], 0.2)
                if not ready:
                    if self.proc.poll() is None:
                        continue
                    chunk = b""
                else:
                    try:
                        chunk = os.read(fd, 65536)
                    except OSError:
                        chunk = b""
            else:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
            with self._cond:
                if not chunk:
                    self._eof[key] = True
                    self._cond.notify_all()
                    return
                text = chunk.decode("latin-1")
                if key == "out":
                    self._out.append(text)
                else:
                    self._err.append(text)
                self._cond.notify_all()

    # Transcripts --------------------------------------------------------------
    @property
    def output(self):
        """Everything quoll wrote to standard output so far."""
        with self._cond:
            if len(self._out) > 1:
                self._out[:] = ["".join(self._out)]
            return self._out[0] if self._out else ""

    @property
    def stderr(self):
        with self._cond:
            return "".join(self._err)

    def mark(self):
        """The current read position, for output_since()."""
        return self._pos

    def output_since(self, pos):
        return self.output[pos:]

    def skip_to_end(self):
        self._pos = len(self.output)

    def describe(self, tail=3000):
        """The end of the transcripts, for failure messages."""
        out = self.output
        return ("\n--- quoll pid %s, status %s, read position %d of %d\n"
                "--- standard output (last %d chars):\n%r\n--- standard error:\n%r\n"
                % (self.proc.pid if self.proc else None,
                   self.proc.poll() if self.proc else None,
                   self._pos, len(out), tail, out[-tail:], self.stderr[-tail:]))

    # Console input -------------------------------------------------------------
    def send_raw(self, data):
        """Writes bytes (or latin-1 text) to quoll's standard input."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        if self._master is not None:
            os.write(self._master, data)
            return
        if self.proc.stdin is None:
            raise FixtureError("quoll's standard input is not a pipe")
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError) as exc:
            raise AssertionError("quoll's input is closed: %s%s" % (exc, self.describe())) from exc

    def send(self, line):
        """Types one line, ended by a line feed."""
        if isinstance(line, str):
            line = line.encode("latin-1")
        self.send_raw(line + b"\n")

    def close_stdin(self):
        if self.proc is None or self.proc.stdin is None:
            return
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass

    # Waiting for output ------------------------------------------------------
    def expect(self, pattern, timeout=DEFAULT_TIMEOUT, literal=False):
        """Waits until pattern (a regular expression, or literal text) shows
        in the output after the read position; moves the position past it and
        returns the match. Fails the test after timeout seconds or when quoll
        ends without printing it."""
        rx = re.compile(re.escape(pattern) if literal else pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self.output, self._pos)
                if m:
                    self._pos = m.end()
                    return m
                if self._eof["out"]:
                    reason = "quoll's output ended"
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    reason = "no match within %.1f s" % timeout
                    break
                self._cond.wait(min(left, 0.5))
        raise QuollTimeout("waiting for %r: %s%s" % (pattern, reason, self.describe()))

    def expect_text(self, text, timeout=DEFAULT_TIMEOUT):
        return self.expect(text, timeout=timeout, literal=True)

    def expect_nothing(self, pattern, duration, literal=False):
        """Checks that pattern does not show within duration seconds (the
        read position stays)."""
        rx = re.compile(re.escape(pattern) if literal else pattern)
        deadline = time.monotonic() + duration
        with self._cond:
            while True:
                m = rx.search(self.output, self._pos)
                if m:
                    raise AssertionError("unexpected %r%s" % (m.group(0), self.describe()))
                left = deadline - time.monotonic()
                if left <= 0 or self._eof["out"]:
                    return
                self._cond.wait(min(left, 0.2))

    def wait_prompt(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the next command prompt; returns what came before it."""
        start = self._pos
        m = self.expect_text(PROMPT, timeout=timeout)
        return self.output[start:m.start()]

    def command(self, line, timeout=DEFAULT_TIMEOUT, echo=True):
        """Types a command at the prompt (the previous prompt must have been
        read) and returns its output up to the next prompt, with "\\r\\n"
        turned into "\\n" and the echo of the typed line taken off (echo=False:
        the console does not echo now, e.g. while the keyboard is locked, so
        nothing is taken off)."""
        start = self._pos
        self.send(line)
        m = self.expect_text(PROMPT, timeout=timeout)
        text = self.output[start:m.start()].replace("\r\n", "\n")
        shown = (line.decode("latin-1") if isinstance(line, bytes) else line) + "\n"
        if echo and text.startswith(shown):
            text = text[len(shown):]
        return text

    def ps(self, timeout=DEFAULT_TIMEOUT):
        """Runs ps and returns the parsed listing (see parse_ps)."""
        return parse_ps(self.command("ps", timeout=timeout))

    # Ending it -------------------------------------------------------------
    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=SHUTDOWN_TIMEOUT):
        """Waits for quoll to end; returns its exit status (negative: the
        signal that killed it). Fails the test if it does not end in time."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise QuollTimeout("quoll did not end within %.0f s%s" % (timeout, self.describe()))
        for t in self._threads:
            t.join(5)
        return status

    def signal(self, sig):
        """Sends a signal to quoll by its PID."""
        if self.alive():
            self._signals_sent.add(int(sig))
            _kill_pid(self.proc.pid, sig)

    def exit(self, code=None, timeout=SHUTDOWN_TIMEOUT):
        """Stops quoll through the console: "exit [code]", answered "y".
        Returns the exit status."""
        self.send("exit" if code is None else "exit %d" % code)
        self.expect_text(EXIT_QUESTION)
        self.send_raw(b"y")
        self.expect_text("QUOLL Exiting - Uptime => ")
        return self.wait(timeout)

    def stop(self, timeout=SHUTDOWN_TIMEOUT):
        """Ends quoll by SIGTERM (the orderly shutdown), SIGKILL if that does
        not end it in time. Returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            status = stop_popen(self.proc, timeout=timeout)
            if status == -signal.SIGKILL:
                self._hung = timeout
        else:
            status = self.proc.returncode
        self.close_stdin()
        for t in self._threads:
            t.join(5)
        return status

    def kill(self):
        """Ends quoll at once by SIGKILL (for one that no longer answers)."""
        if self.proc is not None and self.proc.poll() is None:
            self._killed = True
            stop_popen(self.proc, first=signal.SIGKILL)
        self.close_stdin()

    def faults(self):
        """What shows that quoll broke: a sanitizer report on standard error,
        or an end by a signal that the test did not send. Empty when clean."""
        found = []
        err = self.stderr
        for marker in SANITIZER_MARKERS:
            i = err.find(marker)
            if i >= 0:
                found.append(err[max(0, i - 200):i + 3000])
                break
        status = self.proc.poll() if self.proc else None
        if self._hung:
            found.append("quoll did not end within %.0f s of SIGTERM" % self._hung)
        elif status is not None and status < 0 and not self._killed:
            sig = -status
            if sig not in self._signals_sent and sig != signal.SIGTERM:
                found.append("quoll was ended by signal %d (%s)" % (sig, signal.Signals(sig).name))
        return found

    def _close(self):
        self.stop()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                if stream:
                    stream.close()
            except OSError:
                pass
        for fd in (self._master, self._slave):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self._master = self._slave = None

    def close(self):
        if self._cleanup:
            cleanup_now(self._cleanup)


def parse_ps(text):
    """Parses a ps listing into a dict: uptime line, header, and rows of
    dicts (pid, sp, maxstk, stksize, event, flags, in, out, name, line) in
    the order listed. Raises AssertionError when a line does not keep the
    listing's columns."""
    lines = text.replace("\r\n", "\n").split("\n")
    try:
        h = lines.index(PS_HEADER)
    except ValueError:
        raise AssertionError("no ps header in %r" % text)
    rows = []
    for line in lines[h + 1:]:
        # The listing ends where the output of the next thing begins.
        if not line or line.startswith(PROMPT):
            break
        m = re.match(r"^([0-9a-f]{4}) ([0-9a-f ]{10})([0-9 ]{10})([0-9 ]{10})([0-9a-f ]{10})"
                     r"([I ][W ][S ]) +(-?\d+) +(-?\d+)  (.*)$", line)
        if not m:
            raise AssertionError("ps line out of its columns: %r" % line)
        rows.append({
            "pid": m.group(1), "sp": m.group(2).strip(), "maxstk": int(m.group(3)),
            "stksize": int(m.group(4)), "event": m.group(5).strip(), "flags": m.group(6),
            "in": int(m.group(7)), "out": int(m.group(8)), "name": m.group(9), "line": line,
        })
    return {"head": lines[:h], "rows": rows}


# ---------------------------------------------------------------------------
# Raw frames through the unix: backend

class UnixWire:
    """The far end of a `unix:PATH` packet driver: a SOCK_SEQPACKET listener
    that quoll connects to when it loads its drivers at start-up; one
    Ethernet frame per message. Needs no root: tests write and read raw
    frames with no kernel in the way."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quoll-wire-")
        self.path = os.path.join(self.dir, "wire.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.conn = None
        self._cleanup = register_cleanup(self._remove)

    def backend(self):
        return "unix:%s" % self.path

    def accept(self, timeout=DEFAULT_TIMEOUT):
        """Waits for quoll's driver to connect."""
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            raise QuollTimeout("quoll did not connect to %s within %.0f s" % (self.path, timeout))
        return self.conn

    def send(self, frame):
        """Hands one frame to quoll's driver, as the card would receive it."""
        self.conn.send(bytes(frame))

    def recv(self, timeout=2.0):
        """The next frame quoll sent, or None after timeout seconds."""
        ready, _, _ = select.select([self.conn], [], [], timeout)
        if not ready:
            return None
        return self.conn.recv(65536)

    def frames(self, duration=1.0, limit=100000):
        """Every frame quoll sends within duration seconds (at most limit)."""
        out = []
        deadline = time.monotonic() + duration
        while len(out) < limit:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            f = self.recv(left)
            if f is None:
                break
            out.append(f)
        return out

    def _remove(self):
        for sock in (self.conn, self.listener):
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass
        shutil.rmtree(self.dir, True)

    def close(self):
        cleanup_now(self._cleanup)


def mac_bytes(text):
    """"02:00:00:00:00:01" -> 6 bytes."""
    parts = text.split(":")
    if len(parts) != 6:
        raise ValueError("bad hardware address %r" % text)
    return bytes(int(p, 16) for p in parts)


def ip_bytes(text):
    return socket.inet_aton(text)


BROADCAST_MAC = b"\xff" * 6


def ether_frame(dst, src, ethertype, payload=b"", pad=True):
    """An Ethernet II frame (no FCS), padded to 60 bytes unless pad=False."""
    frame = bytes(dst) + bytes(src) + struct.pack("!H", ethertype) + bytes(payload)
    if pad and len(frame) < 60:
        frame += b"\x00" * (60 - len(frame))
    return frame


def arp_packet(op, sha, spa, tha, tpa, htype=1, ptype=0x0800, hlen=6, plen=4):
    """An ARP body: op 1 request, 2 reply; addresses as bytes."""
    return (struct.pack("!HHBBH", htype, ptype, hlen, plen, op)
            + bytes(sha) + bytes(spa) + bytes(tha) + bytes(tpa))


def parse_ether(frame):
    """(dst, src, ethertype, payload) of a frame; None when shorter than a
    header."""
    if len(frame) < 14:
        return None
    return frame[0:6], frame[6:12], struct.unpack("!H", frame[12:14])[0], frame[14:]


# ---------------------------------------------------------------------------
# unittest glue

class QuollTestCase(unittest.TestCase):
    """Base for console tests: start_quoll() starts quoll (default: plain
    console, a fresh root) and ties it to the test's clean-up."""

    def make_root(self, *args, **kwargs):
        return make_root(*args, **kwargs)

    def start_quoll(self, root=None, args=(), script=None, env=None, netns=None, **kwargs):
        q = Quoll(root=root, args=args, script=script, env=env, netns=netns, **kwargs)
        # Last: a crash or sanitizer report, also one at shutdown, fails the test.
        self.addCleanup(self._check_faults, q)
        self.addCleanup(q.close)
        # On failure the transcript is the most useful thing to see.
        self.addCleanup(self._report_on_failure, q)
        return q

    def _check_faults(self, q):
        faults = q.faults()
        if faults:
            raise AssertionError("quoll broke:\n%s%s" % ("\n".join(faults), q.describe()))

    def start_wire_quoll(self, script_lines=(), attach=True, files=None, args=(), env=None,
                         wait_ready=True, **kwargs):
        """quoll with its packet driver at 0x60 on a UnixWire (no root
        needed); returns (quoll, wire) once quoll has connected."""
        wire = UnixWire()
        self.addCleanup(wire.close)
        lines = ([ATTACH_LINE] if attach else []) + list(script_lines)
        root = make_root(script=lines, files=files)
        full_env = {"VEXPKTDRV": "%s=%s" % (PKT_VECTOR, wire.backend())}
        full_env.update(env or {})
        q = self.start_quoll(root=root, args=args, env=full_env, **kwargs)
        wire.accept()
        if wait_ready:
            q.wait_prompt()
        return q, wire

    def _report_on_failure(self, q):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        errors = getattr(result, "errors", []) + getattr(result, "failures", [])
        if any(getattr(t, "test_case", t) is self for t, _ in errors):
            sys.stderr.write("%s: quoll transcript:%s" % (self.id(), q.describe()))


class QuollNetTestCase(QuollTestCase):
    """Base for network tests: each test gets its own namespace with the tap
    (kernel side 192.0.2.1/24); start_net_quoll() runs quoll in it with
    VEXPKTDRV pointing at the tap and the attach line at the top of its
    start-up script."""

    def setUp(self):
        super().setUp()
        self.ns = Namespace()
        self.addCleanup(self.ns.close)
        self.tap = self.ns.add_tap()

    def start_net_quoll(self, script_lines=(), attach=True, files=None, args=(), env=None,
                        mac=None, wait_ready=True, **kwargs):
        lines = ([ATTACH_LINE] if attach else []) + list(script_lines)
        root = make_root(script=lines, files=files)
        backend = "tap:%s" % self.tap + ("/%s" % mac if mac else "")
        full_env = {"VEXPKTDRV": "%s=%s" % (PKT_VECTOR, backend)}
        full_env.update(env or {})
        q = self.start_quoll(root=root, args=args, env=full_env, netns=self.ns, **kwargs)
        if wait_ready:
            q.wait_prompt()
        return q

    def ping(self, addr=QUOLL_ADDR, count=1, wait=2, extra=(), timeout=None):
        """Runs Linux ping in the namespace; returns CompletedProcess."""
        argv = ["ping", "-n", "-c", str(count), "-W", str(wait)] + list(extra) + [addr]
        return self.ns.run(argv, timeout=timeout or (count * (wait + 1) + 10))


def require_root():
    """Reason why network tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces and TAP devices); run as root to include it"
    if not have_program("ip"):
        return "needs the ip command (iproute2)"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    probe = "%s%d-probe" % (NS_PREFIX, os.getpid())
    res = run(["ip", "netns", "add", probe], check=False)
    if res.returncode != 0:
        return "cannot create a network namespace here: %s" % res.stderr.strip()
    run(["ip", "netns", "del", probe], check=False)
    return None


def skip(reason):
    sys.stdout.write("SKIP: %s: %s\n" % (os.path.basename(sys.argv[0]), reason))
    sys.stdout.flush()
    sys.exit(SKIP_STATUS)


def main(network=False, needs=()):
    """Entry point of a test script: --quoll PATH, then unittest's own
    arguments (test names, -v, -k). network: the tests need root and
    namespaces. needs: host programs the tests cannot do without. Exits 0
    when all passed, 1 on a failure, 77 when skipped as a whole."""
    global QUOLL_PROGRAM
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--quoll", default=QUOLL_PROGRAM)
    opts, rest = parser.parse_known_args()
    QUOLL_PROGRAM = os.path.abspath(opts.quoll)
    if not (os.path.isfile(QUOLL_PROGRAM) and os.access(QUOLL_PROGRAM, os.X_OK)):
        sys.stderr.write("%s: no quoll program at %s (give --quoll PATH)\n"
                         % (sys.argv[0], QUOLL_PROGRAM))
        sys.exit(1)
    _load_libc()
    install_handlers()
    if network:
        reason = require_root()
        if reason:
            skip(reason)
        remove_stale_namespaces()
    for prog in needs:
        if not have_program(prog):
            skip("needs the %s program" % prog)
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    result = prog.result
    run_all_cleanups()
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP_STATUS)
    sys.exit(0)
