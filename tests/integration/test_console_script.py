"""The start-up script: echo (-v), stepping (-t), waiting after errors (-e),
bad lines, and the options that choose the script (-f, -d)."""

import os
import re
import subprocess

import quollnet
from quollnet import PROMPT, PS_HEADER, UNKNOWN_COMMAND


def before_first_prompt(q):
    return q.wait_prompt()


def write_config(root, startup, name="quoll.cfg"):
    """A configuration file naming the start-up script; the folders made at
    start-up go below root too (without -d they would be host folders)."""
    lines = ["# settings for the test", "Startup = %s" % startup,
             "Onexit = %s/onexit.vex" % root]
    for key, rel in (("LogsDir", "logs"), ("Spoolqdir", "spool"), ("Mailspool", "spool/mail"),
                     ("Mailqdir", "spool/mqueue"), ("HttpStatsDir", "www/stats"),
                     ("HLogsDir", "www/log")):
        lines.append("%s = %s/%s" % (key, root, rel))
    return quollnet.write_file(root, name, lines)


class Echo(quollnet.QuollTestCase):

    def test_v_echoes_each_line_before_running_it(self):
        script = ["# a comment line", "ps"]
        for args, echoed in ((["-v"], True), ([], False)):
            with self.subTest(args=args):
                root = quollnet.make_root(script=script)
                q = self.start_quoll(root=root, args=args)
                text = before_first_prompt(q)
                self.assertIn(PS_HEADER, text)
                if echoed:
                    self.assertIn("# a comment line\r\n", text)
                    self.assertLess(text.index("ps\r\n"), text.index(PS_HEADER), text)
                else:
                    self.assertNotIn("# a comment line", text)


class Stepping(quollnet.QuollTestCase):

    def test_t_asks_before_each_line(self):
        root = quollnet.make_root(script=["ps", "ps", "nosuchcommand"])
        q = self.start_quoll(root=root, args=["-t"])
        # Only an answer that is "Y" in upper case runs the line.
        for answer in (b"n", b"Y", b"y"):
            q.expect_text("Execute cmd ?")
            q.send_raw(answer)
        q.wait_prompt()
        text = q.output[:q.mark()]
        self.assertEqual(text.count(PS_HEADER), 1, q.describe())
        self.assertIn(UNKNOWN_COMMAND, text)
        self.assertIn("input line: nosuchcommand", text)
        # -t implies -v: the lines are shown before the question.
        self.assertIn("nosuchcommand\r\n", text)
        self.assertIn(PS_HEADER, q.command("ps"))


class WaitAfterErrors(quollnet.QuollTestCase):

    def test_e_waits_for_a_key_after_a_failing_line(self):
        root = quollnet.make_root(script=["nosuchcommand", "ps"])
        q = self.start_quoll(root=root, args=["-e"])
        q.expect_text(UNKNOWN_COMMAND)
        q.expect_text("input line: nosuchcommand")
        q.expect_text("Hit enter to continue")
        # Nothing more runs until the key comes.
        q.expect_nothing(re.escape(PS_HEADER) + "|" + re.escape(PROMPT), 1.5)
        q.send(b"")
        text = q.wait_prompt()
        self.assertIn(PS_HEADER, text)

    def test_without_e_the_script_goes_on(self):
        root = quollnet.make_root(script=["nosuchcommand", "ps"])
        q = self.start_quoll(root=root)
        text = q.wait_prompt()
        self.assertIn("input line: nosuchcommand", text)
        self.assertNotIn("Hit enter to continue", text)
        self.assertIn(PS_HEADER, text)


class BadScriptLines(quollnet.QuollTestCase):
    """Bad lines in a script give their message and the next line runs; a
    line longer than the line buffer is dropped whole, never run in pieces."""

    def test_bad_lines(self):
        # High bytes, control bytes (CR cuts a line), a NUL inside the line.
        binary = (bytes(range(0x80, 0x100)) + bytes(b for b in range(1, 0x20) if b not in (0x0A, 0x1A))
                  + b"\x00end")
        lines = [
            # Too long: if its tail were run as a line of its own, ps would run.
            b"nosuchcommand" + b" " * 520 + b"ps",
            b"y" * 10240,
            binary,
            b'"unterminated quote',
            b'"trailing backslash\\',
            b"frobnicate",
            b"# ps in a comment",
            b"ps" + b" " * 500,              # long, but fits: runs
            b"PS\r",                         # a line from a DOS file
            b'"\\x70\\163"',                 # escapes in a quoted word make ps
            b"ps",                           # last line without a newline
        ]
        script = b"\n".join(lines)
        root = quollnet.make_root(files={"autoexec.vex": script})
        q = self.start_quoll(root=root)
        text = before_first_prompt(q)
        self.assertEqual(text.count(PS_HEADER), 4, q.describe())
        self.assertEqual(text.count("input line: nosuchcommand"), 1, q.describe())
        self.assertEqual(text.count("input line: yyyy"), 1, q.describe())
        self.assertIn('input line: "trailing backslash\\', text)
        self.assertIn("input line: frobnicate", text)
        self.assertNotIn("input line: # ps", text)
        self.assertNotIn("input line: ps", text)
        self.assertNotIn("input line: PS", text)
        # Still a working console.
        self.assertIn(PS_HEADER, q.command("ps"))
        self.assertTrue(q.alive())
        self.assertEqual(q.exit(), 0)


class ChoosingTheScript(quollnet.QuollTestCase):

    def test_script_named_on_the_command_line(self):
        root = quollnet.make_root(script=["nosuchcommand"])
        other = quollnet.write_file(root, "other.vex", ["ps"])
        q = self.start_quoll(root=root, script=other)
        text = before_first_prompt(q)
        self.assertIn(PS_HEADER, text)
        self.assertNotIn("nosuchcommand", text)

    def test_config_file_names_the_startup_script(self):
        root = quollnet.make_root(script=["nosuchcommand"])
        script = quollnet.write_file(root, "conf.vex", ["ps"])
        cfg = write_config(root, script)
        q = self.start_quoll(root=None, args=["-f", cfg])
        text = before_first_prompt(q)
        self.assertIn(PS_HEADER, text)
        self.assertNotIn("Can't read", text)

    def test_f_then_d_ignores_d(self):
        root = quollnet.make_root(script=["nosuchcommand"])
        script = quollnet.write_file(root, "conf.vex", ["ps"])
        cfg = write_config(root, script)
        q = self.start_quoll(root=None, args=["-f", cfg, "-d", root])
        text = before_first_prompt(q)
        # Printed while options are parsed, before the console is set up.
        self.assertRegex(text, r"-f option used, -d ignored !\r?\n")
        self.assertIn(PS_HEADER, text)
        self.assertNotIn("nosuchcommand", text)

    def test_d_relative_to_working_directory(self):
        root = quollnet.make_root(script=["ps"], name="here")
        q = self.start_quoll(root="here", cwd=os.path.dirname(root))
        self.assertIn(PS_HEADER, before_first_prompt(q))


class StatusLineOption(quollnet.QuollTestCase):

    def test_u0_shows_free_memory_before_prompt(self):
        root = quollnet.make_root(script=[])
        for args, pattern in ((["-u", "0"], r"\d+ quoll> "), (["-u", "5"], r"(?<![0-9] )quoll> ")):
            with self.subTest(args=args):
                q = self.start_quoll(root=root, args=args)
                q.expect(pattern)
                q.send("ps")
                q.expect_text(PS_HEADER)
                q.expect(pattern)


if __name__ == "__main__":
    quollnet.main()
