"""quoll on a terminal: the console mode it picks, raw keys while it runs,
and the terminal given back as it was when it ends."""

import re
import signal
import termios
import time

import quollnet

CSI = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78DEHMcNO])")


def screen_text(q):
    """The output with the terminal's control sequences taken out."""
    return CSI.sub("", q.output)


def wait_screen(q, text, timeout=quollnet.DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in screen_text(q):
            return
        if not q.alive():
            break
        time.sleep(0.1)
    raise quollnet.QuollTimeout("%r not on the screen%s" % (text, q.describe()))


def lflag(attrs):
    return attrs[3]


class Terminal(quollnet.QuollTestCase):

    def start_tty(self, console=None, script=("ps",)):
        root = quollnet.make_root(script=list(script))
        return self.start_quoll(root=root, console=console, terminal=(25, 80))

    def test_tty_mode_reads_raw_keys_and_restores_the_terminal(self):
        q = self.start_tty()
        wait_screen(q, "cmdintrp")
        attrs = q.terminal_attrs()
        self.assertFalse(lflag(attrs) & termios.ICANON, "no raw keys in tty mode")
        self.assertFalse(lflag(attrs) & termios.ECHO, "the terminal echoes in tty mode")
        # Ctrl-C is a key, not a signal.
        q.send_raw(b"\x03")
        q.send_raw(b"exit 3\r")
        wait_screen(q, quollnet.EXIT_QUESTION)
        self.assertTrue(q.alive())
        q.send_raw(b"y")
        self.assertEqual(q.wait(), 3, q.describe())
        self.assertEqual(q.terminal_attrs(), q.terminal_attrs_at_start)

    def test_sigterm_restores_the_terminal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                q = self.start_tty()
                wait_screen(q, "cmdintrp")
                q.signal(sig)
                self.assertEqual(q.wait(), 0, q.describe())
                self.assertEqual(q.terminal_attrs(), q.terminal_attrs_at_start)

    def test_plain_mode_on_a_terminal_draws_no_control_sequences(self):
        q = self.start_tty(console="plain")
        q.expect_text(quollnet.PS_HEADER)
        q.expect_text(quollnet.PROMPT)
        self.assertNotIn("\x1b", q.output)
        q.send_raw(b"ps\n")
        q.expect_text(quollnet.PS_HEADER)
        q.expect_text(quollnet.PROMPT)
        self.assertNotIn("\x1b", q.output)
        self.assertEqual(q.stop(), 0)


if __name__ == "__main__":
    quollnet.main()
