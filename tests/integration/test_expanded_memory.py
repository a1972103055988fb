"""Expanded (EMS) and extended (XMS) memory: what start-up finds under
VEXEMS and VEXXMS, the lines it prints after the banner, the EMS and XMS
lines of "memory", bad values of the two variables, and shutdown with the
command session's screen in either (on the sanitizer build the exit status
is 0 only when no EMS or XMS handle is left held and nothing leaked)."""

import re
import signal
import subprocess

import quollnet
from quollnet import BANNER

MEMORY_TAIL = re.compile(r"Intqlen [^\n]*\n(?P<rest>.*)\Z", re.S)


def banner_lines(text):
    """The lines printed after the banner and before the script's output."""
    head = text.split(quollnet.PROMPT, 1)[0].replace("\r\n", "\n")
    return [l for l in head.split("\n") if l.endswith(" detected.")]


class Detection(quollnet.QuollTestCase):

    def test_what_start_up_finds_and_memory_shows(self):
        # (environment, lines after the banner, lines after the pool line)
        cases = [
            ({}, ["EMS detected.", "XMS detected."],
             ["EMS: 65535 bytes contiguous available.",
              "XMS: total 4096 KB, largest block 4096 KB, largest UMB 0 paras"]),
            # One page: no room for the store's two handles. The command
            # session's screen (shown from start-up on) takes its 4 KB.
            ({"VEXEMS": "16"}, ["XMS detected."],
             ["XMS: total 4092 KB, largest block 4092 KB, largest UMB 0 paras"]),
            # Two pages beside the directory, one holding the command
            # session's screen: fewer than four free.
            ({"VEXEMS": "48", "VEXXMS": "0"}, ["EMS detected."],
             ["EMS: 16384 bytes contiguous available."]),
            ({"VEXEMS": "0", "VEXXMS": "1"}, ["XMS detected."],
             ["XMS: total 1 KB, largest block 1 KB, largest UMB 0 paras"]),
            ({"VEXEMS": "0", "VEXXMS": "0"}, [], []),
            ({"VEXEMS": "32768", "VEXXMS": "65535"}, ["EMS detected.", "XMS detected."],
             ["EMS: 65535 bytes contiguous available.",
              "XMS: total 65535 KB, largest block 65535 KB, largest UMB 0 paras"]),
        ]
        root = quollnet.make_root()
        # All at once: each shutdown pauses 3 s.
        running = [(env, self.start_quoll(root=root, env=env), found, shown)
                   for env, found, shown in cases]
        for env, q, found, shown in running:
            with self.subTest(env=env):
                before = q.wait_prompt()
                self.assertTrue(before.startswith(BANNER + "\r\n"), q.describe())
                self.assertEqual(banner_lines(before), found, q.describe())
                m = MEMORY_TAIL.search(q.command("memory"))
                self.assertIsNotNone(m, q.describe())
                self.assertEqual(m.group("rest").splitlines(), shown, q.describe())
        for _, q, _, _ in running:
            q.signal(signal.SIGTERM)
        for env, q, _, _ in running:
            self.assertEqual(q.wait(), 0, "%s%s" % (env, q.describe()))

    def test_bad_sizes_stop_start_up(self):
        root = quollnet.make_root(script=["ps"])
        cases = [
            ("VEXEMS", "24"),       # not whole 16 KiB pages
            ("VEXEMS", "32784"),    # past LIM's 2048 pages
            ("VEXEMS", "-16"),
            ("VEXEMS", "2M"),
            ("VEXXMS", "65536"),    # past XMS's 16-bit figures
            ("VEXXMS", "-1"),
            ("VEXXMS", "lots"),
        ]
        procs = [(var, value, self.start_quoll(root=root, env={var: value}, stdin=subprocess.DEVNULL))
                 for var, value in cases]
        for var, value, q in procs:
            with self.subTest(var=var, value=value):
                self.assertEqual(q.wait(timeout=10), 2, q.describe())
                err_lines = [l for l in q.stderr.splitlines() if l.strip()]
                self.assertEqual(len(err_lines), 1, q.describe())
                self.assertIn(var + ': "' + value + '"', err_lines[0])
                self.assertNotIn(BANNER, q.output)


if __name__ == "__main__":
    quollnet.main()
