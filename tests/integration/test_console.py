"""The console of a plain-mode quoll: start-up, the banner, the start-up
script, ps, exit and its question, signals, and the platform settings."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import quollnet
from quollnet import BANNER, EXIT_QUESTION, PROMPT, PS_HEADER, PROCESSES, parse_ps

UPTIME_LINE = r"QUOLL Exiting - Uptime => \d+:\d\d:\d\d:\d\d\r\n"
DAEMON_STACKS = {"display": 250, "killer": 1024, "timer": 1024, "network": 2048,
                 "keyboard": 512, "gcollect": 256}


def rank(row, is_last):
    # ps lists suspended, then waiting, then ready processes, the current last.
    if is_last:
        return 3
    if "S" in row["flags"]:
        return 0
    if "W" in row["flags"]:
        return 1
    return 2


class MustShow(quollnet.QuollTestCase):

    def test_piped_session_on_example_root(self):
        # printf 'ps\nexit 3\ny\n' | quoll -d example, in a copy of example/.
        root = quollnet.make_root(example=True, name="example")
        q = self.start_quoll(root="example", cwd=os.path.dirname(root))
        q.send_raw(b"ps\nexit 3\ny\n")
        q.close_stdin()
        status = q.wait()
        out = q.output
        self.assertEqual(status, 3, q.describe())
        self.assertTrue(out.startswith(BANNER + "\r\n"), q.describe())
        # The example's start-up script runs ps before the first prompt.
        first_prompt = out.index(PROMPT)
        self.assertIn(PS_HEADER + "\r\n", out[:first_prompt])
        # The typed ps lists the seven processes (echo of the typed-ahead
        # lines may come between its lines, so look for rows one by one).
        after = out[first_prompt:]
        self.assertIn(PS_HEADER + "\r\n", after)
        for name in PROCESSES:
            self.assertRegex(after, r"(?m)^[0-9a-f]{4} [^\r\n]*  %s\r$" % re.escape(name))
        self.assertIn(EXIT_QUESTION, out)
        self.assertRegex(out[out.index(EXIT_QUESTION):], UPTIME_LINE)
        self.assertNotIn("Can't read", out)

    def test_ps_columns_and_order(self):
        root = quollnet.make_root(script=[])
        q = self.start_quoll(root=root)
        q.wait_prompt()
        text = q.command("ps")
        listing = parse_ps(text)
        self.assertRegex(listing["head"][-1],
                         r"^Uptime \d+:\d\d:\d\d:\d\d Stack [0-9a-f]+ max intstk \d+ psp [0-9a-f]{4}$")
        rows = listing["rows"]
        names = [r["name"] for r in rows]
        self.assertEqual(sorted(names), sorted(PROCESSES), text)
        # ps runs in cmdintrp: it is the current process, listed last with
        # only its interrupt flag.
        self.assertEqual(rows[-1]["name"], "cmdintrp", text)
        self.assertEqual(rows[-1]["flags"][1:], "  ", text)
        self.assertEqual(rows[-1]["event"], "", text)
        ranks = [rank(r, i == len(rows) - 1) for i, r in enumerate(rows)]
        self.assertEqual(ranks, sorted(ranks), text)
        for r in rows:
            if r["name"] in DAEMON_STACKS:
                self.assertEqual(r["stksize"], DAEMON_STACKS[r["name"]], r["line"])
                # Each daemon has run on its own stack. (The adopted program
                # stack of cmdintrp may show 0 where the sanitizer keeps
                # frames off the stack.)
                self.assertGreater(r["maxstk"], 0, r["line"])
            self.assertLessEqual(r["maxstk"], r["stksize"], r["line"])
            if "W" in r["flags"]:
                self.assertNotEqual(r["event"], "", r["line"])
        self.assertEqual(len({r["pid"] for r in rows}), len(rows), text)
        # Still the same seven after a while: nothing dies or multiplies.
        time.sleep(1.0)
        again = q.ps()
        self.assertEqual(sorted(r["name"] for r in again["rows"]), sorted(PROCESSES))
        self.assertEqual(q.stop(), 0)

    def test_banner_then_script_then_prompt(self):
        root = quollnet.make_root(script=["ps"])
        q = self.start_quoll(root=root)
        before = q.wait_prompt()
        self.assertTrue(before.startswith(BANNER + "\r\n"), q.describe())
        self.assertIn(PS_HEADER, before)
        self.assertNotIn("Can't read", before)

    def test_without_script(self):
        root = quollnet.make_root(script=None)
        q = self.start_quoll(root=root)
        before = q.wait_prompt()
        self.assertTrue(before.startswith(BANNER + "\r\n"), q.describe())
        self.assertRegex(before, r"Can't read [^\r\n]*autoexec\.vex: No such file or directory\r\n")
        # The root comes in front of the script's name, with no doubled slash.
        m = re.search(r"Can't read ([^\r\n]*autoexec\.vex): ", before)
        self.assertTrue(m.group(1).startswith(root), m.group(1))
        self.assertNotIn("//", m.group(1))
        self.assertIn(PS_HEADER, q.command("ps"))


class UnreadableScripts(quollnet.QuollTestCase):
    """A start-up script that cannot be read gives "Can't read %s: %s" and
    start-up goes on; nothing of this may hang or crash the console."""

    def test_unreadable_scripts(self):
        top = tempfile.mkdtemp(prefix="quoll-itest-")
        self.addCleanup(shutil.rmtree, top, True)
        fifo = os.path.join(top, "fifo.vex")
        os.mkfifo(fifo)
        folder = os.path.join(top, "folder.vex")
        os.mkdir(folder)
        cases = [
            ("missing", os.path.join(top, "missing.vex"), True),
            # Opening a FIFO for reading would block until a writer comes.
            ("fifo", fifo, True),
            # A DOS device name is refused by the guarded open.
            ("device", os.path.join(top, "NUL"), True),
            ("device with extension", os.path.join(top, "con.vex"), True),
            # A folder may be refused or read as empty; both are fine.
            ("folder", folder, False),
        ]
        root = quollnet.make_root(script=None)
        for label, path, must_say in cases:
            with self.subTest(label):
                q = self.start_quoll(root=root, script=path)
                before = q.wait_prompt()
                if must_say:
                    self.assertIn("Can't read %s: " % path, before)
                self.assertIn(PS_HEADER, q.command("ps"))
                self.assertEqual(q.stop(), 0, q.describe())


class Exit(quollnet.QuollTestCase):

    def test_exit_codes(self):
        # The code is the argument when exactly one is given, else 0.
        cases = [("exit", 0), ("exit 3", 3), ("exit 7 8", 0), ("EXIT 4", 4)]
        root = quollnet.make_root(script=[])
        for line, status in cases:
            with self.subTest(line):
                q = self.start_quoll(root=root)
                q.wait_prompt()
                q.send(line)
                q.expect_text(EXIT_QUESTION)
                q.send_raw(b"y")
                q.expect(UPTIME_LINE)
                self.assertEqual(q.wait(), status, q.describe())

    def test_exit_answered_no_returns_to_prompt(self):
        root = quollnet.make_root(script=[])
        q = self.start_quoll(root=root)
        q.wait_prompt()
        for answer in (b"n", b"x", b"\n"):
            with self.subTest(answer=answer):
                q.send("exit 3")
                q.expect_text(EXIT_QUESTION)
                q.send_raw(answer)
                q.expect_text(PROMPT)
                q.skip_to_end()
                self.assertNotIn("Exiting", q.output)
                # An Enter after a key answer is only an empty command line.
                if answer != b"\n":
                    q.send(b"")
                    q.expect_text(PROMPT)
                self.assertIn(PS_HEADER, q.command("ps"))
        self.assertTrue(q.alive())
        self.assertEqual(q.exit(5), 5)

    def test_on_exit_script_runs(self):
        root = quollnet.make_root(script=[], files={"onexit.vex": ["ps"]})
        q = self.start_quoll(root=root)
        q.wait_prompt()
        self.assertEqual(q.exit(3), 3)
        tail = q.output[q.output.index("QUOLL Exiting"):]
        self.assertIn(PS_HEADER, tail)


class Signals(quollnet.QuollTestCase):
    """SIGTERM, SIGINT and SIGHUP start the orderly shutdown (the on-exit
    script runs) and end quoll with status 0, even while its console input
    stays open or a question waits for its answer."""

    def test_signals(self):
        root = quollnet.make_root(script=[], files={"onexit.vex": ["ps"]})
        cases = [
            ("SIGTERM at the prompt", signal.SIGTERM, None),
            ("SIGINT at the prompt", signal.SIGINT, None),
            ("SIGHUP at the prompt", signal.SIGHUP, None),
            ("SIGTERM in the exit question", signal.SIGTERM, "exit 3"),
        ]
        for label, sig, pending in cases:
            with self.subTest(label):
                q = self.start_quoll(root=root)
                q.wait_prompt()
                if pending:
                    q.send(pending)
                    q.expect_text(EXIT_QUESTION)
                q.signal(sig)
                # The on-exit script's ps shows the shutdown went in order.
                q.expect_text(PS_HEADER, timeout=quollnet.SHUTDOWN_TIMEOUT)
                self.assertEqual(q.wait(), 0, q.describe())

    def test_sigterm_after_end_of_input(self):
        # At the end of its input the console has no more keys; the system
        # runs on, idle, until a signal.
        root = quollnet.make_root(script=[])
        q = self.start_quoll(root=root)
        q.wait_prompt()
        q.close_stdin()
        time.sleep(0.5)
        cpu0 = quollnet.cpu_seconds(q.pid)
        time.sleep(2.0)
        used = quollnet.cpu_seconds(q.pid) - cpu0
        self.assertTrue(q.alive(), q.describe())
        self.assertLess(used, 0.5, "quoll spins after the end of its input: %.2f s CPU in 2 s" % used)
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait(), 0, q.describe())


class ConsoleInputKinds(quollnet.QuollTestCase):
    """Standard input may be a pipe, a regular file or a device."""

    def test_stdin_regular_file(self):
        root = quollnet.make_root(script=[])
        path = quollnet.write_file(os.path.dirname(root), "keys.txt", b"ps\nexit 3\ny\n")
        with open(path, "rb") as keys:
            q = self.start_quoll(root=root, stdin=keys)
            status = q.wait()
        self.assertEqual(status, 3, q.describe())
        self.assertIn(PS_HEADER, q.output)
        self.assertRegex(q.output, UPTIME_LINE)

    def test_stdin_dev_null(self):
        root = quollnet.make_root(script=["ps"])
        q = self.start_quoll(root=root, stdin=subprocess.DEVNULL)
        q.wait_prompt()
        time.sleep(1.0)
        self.assertTrue(q.alive(), q.describe())
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait(), 0, q.describe())


class PlatformSettings(quollnet.QuollTestCase):
    """A bad VEX variable stops start-up with one line on standard error and
    status 2, before anything starts."""

    def test_bad_values(self):
        root = quollnet.make_root(script=["ps"])
        cases = [
            ("VEXCONSOLE", "fancy"),
            ("VEXHEAP", "lots"),
            ("VEXHEAP", "-16"),
            ("VEXPKTDRV", "0x60"),
            ("VEXPKTDRV", "0x60=ppp:x"),
            ("VEXPKTDRV", "sixty=tap:quoll0"),
            ("VEXDRIVES", "C"),
            ("VEXDRIVES", "%=/tmp"),
            ("VEXOFFLOAD", "yes"),
            ("VEXOFFLOAD", "2"),
        ]
        for var, value in cases:
            with self.subTest(var=var, value=value):
                q = self.start_quoll(root=root, env={var: value}, stdin=subprocess.DEVNULL)
                status = q.wait(timeout=10)
                self.assertEqual(status, 2, q.describe())
                err_lines = [l for l in q.stderr.splitlines() if l.strip()]
                self.assertEqual(len(err_lines), 1, q.describe())
                self.assertNotIn(BANNER, q.output)

    def test_good_values_start(self):
        root = quollnet.make_root(script=["ps"])
        env = {"VEXHEAP": "4096", "VEXDRIVES": "C=%s" % root, "VEXCONSOLE": "plain"}
        q = self.start_quoll(root=root, env=env)
        self.assertIn(PS_HEADER, q.wait_prompt())
        self.assertEqual(q.exit(), 0)


if __name__ == "__main__":
    quollnet.main()
