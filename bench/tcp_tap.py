#!/usr/bin/env python3
"""TCP benchmarks through the tap (needs root): bulk transfer each way with
MSS 1460 and window 65535, with the CPU time QUOLL used (user time is the
stack, system time mostly the tap's system calls), and the connection rate
of 32 parallel clients from 4 source addresses for 70 s, QUOLL closing first.

    bench/tcp_tap.py [--quoll build/release/quoll] [--mib 256] [--rate-seconds 70]
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import quollnet  # noqa: E402

PEER = os.path.join(HERE, "..", "tests", "integration", "tcp_peer.py")
HZ = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / HZ, int(fields[12]) / HZ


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
        root = quollnet.make_root(script=["tcp mss 1460", "tcp window 65535", quollnet.ATTACH_LINE,
                                          "ifconfig eth0 netmask ffffff00"])
        q = quollnet.Quoll(root=root, netns=ns, program=program,
                           env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, tap)})
        q.wait_prompt()
        n = opts.mib << 20
        for direction in ("in", "out"):
            u0, s0 = cpu(q.pid)
            i0, o0 = tcp_segments(q)
            r = peer(ns, "bulk", direction, n)
            u1, s1 = cpu(q.pid)
            i1, o1 = tcp_segments(q)
            segs = (i1 - i0) + (o1 - o0)
            used = (u1 - u0) + (s1 - s0)
            print("bulk %-3s %7.1f MB/s  QUOLL cpu %.2f s (user %.2f, system %.2f)  %.0f MB per cpu-second  "
                  "%d segments: %.2f us user + %.2f us system per segment"
                  % (direction, r["bytes"] / r["seconds"] / 1e6, used, u1 - u0, s1 - s0,
                     r["bytes"] / max(used, 1e-9) / 1e6, segs, (u1 - u0) / segs * 1e6, (s1 - s0) / segs * 1e6))
            sys.stdout.flush()
        if not opts.skip_rate:
            r = peer(ns, "rate", opts.rate_seconds, 32, "192.0.2.10,192.0.2.11,192.0.2.12,192.0.2.13",
                     timeout=opts.rate_seconds + 120)
            print("rate: %d connections in %.0f s = %.0f/s, first 10 s %d, last 10 s %d (%.0f%%), failures %d"
                  % (r["total"], r["seconds"], r["total"] / r["seconds"], r["first10"], r["last10"],
                     100.0 * r["last10"] / max(r["first10"], 1), r["failures"]))
            print(q.command("tcp status").splitlines()[4])
        q.close()
    finally:
        ns.close()


if __name__ == "__main__":
    main()
