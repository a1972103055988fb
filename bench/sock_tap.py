#!/usr/bin/env python3
"""Socket and stream layer cost through the tap (needs root): the same bulk
transfer each way, in the same run, once through the TCP user calls alone
(quoll_tcp_service: discard 9, source 19) and once through the socket and
stream calls (quoll_sock_service: recv_file into /dev/null on 7002,
send_file of a file on 7001), with MSS 1460 and window 65535. Rounds
alternate between the two programs; the best round of each counts. Prints
throughput, QUOLL's CPU time per MB, and the socket layers' cost as a share
of the user calls' throughput.

    bench/sock_tap.py [--quoll build/release/quoll] [--mib 256] [--rounds 3]
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import quollnet  # noqa: E402

TCP_PEER = os.path.join(HERE, "..", "tests", "integration", "tcp_peer.py")
SOCK_PEER = os.path.join(HERE, "..", "tests", "integration", "sock_peer.py")
HZ = os.sysconf("SC_CLK_TCK")
SCRIPT = ["tcp mss 1460", "tcp window 65535", quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00"]


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def run_peer(ns, argv, timeout=900):
    res = ns.run(["python3"] + [str(a) for a in argv], timeout=timeout)
    if res.returncode != 0:
        raise SystemExit(res.stderr)
    return json.loads(res.stdout.strip().splitlines()[-1])


class Program:
    """One QUOLL test program on the namespace's tap."""

    def __init__(self, ns, tap, program, source_file):
        self.name = os.path.basename(program)
        self.socket_layer = self.name == "quoll_sock_service"
        self.source_file = source_file
        root = quollnet.make_root(script=SCRIPT)
        self.q = quollnet.Quoll(root=root, netns=ns, program=program,
                                env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, tap),
                                     "SOCK_SERVICE_IDLE": "60"})
        self.q.wait_prompt()
        self.ns = ns

    def transfer(self, direction, n):
        c0 = cpu(self.q.pid)
        if self.socket_layer:
            path = "/dev/null" if direction == "in" else self.source_file
            r = run_peer(self.ns, [SOCK_PEER, "bulk", direction, n, path])
        else:
            r = run_peer(self.ns, [TCP_PEER, "bulk", direction, n])
        used = cpu(self.q.pid) - c0
        if r["bytes"] != n:
            raise SystemExit("%s %s: %d bytes of %d" % (self.name, direction, r["bytes"], n))
        return r["bytes"] / r["seconds"] / 1e6, used / (n / 1e6) * 1e3

    def close(self):
        self.q.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quoll", default=os.path.join(HERE, "..", "build", "release", "quoll"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    opts = ap.parse_args()
    quollnet.QUOLL_PROGRAM = os.path.abspath(opts.quoll)
    folder = os.path.dirname(quollnet.QUOLL_PROGRAM)
    quollnet._load_libc()
    quollnet.install_handlers()
    n = opts.mib << 20
    source = tempfile.NamedTemporaryFile(dir="/tmp", prefix="quoll-bench-", delete=False)
    quollnet.register_cleanup(os.unlink, source.name)
    block = bytes(i % 251 for i in range(251 * 261))
    written = 0
    while written < n:
        k = min(len(block), n - written)
        source.write(block[:k])
        written += k
    source.close()
    ns = quollnet.Namespace()
    try:
        tap = ns.add_tap()
        best = {}
        # One program on the tap at a time (both take QUOLL's address); the
        # two alternate round by round.
        for _ in range(opts.rounds):
            for name in ("quoll_tcp_service", "quoll_sock_service"):
                p = Program(ns, tap, os.path.join(folder, name), source.name)
                for direction in ("in", "out"):
                    mbs, ms_per_mb = p.transfer(direction, n)
                    key = (p.name, direction)
                    old = best.get(key)
                    if old is None or mbs > old[0]:
                        best[key] = (mbs, ms_per_mb)
                    print("  %-18s %-3s %7.1f MB/s  %.2f ms cpu per MB" % (p.name, direction, mbs, ms_per_mb))
                    sys.stdout.flush()
                p.close()
        for direction in ("in", "out"):
            tcp = best[("quoll_tcp_service", direction)]
            sock = best[("quoll_sock_service", direction)]
            what = "recv_file" if direction == "in" else "send_file"
            print("bulk %-3s user calls %7.1f MB/s (%.2f ms cpu/MB)  %s %7.1f MB/s (%.2f ms cpu/MB)  "
                  "socket layers cost %+.1f%% of throughput"
                  % (direction, tcp[0], tcp[1], what, sock[0], sock[1], 100.0 * (tcp[0] - sock[0]) / tcp[0]))
    finally:
        ns.close()


if __name__ == "__main__":
    main()
