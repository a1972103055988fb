#!/usr/bin/env python3
"""QUOLL's own ping beside iputils ping, across the same slow link, in the
same run.

QUOLL runs on a unix: packet driver whose frames a relay
(tests/integration/delay_relay.py) holds 25 ms each way on their way to and
from a tap in a network namespace of its own, so every round trip takes
about 50 ms. QUOLL pings the kernel's side (192.0.2.1) with a repeating ping
("isat on", so its clock reads milliseconds between ticks) while iputils
ping pings QUOLL (192.0.2.2) from the namespace, both at the same time, 200
replies each at 100 ms intervals. Prints both averages, their difference
and ratio.

Needs root (namespace, tap). Bounded in count and time; everything it
makes is removed.

    sudo python3 bench/ping_relay.py --quoll build/release/quoll
"""

import argparse
import os
import re
import select
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.join(REPO, "tests", "integration")
sys.path.insert(0, HERE)
import benchutil  # noqa: E402
import quollnet  # noqa: E402

REPLIES = 200
INTERVAL_MS = 100
DELAY_MS = 25
STATS = re.compile(r"^ *(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+)\r$", re.M)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quoll", default=os.path.join(REPO, "build", "release", "quoll"))
    parser.add_argument("--replies", type=int, default=REPLIES)
    opts = parser.parse_args()
    skip = benchutil.start("ping_relay", opts.quoll)
    if skip:
        return skip

    ns = quollnet.Namespace()
    tap = ns.add_tap()
    wire_dir = quollnet.tempfile.mkdtemp(prefix="quoll-relay-")
    quollnet.register_cleanup(quollnet.shutil.rmtree, wire_dir, True)
    path = os.path.join(wire_dir, "wire.sock")
    relay = ns.popen(["python3", os.path.join(HERE, "delay_relay.py"), path, tap, str(DELAY_MS)],
                     stdout=subprocess.PIPE, text=True)
    quollnet.register_cleanup(quollnet.stop_popen, relay)
    ready, _, _ = select.select([relay.stdout], [], [], 10)
    if not ready or relay.stdout.readline().strip() != "ready":
        print("ping_relay: the relay did not start")
        return 1
    root = quollnet.make_root(script=[quollnet.ATTACH_LINE, "isat on", "ifconfig eth0 netmask ffffff00"])
    q = quollnet.Quoll(root=root, env={"VEXPKTDRV": "%s=unix:%s" % (quollnet.PKT_VECTOR, path)}, netns=ns)
    q.wait_prompt()
    # Both caches warm first, so that no round trip waits for ARP.
    ns.run(["ping", "-c", "2", "-W", "2", quollnet.QUOLL_ADDR], timeout=20)

    linux = ns.popen(["ping", "-n", "-q", "-c", str(opts.replies), "-i", "%.1f" % (INTERVAL_MS / 1000.0),
                      quollnet.QUOLL_ADDR], stdout=subprocess.PIPE, text=True)
    start = q.mark()
    q.send("ping %s 0 %d" % (quollnet.KERNEL_ADDR, INTERVAL_MS))
    q.expect(r"\r\n *\d+ +%d " % opts.replies, timeout=opts.replies * INTERVAL_MS / 1000.0 * 3 + 60)
    linux_out, _ = linux.communicate(timeout=opts.replies * INTERVAL_MS / 1000.0 * 3 + 60)
    rows = [tuple(int(v) for v in m.groups()) for m in STATS.finditer(q.output_since(start))][:opts.replies]
    q.send_raw(b"\x03")
    ours = [r[3] for r in rows]
    theirs = re.search(r"rtt min/avg/max/mdev = ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms", linux_out)
    if len(ours) < opts.replies or not theirs:
        print("ping_relay: no figures\n%s\n%s" % (q.output_since(start)[-2000:], linux_out))
        return 1
    quoll_avg = sum(ours) / len(ours)
    linux_avg = float(theirs.group(2))
    print("QUOLL ping: %d replies, rtt min/avg/max %d/%.2f/%d ms (its smoothed average at the end %d ms)"
          % (len(ours), min(ours), quoll_avg, max(ours), rows[-1][4]))
    print("iputils ping: %s" % theirs.group(0))
    print("difference %.2f ms, ratio QUOLL/iputils %.3f" % (quoll_avg - linux_avg, quoll_avg / linux_avg))
    q.stop()
    return 0


if __name__ == "__main__":
    benchutil.run(main)
