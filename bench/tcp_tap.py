#!/usr/bin/env python3
"""TCP benchmarks through the tap (needs root): bulk transfer each way with
MSS 1460 and a window of 1 MiB (window scaling; --window 65535 for the largest
unscaled one), with segmentation and checksum offload on and with
VEXOFFLOAD=0 in the same run (taking turns), with the CPU time and system
calls QUOLL used per MB (user time is the stack, system time mostly the
tap's system calls); and the connection rate of 32 parallel clients from 4
source addresses for 70 s, QUOLL closing first (offload on).

    bench/tcp_tap.py [--quoll build/release/quoll] [--mib 256] [--rounds 2] [--rate-seconds 70]
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import quollnet  # noqa: E402
from hostcost import Cost  # noqa: E402

PEER = os.path.join(HERE, "..", "tests", "integration", "tcp_peer.py")
def tcp_segments(q):
    text = q.command("tcp status")
    import re
    i = int(re.search(r"\(10\)tcpInSegs\s+(\d+)", text).group(1))
    o = int(re.search(r"\(11\)tcpOutSegs\s+(\d+)", text).group(1))
    return i, o


def peer(ns, *args, timeout=600):
    res = ns.run(["python3", PEER] + [str(a) for a in args], timeout=timeout)
    if res.returncode != 0:
        raise SystemExit(res.stderr)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quoll", default=os.path.join(HERE, "..", "build", "release", "quoll"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=2, help="turns of offload on and off (best figure kept)")
    ap.add_argument("--window", default="1048576", help="tcp window (65535: the largest without window scaling)")
    ap.add_argument("--rate-seconds", type=float, default=70)
    ap.add_argument("--skip-rate", action="store_true")
    opts = ap.parse_args()
    quollnet.QUOLL_PROGRAM = os.path.abspath(opts.quoll)
    program = os.path.join(os.path.dirname(quollnet.QUOLL_PROGRAM), "quoll_tcp_service")
    quollnet._load_libc()
    quollnet.install_handlers()
    ns = quollnet.Namespace()
    try:
        tap = ns.add_tap()
        for k in range(10, 14):
            ns.ip("addr", "add", "192.0.2.%d/24" % k, "dev", tap)
        root = quollnet.make_root(script=["tcp mss 1460", "tcp window %s" % opts.window, quollnet.ATTACH_LINE,
                                          "ifconfig eth0 netmask ffffff00"])
        n = opts.mib << 20
        best = {}
        for turn in range(opts.rounds):
            for offload in ("1", "0"):
                q = quollnet.Quoll(root=root, netns=ns, program=program,
                                   env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, tap), "VEXOFFLOAD": offload,
                                        "VEXHEAP": "65536"})
                q.wait_prompt()
                for direction in ("in", "out"):
                    i0, o0 = tcp_segments(q)
                    with Cost([q.pid]) as c:
                        r = peer(ns, "bulk", direction, n)
                    i1, o1 = tcp_segments(q)
                    segs = (i1 - i0) + (o1 - o0)
                    mbs = r["bytes"] / r["seconds"] / 1e6
                    cpu_mb = (c.user + c.system) / (r["bytes"] / 1e6)
                    print("round %d offload %s: bulk %-3s %7.1f MB/s  %s  %d segments (%.2f us a segment)"
                          % (turn + 1, "on " if offload == "1" else "off", direction, mbs, c.per_mb(r["bytes"]),
                             segs, (c.user + c.system) / segs * 1e6))
                    sys.stdout.flush()
                    key = (offload, direction)
                    old = best.get(key)
                    calls_mb = c.calls / (r["bytes"] / 1e6) if c.calls is not None else float("nan")
                    if old is None or mbs > old[0]:
                        best[key] = (mbs, cpu_mb, calls_mb)
                if offload == "1" and turn == opts.rounds - 1 and not opts.skip_rate:
                    r = peer(ns, "rate", opts.rate_seconds, 32, "192.0.2.10,192.0.2.11,192.0.2.12,192.0.2.13",
                             timeout=opts.rate_seconds + 120)
                    print("rate: %d connections in %.0f s = %.0f/s, first 10 s %d, last 10 s %d (%.0f%%), failures %d"
                          % (r["total"], r["seconds"], r["total"] / r["seconds"], r["first10"], r["last10"],
                             100.0 * r["last10"] / max(r["first10"], 1), r["failures"]))
                    print(q.command("tcp status").splitlines()[4])
                q.close()
        print("best of %d rounds, %d MiB:" % (opts.rounds, opts.mib))
        for direction in ("in", "out"):
            on, off = best[("1", direction)], best[("0", direction)]
            print("bulk %-3s offload on %7.1f MB/s %.2f ms cpu/MB %.1f calls/MB | off %7.1f MB/s %.2f ms cpu/MB "
                  "%.1f calls/MB | on/off: speed %.2f, cpu per MB %.2f, calls per MB %.2f"
                  % (direction, on[0], on[1] * 1e3, on[2], off[0], off[1] * 1e3, off[2], on[0] / off[0],
                     on[1] / off[1], on[2] / off[2]))
    finally:
        ns.close()


if __name__ == "__main__":
    main()
