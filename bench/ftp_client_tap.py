#!/usr/bin/env python3
"""FTP client benchmark (needs root): QUOLL's own FTP client fetches (get)
and stores (put) a file through the tap, with "tcp mss 1460" and
"tcp window 65535" before the attach line, from vsftpd on the namespace's
side; beside it, in the same run, curl (active mode, "-P -", as QUOLL's
client uses) and lftp (active mode) against the same vsftpd set-up between
two namespaces over a veth pair.

    bench/ftp_client_tap.py [--quoll build/release/quoll] [--mib 64] [--runs 3]

Prints MB/s each way (best of the runs; QUOLL's from the wall time between
the typed command and its summary line) and QUOLL's ratio to curl's.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import benchutil  # noqa: E402
import quollnet  # noqa: E402

VETH_SERVER = "198.51.100.1"
VETH_CLIENT = "198.51.100.2"


def vsftpd_config(area, address, name):
    empty = os.path.join(area, "empty")
    os.makedirs(empty, exist_ok=True)
    conf = os.path.join(area, name)
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_ipv6=NO", "background=NO", "listen_address=%s" % address,
            "anonymous_enable=YES", "no_anon_password=YES", "anon_root=%s" % area,
            "write_enable=YES", "anon_upload_enable=YES", "anon_umask=022", "local_enable=NO",
            "seccomp_sandbox=NO", "secure_chroot_dir=%s" % empty, "port_enable=YES",
            "xferlog_enable=NO", ""]))
    return conf


def start_vsftpd(ns, conf, address):
    proc = ns.popen(["/usr/sbin/vsftpd", conf])
    deadline = time.monotonic() + 10
    probe = "import socket; socket.create_connection((%r, 21), 1).close()" % address
    while time.monotonic() < deadline:
        if ns.run([sys.executable, "-c", probe], timeout=5).returncode == 0:
            return proc
        time.sleep(0.1)
    raise SystemExit("vsftpd did not start: %s" % proc.stderr.read().decode(errors="replace"))


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6


def quoll_runs(opts, area, size):
    ns = quollnet.Namespace()
    tap = ns.add_tap()
    conf = vsftpd_config(area, quollnet.KERNEL_ADDR, "vsftpd-tap.conf")
    vs = start_vsftpd(ns, conf, quollnet.KERNEL_ADDR)
    local = tempfile.mkdtemp(prefix="quollftpclientbench")
    quollnet.register_cleanup(shutil.rmtree, local, True)
    root = quollnet.make_root(script=["tcp mss 1460", "tcp window %s" % opts.window, quollnet.ATTACH_LINE,
                                      "ifconfig eth0 netmask ffffff00"],
                              files={"net.rc": "%s *\n" % quollnet.KERNEL_ADDR})
    q = quollnet.Quoll(root=root, netns=ns, cwd=local,
                       env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, tap)})
    q.wait_prompt()
    q.send("ftp %s" % quollnet.KERNEL_ADDR)
    q.expect_text("215 UNIX Type: L8\r\nftp> ", timeout=30)

    def cmd(line, done, timeout=300):
        start = time.monotonic()
        q.send(line)
        q.expect(done, timeout=timeout)
        elapsed = time.monotonic() - start
        q.expect_text("ftp> ", timeout=timeout)
        return elapsed

    perf = None
    if opts.perf:
        perf = subprocess.Popen(["perf", "record", "-g", "-o", opts.perf, "-p", str(q.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cmd("binary", "binary")
    cmd("verbose %d" % opts.verbose, "verbose")
    gets, puts = [], []
    for i in range(opts.runs):
        gets.append(mbps(size, cmd("get pub/big.bin got.bin", r"RETR pub/big.bin: \d+ bytes")))
        puts.append(mbps(size, cmd("put got.bin incoming/quoll-%d.bin" % i, r"STOR incoming/quoll-%d.bin: \d+ bytes" % i)))
    if perf:
        quollnet.stop_popen(perf, first=2)
    q.send("bye")
    q.expect_text("Hit enter to continue", timeout=30)
    q.send("")
    q.close()
    quollnet.stop_popen(vs)
    ns.close()
    return max(gets), max(puts)


def veth_runs(opts, area, size, upload):
    server = quollnet.Namespace()
    client = quollnet.Namespace()
    quollnet.run(["ip", "link", "add", "vqs", "netns", server.name, "type", "veth", "peer", "name", "vqc",
                  "netns", client.name])
    server.ip("addr", "add", VETH_SERVER + "/24", "dev", "vqs")
    client.ip("addr", "add", VETH_CLIENT + "/24", "dev", "vqc")
    server.ip("link", "set", "vqs", "up")
    client.ip("link", "set", "vqc", "up")
    vs = start_vsftpd(server, vsftpd_config(area, VETH_SERVER, "vsftpd-veth.conf"), VETH_SERVER)
    base = "ftp://%s" % VETH_SERVER

    def curl(argv):
        res = client.run(["curl", "-s", "-S", "-P", "-", "--max-time", "300",
                          "-w", "%{speed_download} %{speed_upload}"] + argv, timeout=320)
        if res.returncode != 0:
            raise SystemExit("curl %s failed: %s" % (" ".join(argv), res.stderr))
        return max(float(x) for x in res.stdout.split()[-2:]) / 1e6

    def lftp(script):
        start = time.monotonic()
        res = client.run(["lftp", "-e", "set ftp:passive-mode off; set net:max-retries 1; set xfer:clobber on; %s; bye" % script, base],
                         timeout=320)
        if res.returncode != 0:
            raise SystemExit("lftp %s failed: %s" % (script, res.stderr))
        return mbps(size, time.monotonic() - start)

    r = {"curl get": [], "curl put": [], "lftp get": [], "lftp put": []}
    for i in range(opts.runs):
        r["curl get"].append(curl(["-o", "/dev/null", base + "/pub/big.bin"]))
        r["curl put"].append(curl(["-T", upload, base + "/incoming/curl-%d.bin" % i]))
        r["lftp get"].append(lftp("get pub/big.bin -o /dev/null"))
        r["lftp put"].append(lftp("put %s -o incoming/lftp-%d.bin" % (upload, i)))
    quollnet.stop_popen(vs)
    client.close()
    server.close()
    return {k: max(v) for k, v in r.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quoll", default=os.path.join(HERE, "..", "build", "release", "quoll"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--window", default="65535")
    ap.add_argument("--verbose", type=int, default=2, help="the client's verbose level (4: byte counts shown)")
    ap.add_argument("--perf", help="record QUOLL's profile (perf record -g) during its runs into this file")
    ap.add_argument("--quoll-only", action="store_true")
    opts = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("ftp_client_tap.py: needs root (namespaces and a tap)")
    quollnet.QUOLL_PROGRAM = os.path.abspath(opts.quoll)
    quollnet._load_libc()
    quollnet.install_handlers()
    size = opts.mib << 20
    area, big, upload = benchutil.ftp_area("quollftpclientarea", opts.mib)

    qget, qput = quoll_runs(opts, area, size)
    if opts.quoll_only:
        print("get  QUOLL %7.1f MB/s\nput  QUOLL %7.1f MB/s" % (qget, qput))
        return
    v = veth_runs(opts, area, size, upload)
    print("%d MiB, best of %d runs, QUOLL's client at verbose %d" % (opts.mib, opts.runs, opts.verbose))
    print("get  QUOLL %7.1f MB/s   curl %7.1f MB/s   lftp %7.1f MB/s   QUOLL/curl %.2f"
          % (qget, v["curl get"], v["lftp get"], qget / v["curl get"]))
    print("put  QUOLL %7.1f MB/s   curl %7.1f MB/s   lftp %7.1f MB/s   QUOLL/curl %.2f"
          % (qput, v["curl put"], v["lftp put"], qput / v["curl put"]))


if __name__ == "__main__":
    main()
