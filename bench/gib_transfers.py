#!/usr/bin/env python3
"""Big transfers each way with offload on (needs root): a file (1 GiB by
default) through HTTP (GET), FTP (STOR and RETR) and the socket test service
(its file sink and source), each compared by SHA-256; optionally with loss
on the kernel's side of the tap (nftables, both ways: a dropped large frame
loses all its segments) or with frames reordered by a relay between a vnet:
driver and the tap (tests/integration/reorder_relay.py --vnet).

    bench/gib_transfers.py [--quoll build/release/quoll] [--mib 1024] [--loss 2] [--reorder 5]
                           [--window 1048576] [--offload 1]

Prints the time and MB/s of every transfer and whether its digest matched;
exits 1 when one did not.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(HERE, "..", "tests", "integration")
sys.path.insert(0, INTEGRATION)
import quollnet  # noqa: E402


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


class Setup:
    """One QUOLL program in a namespace of its own, on the tap or through the relay."""

    def __init__(self, opts, program, script, files=None, env=None):
        self.ns = quollnet.Namespace()
        quollnet.register_cleanup(self.ns.close)
        self.tap = self.ns.add_tap()
        root = quollnet.make_root(script=["tcp mss 1460", "tcp window %s" % opts.window, quollnet.ATTACH_LINE,
                                          "ifconfig eth0 netmask ffffff00"] + script, files=files)
        self.root = root
        backend = "tap:%s" % self.tap
        if opts.reorder:
            wire = tempfile.mkdtemp(prefix="quoll-gib-")
            quollnet.register_cleanup(shutil.rmtree, wire, True)
            path = os.path.join(wire, "wire.sock")
            self.relay = self.ns.popen(["python3", os.path.join(INTEGRATION, "reorder_relay.py"), path, self.tap,
                                        str(opts.reorder), "--vnet"], stdout=subprocess.PIPE, text=True)
            quollnet.register_cleanup(quollnet.stop_popen, self.relay)
            if self.relay.stdout.readline().strip() != "ready":
                raise SystemExit("the relay did not start")
            backend = "vnet:%s" % path
        self.q = quollnet.Quoll(root=root, netns=self.ns, program=program,
                                env=dict({"VEXPKTDRV": "%s=%s" % (quollnet.PKT_VECTOR, backend), "VEXHEAP": "65536",
                                          "VEXOFFLOAD": opts.offload}, **(env or {})))
        quollnet.register_cleanup(self.q.stop)
        self.q.wait_prompt()
        if opts.loss:
            rules = ("table inet gib {\n"
                     "chain i { type filter hook input priority 0; iifname \"%s\" numgen random mod 100 < %d drop; }\n"
                     "chain o { type filter hook output priority 0; oifname \"%s\" numgen random mod 100 < %d drop; }\n"
                     "}\n" % (self.tap, opts.loss, self.tap, opts.loss))
            self.ns.run(["nft", "-f", "-"], input=rules)

    def timed(self, name, argv, nbytes, expect, got_digest, timeout):
        t = time.monotonic()
        res = self.ns.run(argv, timeout=timeout)
        took = time.monotonic() - t
        digest = got_digest(res)
        ok = res.returncode == 0 and digest == expect
        print("%-12s %8.1f s %8.1f MB/s  %s%s" % (name, took, nbytes / took / 1e6, "same SHA-256" if ok else
                                                 "DIFFERENT or failed", "" if ok else ": " + res.stderr[-300:]))
        sys.stdout.flush()
        return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quoll", default=os.path.join(HERE, "..", "build", "release", "quoll"))
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--loss", type=int, default=0, help="percent of frames dropped each way")
    ap.add_argument("--reorder", type=float, default=0, help="percent of frames swapped each way")
    ap.add_argument("--window", default="1048576")
    ap.add_argument("--offload", default="1", choices=("0", "1"))
    ap.add_argument("--only", choices=("web", "socket"), help="only the HTTP and FTP, or only the socket service")
    opts = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("gib_transfers.py: needs root (namespaces and a tap)")
    quollnet.QUOLL_PROGRAM = os.path.abspath(opts.quoll)
    quollnet._load_libc()
    quollnet.install_handlers()
    folder = os.path.dirname(quollnet.QUOLL_PROGRAM)
    area = tempfile.mkdtemp(prefix="quoll-gib-area-")
    quollnet.register_cleanup(shutil.rmtree, area, True)
    big = os.path.join(area, "big.bin")
    with open(big, "wb") as f:
        for _ in range(opts.mib):
            f.write(os.urandom(1 << 20))
    n = opts.mib << 20
    expect = sha256(big)
    limit = max(600, n / 1e6)  # at 1 MB/s at worst (loss costs time-outs)
    print("%d MiB, loss %d%%, reorder %g%%, window %s, offload %s" % (opts.mib, opts.loss, opts.reorder,
                                                                     opts.window, opts.offload))
    ok = True

    # HTTP and FTP: the program itself.
    os.makedirs(os.path.join(area, "home"))
    if opts.only != "socket":
        ok &= web_transfers(opts, area, big, n, expect, limit)
    if opts.only != "web":
        ok &= socket_transfers(opts, area, big, n, expect, limit, folder)
    return 0 if ok else 1


def web_transfers(opts, area, big, n, expect, limit):
    ok = True
    piped = lambda res: res.stdout.split()[0] if res.stdout.split() else ""
    web = Setup(opts, None, ["start http", "start ftp"],
                files={"etc/access.www": "/private/\n", "ftpusers": "bob secret %s/home 7\n" % area})
    os.makedirs(os.path.join(web.root, "www"), exist_ok=True)
    os.link(big, os.path.join(web.root, "www", "big.bin"))
    addr = quollnet.QUOLL_ADDR
    ok &= web.timed("HTTP GET", ["sh", "-c", "curl -s http://%s/big.bin | sha256sum" % addr], n, expect, piped,
                    limit)
    stored = os.path.join(area, "home", "up.bin")
    ok &= web.timed("FTP STOR", ["curl", "-s", "-S", "-T", big, "ftp://bob:secret@%s/up.bin" % addr], n, expect,
                    lambda res: sha256(stored) if os.path.exists(stored) else "", limit)
    ok &= web.timed("FTP RETR", ["sh", "-c", "curl -s ftp://bob:secret@%s/up.bin | sha256sum" % addr], n, expect,
                    piped, limit)
    print(web.q.command("pkstat").rstrip())
    web.q.stop()
    return ok


def socket_transfers(opts, area, big, n, expect, limit, folder):
    """The socket test service: its file sink (recv_file) and source (send_file)."""
    ok = True
    # The source's alarm covers its whole send: as long as the transfer may take.
    sock = Setup(opts, os.path.join(folder, "quoll_sock_service"), [], env={"SOCK_SERVICE_IDLE": str(int(limit))})
    peer = os.path.join(INTEGRATION, "sock_peer.py")
    sunk = os.path.join(area, "sunk.bin")
    ok &= sock.timed("socket in", ["python3", peer, "putfile", sunk, big], n, expect,
                     lambda res: sha256(sunk) if os.path.exists(sunk) else "", limit)
    ok &= sock.timed("socket out", ["python3", peer, "getfile", big], n, expect,
                     lambda res: __import__("json").loads(res.stdout.strip().splitlines()[-1])["sha256"]
                     if res.returncode == 0 else "", limit)
    print(sock.q.command("tcp status").splitlines()[5].strip())
    sock.q.stop()
    return ok


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        quollnet.run_all_cleanups()
