#!/usr/bin/env python3
"""SMTP delivery rate of QUOLL beside Postfix, in the same run.

20,000 messages of 2 KiB go into 16 mailboxes from 16 smtp-source processes
(Debian's postfix package), one per mailbox: first with a new connection per
message, then (-d) with one connection per process. QUOLL runs on a tap in a
network namespace of its own (192.0.2.2), its root on a tmpfs (/dev/shm),
syncing every mailbox append before its "250". Postfix (a private instance,
virtual(8) delivery into mbox files, queue and mailboxes on the same tmpfs)
runs in a second namespace joined to the clients' by a veth pair
(198.51.100.2). The rate counts until every message is in its mailbox;
QUOLL's processor time per message is given too. Each figure is measured
with all cores, and with the servers and the clients held to two cores
(taskset); prints the rates and the ratios.

Needs root (namespaces, tap, veth), postfix and smtp-source. Every run is
bounded in count and time, and everything it makes is removed.

    sudo python3 bench/smtp_bench.py --quoll build/release/quoll [--cores 2,3]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import benchutil  # noqa: E402
import postfixutil  # noqa: E402
import quollnet  # noqa: E402

MESSAGES = 20000
BOXES = 16
SIZE = 2048
DOMAIN = "quoll.example"
CLIENT_ADDR = "198.51.100.1"
POSTFIX_ADDR = "198.51.100.2"
LIMIT = 600  # seconds a run may take

# Beside postfixutil's base lines: virtual(8) delivery into one mbox file a box.
POSTFIX_CF = """\
myhostname = postfix.example
inet_interfaces = %(addr)s
mynetworks = 198.51.100.0/24
virtual_mailbox_domains = %(domain)s
virtual_mailbox_base = {dir}/mail
virtual_mailbox_maps = texthash:{dir}/conf/boxes
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
""" % {"addr": POSTFIX_ADDR, "domain": DOMAIN}


def separators(files):
    """Messages in the mbox files so far."""
    n = 0
    for path in files:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        n += data.count(b"\n\nFrom ") + (1 if data.startswith(b"From ") else 0)
    return n


def run_sources(ns, target, keep, cores):
    """Starts the 16 clients; returns them."""
    procs = []
    for i in range(BOXES):
        argv = ["smtp-source", "-s", "1", "-m", str(MESSAGES // BOXES), "-l", str(SIZE),
                "-f", "bench@client.example", "-t", "box%d@%s" % (i, DOMAIN)]
        if keep:
            argv.append("-d")
        argv.append(target)
        if cores:
            argv = ["taskset", "-c", cores] + argv
        procs.append(ns.popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    return procs


def measure(ns, target, files, keep, cores, cpu_pid=None):
    """(messages/s, processor seconds of cpu_pid per message)."""
    before = separators(files)
    cpu = quollnet.cpu_seconds(cpu_pid) if cpu_pid else 0
    start = time.monotonic()
    procs = run_sources(ns, target, keep, cores)
    want = before + MESSAGES
    while separators(files) < want:
        if time.monotonic() - start > LIMIT:
            for p in procs:
                quollnet.stop_popen(p)
            raise RuntimeError("only %d of %d messages after %d s" % (separators(files) - before, MESSAGES, LIMIT))
        time.sleep(0.05)
    took = time.monotonic() - start
    for p in procs:
        if p.wait(60) != 0:
            raise RuntimeError("smtp-source failed: %s" % p.stderr.read().decode(errors="replace"))
    used = (quollnet.cpu_seconds(cpu_pid) - cpu) / MESSAGES if cpu_pid else 0
    return MESSAGES / took, used


class Quoll:
    def __init__(self, shm, cores):
        self.ns = quollnet.Namespace()
        self.ns.add_tap()
        self.root = tempfile.mkdtemp(prefix="quoll-smtp-", dir=shm)
        quollnet.register_cleanup(shutil.rmtree, self.root, True)
        quollnet.write_file(self.root, "autoexec.vex", [
            "tcp mss 1460", "tcp window 65535", quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00",
            "hostname " + DOMAIN, "log off", "start smtp"])
        self.q = quollnet.Quoll(root=self.root, env={"VEXPKTDRV": "0x60=tap:quoll0"}, netns=self.ns)
        self.q.wait_prompt()
        if cores:
            subprocess.run(["taskset", "-pc", cores, str(self.q.pid)], check=True, capture_output=True)
        self.files = [os.path.join(self.root, "spool", "mail", "box%d.txt" % i) for i in range(BOXES)]

    def run(self, keep, cores):
        return measure(self.ns, "%s:25" % quollnet.QUOLL_ADDR, self.files, keep, cores, self.q.pid)

    def close(self):
        self.q.stop()
        self.ns.close()


class Postfix:
    def __init__(self, shm, cores):
        self.client = quollnet.Namespace()
        self.server = quollnet.Namespace()
        veth = "qpv%d" % os.getpid()
        quollnet.run(["ip", "link", "add", veth + "a", "netns", self.client.name, "type", "veth",
                      "peer", "name", veth + "b", "netns", self.server.name])
        self.client.ip("addr", "add", CLIENT_ADDR + "/24", "dev", veth + "a")
        self.client.ip("link", "set", veth + "a", "up")
        self.server.ip("addr", "add", POSTFIX_ADDR + "/24", "dev", veth + "b")
        self.server.ip("link", "set", veth + "b", "up")
        boxes = "".join("box%d@%s box%d\n" % (i, DOMAIN, i) for i in range(BOXES))
        self.pf = postfixutil.Postfix(self.server, POSTFIX_CF, files={"boxes": boxes}, listen=POSTFIX_ADDR,
                                      parent=shm, prefix=["taskset", "-c", cores] if cores else (),
                                      output=subprocess.DEVNULL, timeout=30)
        self.files = [os.path.join(self.pf.dir, "mail", "box%d" % i) for i in range(BOXES)]

    def run(self, keep, cores):
        return measure(self.client, "%s:25" % POSTFIX_ADDR, self.files, keep, cores)

    def close(self):
        self.pf.stop()
        self.client.close()
        self.server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quoll", default=os.path.join(REPO, "build", "release", "quoll"))
    parser.add_argument("--cores", default=None, help="the two cores of the two-core runs (default: the last two)")
    parser.add_argument("--shm", default="/dev/shm", help="a tmpfs for the roots and queues")
    parser.add_argument("--only", choices=("quoll", "postfix"), help="measure one server only")
    opts = parser.parse_args()
    skip = benchutil.start("smtp_bench", opts.quoll, needs=("postfix", "smtp-source", "taskset"))
    if skip:
        return skip
    cores = opts.cores or ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[-2:])
    results = {}
    for label, pin in (("all cores", None), ("two cores (%s)" % cores, cores)):
        for keep in (False, True):
            mode = "one connection per client (-d)" if keep else "a connection per message"
            for name, kind in (("QUOLL", Quoll), ("Postfix", Postfix)):
                if opts.only and opts.only != name.lower():
                    continue
                server = kind(opts.shm, pin)
                try:
                    rate, cpu = server.run(keep, pin)
                finally:
                    server.close()
                results[(label, mode, name)] = rate
                extra = ", QUOLL %.0f us of processor per message" % (cpu * 1e6) if name == "QUOLL" else ""
                print("%-22s %-32s %-8s %7.0f messages/s%s" % (label, mode, name, rate, extra), flush=True)
    print()
    for label in ("all cores", "two cores (%s)" % cores):
        for mode in ("a connection per message", "one connection per client (-d)"):
            q = results.get((label, mode, "QUOLL"))
            p = results.get((label, mode, "Postfix"))
            if q and p:
                print("%-22s %-32s QUOLL/Postfix %.2f" % (label, mode, q / p))
    quollnet.run_all_cleanups()
    return 0


if __name__ == "__main__":
    sys.exit(main())
