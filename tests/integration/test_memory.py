"""The memory command of a plain-mode quoll: the status lines with real
figures, coreleft under VEXHEAP, and gcollect's red and yellow collections."""

import re
import time

import quollnet

STATUS = re.compile(
    r"heap size (?P<heap>\d+), avail (?P<avail>\d+) \((?P<pct>\d+)%\), morecores (?P<morecores>\d+),"
    r" coreleft (?P<coreleft>\d+)\n"
    r"allocs (?P<allocs>\d+), frees (?P<frees>\d+) \(diff (?P<diff>\d+)\), reallocs \d+, alloc fails \d+\n"
    r"invalid frees \d+, overused 0\n"
    r"threshold (?P<thresh>\d+), minheap 16384, minalloc 0\n"
    r"garbage collections yellow (?P<yellow>\d+), red (?P<red>\d+)\n"
    r"interrupts-off calls to malloc \d+, free \d+\n"
    r"Intqlen \d+ Ibufsize \d+ Iminfree \d+ Ibuffail \d+ Imaxrq \d+\n"
    r"(?:EMS: \d+ bytes contiguous available\.\n)?"
    r"(?:XMS: total \d+ KB, largest block \d+ KB, largest UMB 0 paras\n)?")


def memory_status(test, q):
    text = q.command("memory")
    m = STATUS.fullmatch(text)
    test.assertIsNotNone(m, text)
    return {k: int(v) for k, v in m.groupdict().items()}


class MemoryStatus(quollnet.QuollTestCase):

    def test_status_shows_real_figures(self):
        q = self.start_quoll(root=quollnet.make_root())
        q.wait_prompt()
        s = memory_status(self, q)
        self.assertGreater(s["heap"], 0)
        self.assertGreater(s["morecores"], 0)
        self.assertLessEqual(s["avail"], s["heap"])
        self.assertEqual(s["pct"], s["avail"] * 100 // s["heap"])
        self.assertEqual(s["diff"], s["allocs"] - s["frees"])
        self.assertEqual(s["thresh"], 16384)
        self.assertLessEqual(s["heap"] + s["coreleft"], 16384 * 1024)
        self.assertEqual(q.exit(), 0)

    def test_vexheap_bounds_coreleft(self):
        q = self.start_quoll(root=quollnet.make_root(), env={"VEXHEAP": "2048"})
        q.wait_prompt()
        s = memory_status(self, q)
        self.assertLessEqual(s["coreleft"], 2048 * 1024)
        self.assertLessEqual(s["heap"] + s["coreleft"], 2048 * 1024)
        self.assertEqual(q.exit(), 0)


class Gcollect(quollnet.QuollTestCase):

    def collections_over(self, q, threshold, seconds=3.5):
        """Yellow and red collections between two looks at the counters, and
        the shortest and longest time that can lie between the looks (each
        look happens while its command runs, which a loaded machine delays)."""
        q.command("memory thresh %d" % threshold)
        t0 = time.monotonic()
        before = memory_status(self, q)
        t1 = time.monotonic()
        time.sleep(seconds)
        t2 = time.monotonic()
        after = memory_status(self, q)
        t3 = time.monotonic()
        return after["yellow"] - before["yellow"], after["red"] - before["red"], (t2 - t1, t3 - t0)

    def assertAboutOneASecond(self, count, window):
        # A pass follows a one-second sleep: no more than one a second, and
        # a late wake-up costs a pass at most.
        shortest, longest = window
        self.assertGreaterEqual(count, max(1, int(shortest) - 1), window)
        self.assertLessEqual(count, int(longest) + 1, window)

    def test_red_above_twice_and_yellow_between(self):
        q = self.start_quoll(root=quollnet.make_root())
        q.wait_prompt()
        s = memory_status(self, q)
        available = s["avail"] + s["coreleft"]
        # About one pass a second: 3.5 s gives two to four.
        yellow, red, window = self.collections_over(q, 2 * available + 1000000)
        self.assertEqual(yellow, 0)
        self.assertAboutOneASecond(red, window)
        yellow, red, window = self.collections_over(q, available * 3 // 2)
        self.assertAboutOneASecond(yellow, window)
        self.assertEqual(red, 0)
        yellow, red, _ = self.collections_over(q, 16384, seconds=2.5)
        self.assertEqual((yellow, red), (0, 0))
        self.assertEqual(q.exit(), 0)


if __name__ == "__main__":
    quollnet.main()
