"""Programs run from the console: the command processor and plain programs
with their words, a program that cannot run, the mail program without a
shell, what an "at" job may not start, a child that changes a mailbox, and
in a tmux pane the terminal handed to the child and taken back (the same
screen, Ctrl-C the child's)."""

import os
import re
import time

import mailutil
import quollnet
import ttyscreen

MESSAGE = ("From someone@example.org Tue Mar  5 10:30:00 2024\n"
           "Received: from example.org by elsewhere.example; Tue, 5 Mar 2024 10:30:00 +0000\n"
           "Subject: %s\n\nbody\n")


class Plain(quollnet.QuollTestCase):

    def setUp(self):
        self.root = self.make_root()
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.q = self.start_quoll(root=self.root, cwd=self.root,
                                  env={"HOME": self.home, "MAILER": "printf [%s]"})
        self.q.wait_prompt()

    def test_words_of_the_command_processor_and_of_plain_programs(self):
        q = self.q
        # The command processor gets "/c" as its -c and the rest as one line.
        self.assertEqual(q.command('shell /c "echo $HOME > f"'), "")
        with open(os.path.join(self.root, "f")) as f:
            self.assertEqual(f.read(), self.home + "\n")
        # Any other first word runs directly: no shell expands anything.
        self.assertEqual(q.command("! printf %s $HOME"), "$HOME")
        self.assertEqual(q.command("! nosuch"), "Can't run nosuch: No such file or directory\n")
        # The mail program: $MAILER split at blanks, the words after it, no shell.
        self.assertEqual(q.command('mail $HOME "a b"'), "[$HOME][a b]")
        self.assertEqual(q.command("ps").count("cmdintrp"), 1)
        # It runs in the command session's current directory.
        os.mkdir(os.path.join(self.root, "sub"))
        self.assertIn("Local Directory - ", q.command("cd sub"))
        self.assertEqual(q.command("! pwd"), os.path.join(self.root, "sub") + "\n")

    def test_a_multitasking_child_leaves_the_processor_to_others(self):
        q = self.q
        self.assertEqual(q.command("multitask on"), "")
        # Keys typed meanwhile wait unread; nothing spins on them.
        q.send("! sleep 2")
        q.send("hostname")
        time.sleep(0.3)
        before = quollnet.cpu_seconds(q.pid)
        time.sleep(1.5)
        self.assertLess(quollnet.cpu_seconds(q.pid) - before, 0.3)
        q.expect_text("unknown", timeout=10)

    def test_an_at_job_starts_no_program(self):
        q = self.q
        for line in ('at now+0000 "shell /c \\"touch x\\""', "at now+0000 shell", "at now+0000 mail",
                     'at now+0000 "! touch y"'):
            self.assertEqual(q.command(line), "")
        # The jobs run in the same tick, in no order that matters here.
        self.assertTrue(quollnet.wait_for(lambda: "Shell command without args rejected!" in q.output
                                          and "Mail command allowed only from console!" in q.output))
        q.skip_to_end()
        self.assertEqual(q.command("at"), "List of events:\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "x")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "y")))

    def test_a_child_that_appends_to_a_mailbox_leaves_its_index_current(self):
        q = self.q
        box = os.path.join(self.root, "spool", "mail", "alice.txt")
        for n, subject in enumerate(("one", "two"), 1):
            with open(os.path.join(self.root, "m%d" % n), "w") as f:
                f.write(MESSAGE % subject)
            self.assertEqual(q.command('shell /c "cat m%d >> %s"' % (n, box)), "")
            _, count, new, records = mailutil.index_of(self.root, "alice")
            self.assertEqual((count, new), (n, n))
            self.assertEqual([r["subject"] for r in records], ["one", "two"][:n])
            self.assertTrue(mailutil.index_agrees(self.root, "alice"))


class Tty(quollnet.QuollTestCase):

    def setUp(self):
        if not ttyscreen.tmux_available():
            self.skipTest("needs tmux")
        self.root = self.make_root()
        env = {"LC_ALL": "C.UTF-8", "VEXCONSOLE": "tty", "SHELL": "/bin/sh", "PS1": "child$ "}
        self.t = ttyscreen.Tmux([quollnet.QUOLL_PROGRAM, "-d", self.root], 25, 80, env=env, cwd=self.root)
        self.addCleanup(self.t.close)
        self.t.wait_text("quoll>")

    def text_lines(self, screen):
        """The screen below the status lines, without its blank lines."""
        return [line for line in screen.splitlines()[2:] if line.strip()]

    def test_the_child_has_the_terminal_and_the_screen_comes_back(self):
        t = self.t
        t.line("hostname")
        before = self.text_lines(t.wait(lambda s: "\nunknown\n" in s, "the host name"))
        t.line("shell")
        # The child is on the terminal's own screen, in its own modes.
        t.wait(lambda s: "child$" in s and "quoll>" not in s, "the child's prompt on the main screen")
        self.assertEqual(t.info("#{alternate_on}"), "0")
        t.line("echo in the child; exit")
        after = t.wait(lambda s: len(self.text_lines(s)) == len(before) + 1, "the screen after the shell")
        self.assertEqual(t.info("#{alternate_on}"), "1")
        # Drawn again as it was, with the line typed and the next prompt.
        self.assertEqual(self.text_lines(after), before[:-1] + ["quoll> shell", "quoll>"])

    def test_ctrl_c_ends_the_child_not_quoll(self):
        t = self.t
        for n, multitask in enumerate(("off", "on")):
            t.line("multitask %s" % multitask)
            started = time.monotonic()
            t.line("! sleep 30")
            # The child has the terminal's own screen.
            self.assertTrue(quollnet.wait_for(lambda: t.info("#{alternate_on}") == "0"))
            time.sleep(0.3)
            t.keys("C-c")
            # QUOLL takes keys again at once, and is still there.
            t.line("hostname round%d" % n)
            t.line("hostname")
            # (Keys typed ahead are echoed before the prompt that comes after them.)
            shown = re.compile(r"^(quoll> )?round%d$" % n, re.M)
            t.wait(lambda s: shown.search(s), "QUOLL after Ctrl-C")
            self.assertLess(time.monotonic() - started, 10)
            self.assertFalse(os.path.exists(t.status_file))


if __name__ == "__main__":
    quollnet.main(needs=("sh", "printf", "cat"))
