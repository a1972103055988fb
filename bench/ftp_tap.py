#!/usr/bin/env python3
"""FTP benchmark (needs root): a file fetched (RETR) and stored (STOR) with
curl through the tap, QUOLL with "tcp mss 1460" and "tcp window 1048576"
(window scaling; --window 65535 for the largest unscaled one),
with segmentation and checksum offload on and with VEXOFFLOAD=0, beside
vsftpd serving the same file between two Linux namespaces over a veth pair,
measured in the same run.

    bench/ftp_tap.py [--quoll build/release/quoll] [--mib 64] [--runs 3]

Prints MB/s each way for both servers (best of the runs) and the ratios,
and QUOLL's processor time and system calls per MB each way.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import benchutil  # noqa: E402
import quollnet  # noqa: E402
from hostcost import Cost  # noqa: E402

VETH_SERVER = "198.51.100.1"
VETH_CLIENT = "198.51.100.2"


def curl_speed(ns, argv):
    res = ns.run(["curl", "-s", "-S", "--max-time", "300", "-w", "%{speed_download} %{speed_upload}"] + argv,
                 timeout=320)
    if res.returncode != 0:
        raise SystemExit("curl %s failed: %s" % (" ".join(argv), res.stderr))
    down, up = (float(x) for x in res.stdout.split()[-2:])
    return max(down, up) / 1e6


def measure(ns, get_url, put_url, upload, runs, pids=()):
    """Best MB/s each way, and (with pids) what the runs each way cost them."""
    with Cost(pids, count_calls=bool(pids)) as get_cost:
        get = max(curl_speed(ns, ["-o", "/dev/null", get_url]) for _ in range(runs))
    # A new name each time: an anonymous vsftpd user may not overwrite.
    with Cost(pids, count_calls=bool(pids)) as put_cost:
        put = max(curl_speed(ns, ["-T", upload, put_url + "run%d.bin" % i]) for i in range(runs))
    return get, put, get_cost, put_cost


def vsftpd_config(area):
    empty = os.path.join(area, "empty")
    os.makedirs(empty, exist_ok=True)
    conf = os.path.join(area, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_ipv6=NO", "background=NO", "listen_address=%s" % VETH_SERVER,
            "anonymous_enable=YES", "no_anon_password=YES", "anon_root=%s" % area,
            "write_enable=YES", "anon_upload_enable=YES", "anon_other_write_enable=YES",
            "anon_umask=022", "local_enable=NO", "seccomp_sandbox=NO", "secure_chroot_dir=%s" % empty,
            "allow_writeable_chroot=YES", "pasv_enable=YES", "xferlog_enable=NO", ""]))
    return conf


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quoll", default=os.path.join(HERE, "..", "build", "release", "quoll"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--window", default="1048576", help="tcp window (65535: the largest without window scaling)")
    ap.add_argument("--quoll-only", action="store_true")
    opts = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("ftp_tap.py: needs root (namespaces and a tap)")
    quollnet.QUOLL_PROGRAM = os.path.abspath(opts.quoll)
    quollnet._load_libc()
    quollnet.install_handlers()
    area, big, upload = benchutil.ftp_area("quollftpbench", opts.mib)

    # QUOLL through the tap, offload on and off.
    ns = quollnet.Namespace()
    tap = ns.add_tap()
    users = "bench pw %s 7\n" % area
    root = quollnet.make_root(script=["tcp mss 1460", "tcp window %s" % opts.window, quollnet.ATTACH_LINE,
                                      "ifconfig eth0 netmask ffffff00", "start ftp"],
                              files={"ftpusers": users})
    quoll = {}
    moved = (opts.mib << 20) * opts.runs
    for offload in ("1", "0"):
        q = quollnet.Quoll(root=root, netns=ns, env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, tap),
                                                     "VEXOFFLOAD": offload})
        q.wait_prompt()
        base = "ftp://bench:pw@%s" % quollnet.QUOLL_ADDR
        quoll[offload] = measure(ns, base + "/pub/big.bin", base + "/incoming/quoll-%s-" % offload, upload,
                                 opts.runs, [q.pid])
        q.close()
    ns.close()
    (qget, qput, get_cost, put_cost), (oget, oput, oget_cost, oput_cost) = quoll["1"], quoll["0"]
    print("%d MiB, best of %d runs" % (opts.mib, opts.runs))
    for name, speed, cost, off_speed, off_cost in (("RETR", qget, get_cost, oget, oget_cost),
                                                   ("STOR", qput, put_cost, oput, oput_cost)):
        print("%s  QUOLL offload on %7.1f MB/s, %s" % (name, speed, cost.per_mb(moved)))
        print("%s  QUOLL offload off %6.1f MB/s, %s" % (name, off_speed, off_cost.per_mb(moved)))
        on_cpu, off_cpu = cost.user + cost.system, off_cost.user + off_cost.system
        print("%s  on/off: speed %.2f, cpu per MB %.2f%s" % (
            name, speed / off_speed, on_cpu / off_cpu if off_cpu else 0,
            ", calls per MB %.2f" % (cost.calls / off_cost.calls) if cost.calls and off_cost.calls else ""))
    if opts.quoll_only:
        return

    # vsftpd between two namespaces over a veth pair.
    server = quollnet.Namespace()
    client = quollnet.Namespace()
    quollnet.run(["ip", "link", "add", "vqs", "netns", server.name, "type", "veth", "peer", "name", "vqc",
                  "netns", client.name])
    server.ip("addr", "add", VETH_SERVER + "/24", "dev", "vqs")
    client.ip("addr", "add", VETH_CLIENT + "/24", "dev", "vqc")
    server.ip("link", "set", "vqs", "up")
    client.ip("link", "set", "vqc", "up")
    conf = vsftpd_config(area)
    proc = server.popen(["/usr/sbin/vsftpd", conf])
    time.sleep(1)
    if proc.poll() is not None:
        raise SystemExit("vsftpd did not start: %s" % proc.stderr.read().decode(errors="replace"))
    vbase = "ftp://%s" % VETH_SERVER
    vget, vput, _, _ = measure(client, vbase + "/pub/big.bin", vbase + "/incoming/vsftpd-", upload, opts.runs)
    proc.terminate()
    proc.wait(timeout=10)
    client.close()
    server.close()

    print("RETR  QUOLL %7.1f MB/s (off %7.1f)   vsftpd %7.1f MB/s   ratio %.2f (off %.2f)"
          % (qget, oget, vget, qget / vget, oget / vget))
    print("STOR  QUOLL %7.1f MB/s (off %7.1f)   vsftpd %7.1f MB/s   ratio %.2f (off %.2f)"
          % (qput, oput, vput, qput / vput, oput / vput))


if __name__ == "__main__":
    main()
