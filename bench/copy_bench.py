#!/usr/bin/env python3
"""QUOLL's "copy" of a 64 MiB file beside dd bs=64K and cp of the same file,
in the same run, and a Linux peer's ping to QUOLL while it copies beside
the idle round trip.

The file is read once first, so every copy reads it from the page cache;
each copy writes a new file (the last one is removed first). QUOLL's time
runs from the typed command to its next prompt; dd's and cp's are their
process lifetimes. Best of --rounds for each. Then, with QUOLL on a tap in
a namespace of its own, Linux's ping sends an echo request every 2 ms: first
while QUOLL is idle, then while it copies the file --copies times in a row
(a command file); the medians of the two sets of round trips are printed.

Targets: QUOLL's rate at least half of dd's; the median round trip during
the copy under 5 ms.

Needs root (namespace, tap). Bounded in count and time; everything it
makes is removed.

    sudo python3 bench/copy_bench.py --quoll build/release/quoll
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import benchutil  # noqa: E402
import quollnet  # noqa: E402

MIB = 1024 * 1024
RTT = re.compile(r"time=([\d.]+) ms")


def timed(argv):
    started = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return time.monotonic() - started


def fresh(path):
    if os.path.exists(path):
        os.remove(path)


def pings(ns, seconds=None, count=None):
    """Linux's ping at 2 ms intervals: the process, to be stopped by SIGINT
    or ending after count replies."""
    argv = ["ping", "-n", "-i", "0.002", "-W", "1"]
    argv += ["-c", str(count)] if count else ["-w", str(int(seconds) + 1)]
    return ns.popen(argv + [quollnet.QUOLL_ADDR], stdout=subprocess.PIPE, text=True)


def rtts(proc):
    out, _ = proc.communicate(timeout=60)
    return [float(v) for v in RTT.findall(out)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quoll", default=os.path.join(REPO, "build", "release", "quoll"))
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--copies", type=int, default=8)
    parser.add_argument("--dir", default=None, help="folder for the files (default: a new one in /var/tmp)")
    opts = parser.parse_args()
    skip = benchutil.start("copy_bench", opts.quoll)
    if skip:
        return skip

    work = tempfile.mkdtemp(prefix="quoll-copy-", dir=opts.dir or "/var/tmp")
    quollnet.register_cleanup(quollnet.shutil.rmtree, work, True)
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        for _ in range(opts.mib):
            f.write(os.urandom(MIB))
    with open(source, "rb") as f:
        while f.read(MIB):
            pass
    size = os.path.getsize(source)
    out = os.path.join(work, "out.bin")

    ns = quollnet.Namespace()
    ns.add_tap()
    root = quollnet.make_root(script=[quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00"])
    quollnet.write_file(work, "copies.vex", ["copy source.bin out.bin"] * opts.copies)
    q = quollnet.Quoll(root=root, env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, quollnet.TAP_NAME)},
                       netns=ns, cwd=work)
    q.wait_prompt()

    best = {"dd": None, "cp": None, "QUOLL": None}
    for _ in range(opts.rounds):
        for name in ("dd", "cp", "QUOLL"):
            fresh(out)
            if name == "dd":
                t = timed(["dd", "if=" + source, "of=" + out, "bs=64K"])
            elif name == "cp":
                t = timed(["cp", source, out])
            else:
                started = time.monotonic()
                text = q.command("copy source.bin out.bin", timeout=120)
                t = time.monotonic() - started
                if text:
                    print("copy_bench: QUOLL said %r" % text)
                    return 1
            if os.path.getsize(out) != size:
                print("copy_bench: %s wrote %d bytes of %d" % (name, os.path.getsize(out), size))
                return 1
            best[name] = t if best[name] is None else min(best[name], t)
    rate = {name: size / MIB / t for name, t in best.items()}

    # Round trips: idle, then during the copies.
    ns.run(["ping", "-c", "2", "-W", "2", quollnet.QUOLL_ADDR], timeout=20)
    idle = rtts(pings(ns, count=500))
    busy_proc = pings(ns, seconds=120)
    time.sleep(0.05)
    started = time.monotonic()
    text = q.command("source copies.vex", timeout=300)
    copying = time.monotonic() - started
    busy_proc.send_signal(signal.SIGINT)
    busy = rtts(busy_proc)
    q.stop()
    if text:
        print("copy_bench: QUOLL said %r" % text)
        return 1

    print("copy of %d MiB (page cache warm), best of %d:" % (opts.mib, opts.rounds))
    for name in ("dd", "cp", "QUOLL"):
        print("  %-6s %8.1f MB/s  (%.3f s)" % (name, rate[name], best[name]))
    print("  ratio QUOLL/dd %.2f (target >= 0.50), QUOLL/cp %.2f" % (rate["QUOLL"] / rate["dd"],
                                                                     rate["QUOLL"] / rate["cp"]))
    print("ping to QUOLL every 2 ms:")
    print("  idle          %4d replies  median %.3f ms  max %.3f ms" % (len(idle), statistics.median(idle), max(idle)))
    print("  while copying %4d replies  median %.3f ms  max %.3f ms  (%d copies in %.2f s, %.1f MB/s)"
          % (len(busy), statistics.median(busy), max(busy), opts.copies, copying,
             opts.copies * size / MIB / copying))
    print("  median while copying %.3f ms (target: under 5 ms), %.2f x idle"
          % (statistics.median(busy), statistics.median(busy) / statistics.median(idle)))
    return 0


if __name__ == "__main__":
    benchutil.run(main)
