"""TCP: a Linux client that stops reading for five minutes, its window shut
and QUOLL's probes of it answered, then reads on. Long by nature, so it has
a file of its own (ctest runs it beside the others and starts it first)."""

import json
import re
import time

import quollnet
from test_tcp import PEER, TcpCase

PAUSE = 300


class TestTcpZeroWindow(TcpCase):

    # Three unanswered probes would end the connection: the answered ones
    # must count towards no limit.
    settings = ("tcp mss 1460", "tcp window 65535", "tcp retries 3")

    def connection(self):
        for line in self.status().splitlines():
            m = re.match(r"^([0-9a-f]{4})\s+\d+\s+\d+\s+192\.0\.2\.2:19\s+192\.0\.2\.1:\d+\s+(\S.*)$", line)
            if m:
                return m.group(1), m.group(2).strip()
        return None, None

    def test_reader_that_stops_for_five_minutes(self):
        n = 64 << 20
        started = time.monotonic()
        proc = self.ns.popen(["python3", PEER, "fetch", str(n), "0", str(PAUSE)], text=True)
        self.addCleanup(quollnet.stop_popen, proc)
        # Near the end of the pause: still open, the window shut, backed off
        # past the retry limit.
        while time.monotonic() - started < PAUSE - 30 and proc.poll() is None:
            time.sleep(5)
        if proc.poll() is not None:
            self.fail("the client ended early: %s" % (proc.communicate()[1],))
        handle, state = self.connection()
        self.assertEqual(state, "Established", self.status())
        detail = self.q.command("tcp status %s" % handle)
        send = re.search(r"^Send:(.*)$", detail, re.M).group(1).split()
        self.assertEqual(send[6], "0", detail)  # the peer's window
        m = re.search(r"Backoff (\d+)", detail)
        self.assertIsNotNone(m, detail)
        self.assertGreater(int(m.group(1)), 3, detail)
        output, errors = proc.communicate(timeout=PAUSE + 240)
        self.assertEqual(proc.returncode, 0, errors + self.q.describe())
        r = json.loads(output.strip().splitlines()[-1])
        self.assertEqual(r["got"], n)
        self.assertEqual(r["digest"], r["expect"])
        self.assertGreaterEqual(r["seconds"], PAUSE)
        text = self.status()
        self.assertRegex(text, r"\( 8\)tcpEstabResets\s+0")
        self.assertRegex(text, r"\(15\)tcpOutRsts\s+0")


if __name__ == "__main__":
    quollnet.main(network=True)
