#!/usr/bin/env python3
"""A Linux peer's ping round trip to QUOLL while a child program runs with
multitasking on, beside the idle round trip, in the same run.

QUOLL runs in a network namespace of its own on a tap (plain console,
"multitask on"). iputils ping in the namespace pings it first while the
console is idle, then while "! sleep 10" runs; each phase sends the same
number of echo requests at the same interval. Prints the median and maximum
of each phase and their ratios; the target is a median under 5 ms during the
child.

Needs root (namespace, tap). Bounded in count and time; everything it
makes is removed.

    sudo python3 bench/shell_ping.py --quoll build/release/quoll
"""

import argparse
import os
import re
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import benchutil  # noqa: E402
import quollnet  # noqa: E402

COUNT = 80
INTERVAL = 0.1
RTT = re.compile(r"time=([\d.]+) ms")


def rtts(ns, count):
    res = ns.run(["ping", "-n", "-c", str(count), "-i", str(INTERVAL), "-W", "1", quollnet.QUOLL_ADDR],
                 timeout=count * INTERVAL + 20)
    return [float(x) for x in RTT.findall(res.stdout)]


def line(name, values, count):
    return "  %-22s replies %3d/%d  median %7.3f ms  max %7.3f ms" % (
        name, len(values), count, statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quoll", default=os.path.join(REPO, "build", "release", "quoll"))
    parser.add_argument("--count", type=int, default=COUNT)
    opts = parser.parse_args()
    skip = benchutil.start("shell_ping", opts.quoll)
    if skip:
        return skip
    # The child's phase fits in the ten seconds of sleep.
    count = min(opts.count, int(8 / INTERVAL))
    try:
        ns = quollnet.Namespace()
        tap = ns.add_tap()
        root = quollnet.make_root(script=[quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00", "multitask on"])
        q = quollnet.Quoll(root=root, netns=ns, env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, tap)})
        q.wait_prompt()
        rtts(ns, 3)  # ARP and the first frames out of the way
        idle = rtts(ns, count)
        q.send("! sleep 10")
        time.sleep(0.3)
        started = time.monotonic()
        during = rtts(ns, count)
        if time.monotonic() - started > 9.5:
            print("shell_ping: the pings outlasted the child")
        q.wait_prompt(timeout=20)
        q.exit()
    finally:
        quollnet.run_all_cleanups()
    if not idle or not during:
        print("shell_ping: no replies (idle %d, during the child %d)" % (len(idle), len(during)))
        return 1
    print("ping round trip to QUOLL, %d echo requests every %.0f ms:" % (count, INTERVAL * 1000))
    print(line("idle", idle, count))
    print(line("during ! sleep 10", during, count))
    print("  ratio during/idle: median %.2f, max %.2f" % (statistics.median(during) / statistics.median(idle),
                                                        max(during) / max(idle)))
    print("  target: median during the child under 5 ms: %s" % ("met" if statistics.median(during) < 5 else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
