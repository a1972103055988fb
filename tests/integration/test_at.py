"""Scheduled commands end to end on a clock that starts at a fixed time
(Debian's faketime): the listing, a job firing at its minute and logging its
command, and "exit 4" from a job ending QUOLL with status 4 unasked."""

import glob
import os

import quollnet

START = "2024-03-05 10:29:58"


class At(quollnet.QuollTestCase):

    def start_at(self, script):
        root = self.make_root(script=script)
        wrapper = os.path.join(root, "quoll-at-start")
        with open(wrapper, "w") as f:
            # faketime preloads its library: a sanitized build is told to let it.
            f.write("#!/bin/sh\nASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
                    "exec faketime '%s' %s \"$@\"\n" % (START, quollnet.QUOLL_PROGRAM))
        os.chmod(wrapper, 0o755)
        q = self.start_quoll(root=root, program=wrapper, env={"TZ": "UTC0"})
        return q, root

    def test_a_job_fires_at_its_minute_and_exit_from_a_job_asks_nothing(self):
        q, root = self.start_at(["at 1030 \"remark fired\"", "at 2403051031 \"exit 5\"", "at"])
        listing = q.wait_prompt().replace("\r\n", "\n")
        self.assertIn("List of events:\n"
                      "At: Tue Mar  5 10:30:05 2024 - ID:     1 - Command: remark fired\n"
                      "At: Tue Mar  5 10:31:05 2024 - ID:     2 - Command: exit 5\n", listing)
        # Seven seconds on the clock that started at 10:29:58.
        q.expect_text("fired\r\n", timeout=20)
        self.assertEqual(q.command("at k 2"), "at id: 2--Killed.\n")
        q.send('at now+0000 "exit 4"')
        self.assertEqual(q.wait(), 4)
        self.assertNotIn(quollnet.EXIT_QUESTION, q.output)
        log = ""
        for path in glob.glob(os.path.join(root, "logs", "*")):
            self.assertEqual(os.path.basename(path), " 5Mar24")
            with open(path, encoding="latin-1") as f:
                log += f.read()
        self.assertRegex(log, r"(?m)^10:30:0[5-6]  - AT command: remark fired\|1$")
        self.assertRegex(log, r"(?m)^10:30:\d\d  - AT command: exit 4\|3$")
        self.assertRegex(log, r"was stopped \(4\)")


if __name__ == "__main__":
    quollnet.main(needs=("faketime",))
