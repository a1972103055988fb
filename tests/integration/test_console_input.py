"""What is typed at the console: the keyboard lock and bad input. Whatever
comes in, quoll answers with the specified message or a clear one and goes
on answering ps."""

import quollnet
from quollnet import PROMPT, PS_HEADER, UNKNOWN_COMMAND

LOCK_USAGE = "Usage: lock password \"<unlock password>\"\nor    'lock' to lock the keyboard\n"


class Lock(quollnet.QuollTestCase):

    def setUp(self):
        self.q = self.start_quoll(root=quollnet.make_root(script=[]))
        self.q.wait_prompt()

    def test_lock_and_unlock(self):
        q = self.q
        self.assertEqual(q.command("lock"), "Set password first\n")
        self.assertEqual(q.command("lock password Secret"), "")
        self.assertIn("Keyboard locked\n", q.command("lock"))
        # While locked nothing runs and the typed text is not shown; only the
        # password, exactly in its letter case, unlocks.
        for line in ("secret", "SECRET", "ps", "Secret2", "", "lock password x"):
            with self.subTest(line=line):
                out = q.command(line, echo=False)
                self.assertEqual(out, "\nKeyboard remains locked\n")
        self.assertEqual(q.command("Secret", echo=False), "")
        # Typed text is shown again once unlocked.
        start = q.mark()
        self.assertIn(PS_HEADER, q.command("ps"))
        self.assertTrue(q.output[start:].startswith("ps\r\n"), q.describe())
        # The password never enters the command history (where there is one).
        history = q.command("history")
        if UNKNOWN_COMMAND not in history:
            self.assertNotIn("Secret", history)

    def test_password_words(self):
        q = self.q
        # An empty quoted password removes the password.
        q.command("lock password Secret")
        q.command('lock password ""')
        self.assertEqual(q.command("lock"), "Set password first\n")
        # The first argument only has to begin with "p".
        q.command("lock p abc")
        self.assertIn("Keyboard locked\n", q.command("lock"))
        self.assertEqual(q.command("abc", echo=False), "")
        # A quoted password may hold blanks; the unlock compares the first word.
        q.command('lock password "two words"')
        self.assertIn("Keyboard locked\n", q.command("lock"))
        self.assertEqual(q.command('"two words"', echo=False), "")
        self.assertIn(PS_HEADER, q.command("ps"))

    def test_usage(self):
        q = self.q
        for line in ("lock x y", "lock password a b", "lock a b c d"):
            with self.subTest(line=line):
                self.assertEqual(q.command(line), LOCK_USAGE)
        self.assertIn(PS_HEADER, q.command("ps"))


# Bytes that keys may be made of at the console, without NUL (a NUL and the
# next byte are an extended key: F1 to F9 switch the displayed session).
BINARY = bytes(b for b in range(1, 256) if b not in (0x0A, 0x0D))

# (label, bytes typed before the line feed, text that must show, text that must not)
BAD_INPUT = [
    ("10 KB line", b"x" * 10240, UNKNOWN_COMMAND, None),
    ("binary bytes", BINARY, None, None),
    ("binary bytes, high half", bytes(range(0x80, 0x100)), UNKNOWN_COMMAND, None),
    ("extended key without a row", b"\x00\x01", None, None),
    ("unterminated quote", b'"unterminated', UNKNOWN_COMMAND, None),
    ("trailing backslash in quotes", b'"abc\\', None, UNKNOWN_COMMAND),
    ("lone quote", b'"', None, None),
    ("unknown command", b"frobnicate", UNKNOWN_COMMAND, None),
    ("unknown command with 25 words", b" ".join([b"frob"] * 25), UNKNOWN_COMMAND, None),
    ("comment", b"# ps", None, PS_HEADER),
    ("blanks and tabs only", b" \t  \t", None, UNKNOWN_COMMAND),
    ("escapes make ps", b'"\\x70\\163"', PS_HEADER, None),
    ("octal and hex escapes past a byte", b'"\\777\\x1234"', UNKNOWN_COMMAND, None),
    ("upper case", b"PS", PS_HEADER, None),
    ("ps with 25 words", b"ps" + b" a" * 24, PS_HEADER, None),
    ("carriage return ends the line", b"ps\rfrobnicate", PS_HEADER, None),
]


class BadInput(quollnet.QuollTestCase):

    def test_bad_input_never_stops_the_console(self):
        root = quollnet.make_root(script=[])
        q = None
        for label, data, must, must_not in BAD_INPUT:
            with self.subTest(label):
                # After a failed row the next one gets a fresh quoll, so that
                # one fault does not hide the others behind time-outs.
                if q is None:
                    q = self.start_quoll(root=root)
                    q.wait_prompt()
                try:
                    start = q.mark()
                    q.send(data)
                    q.expect_text(PROMPT, timeout=10)
                    out = q.output[start:q.mark()]
                    if must:
                        self.assertIn(must, out)
                    if must_not:
                        self.assertNotIn(must_not, out)
                    # A CR is an Enter of its own: one more prompt to read.
                    if b"\r" in data:
                        q.expect_text(PROMPT)
                    self.assertIn(PS_HEADER, q.command("ps"))
                except AssertionError:
                    q.kill()
                    q = None
                    raise
        if q is not None:
            self.assertEqual(q.exit(), 0)

    def test_all_at_once(self):
        # The same input typed ahead in one go, then ps and exit.
        q = self.start_quoll(root=quollnet.make_root(script=[]))
        q.wait_prompt()
        q.send_raw(b"".join(data + b"\n" for _, data, _, _ in BAD_INPUT) + b"ps\nexit 3\n")
        q.expect_text(quollnet.EXIT_QUESTION, timeout=60)
        q.send_raw(b"y")
        self.assertEqual(q.wait(), 3, q.describe())


if __name__ == "__main__":
    quollnet.main()
