#!/usr/bin/env python3
"""Queue delivery rate of QUOLL's SMTP client beside Postfix's, in the same run.

10,000 queued jobs of 2 KiB go to smtp-sink (Debian's postfix package): to one
destination, and to ten (the sink on ten addresses, QUOLL's domain file and
Postfix's transport map naming them). The sink runs in a network namespace
with QUOLL on a tap (192.0.2.2; the sink's addresses 192.0.2.1 and
192.0.2.10-19); Postfix runs in a second namespace joined to the sink's by a
veth pair (the sink's addresses 198.51.100.10-19 there).

QUOLL: the jobs are written into its queue folder (a tmpfs, /dev/shm) before
it starts; the rate counts from "smtp kick" until no control file is left,
with "smtp batch" off and on. Postfix: the same messages are queued on hold
through its own smtpd (a check_client_access HOLD rule) and timed from
"postsuper -H ALL" (and "postqueue -f", so that the released mail is
scanned at once) until its queue is empty; for one destination with
smtp_destination_concurrency_limit = 1, for ten with its defaults. Prints
both rates and the ratios.

Needs root (namespaces, tap, veth), postfix, smtp-sink and smtp-source. Every
run is bounded in count and time, and everything it makes is removed.

    sudo python3 bench/smtp_client_bench.py --quoll build/release/quoll [--jobs 10000]
"""

import argparse
import os
import pwd
import re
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

SIZE = 2048
DESTINATIONS = 10
TAP_SINKS = ["192.0.2.%d" % (10 + i) for i in range(DESTINATIONS)]
VETH_SINKS = ["198.51.100.%d" % (10 + i) for i in range(DESTINATIONS)]
POSTFIX_ADDR = "198.51.100.2"
LIMIT = 900  # seconds a run may take

# Beside postfixutil's base lines: mail taken on hold, sent by the transport map.
POSTFIX_CF = """\
myhostname = postfix.example
inet_interfaces = 127.0.0.1
mynetworks = 127.0.0.0/8
transport_maps = texthash:{dir}/conf/transport
smtpd_client_restrictions = check_client_access static:HOLD
"""


def message(i, rcpt):
    head = ("From: bench@client.example\nTo: %s\nSubject: job %d\n"
            "Message-Id: <%d@client.example>\n\n" % (rcpt, i, i))
    body = []
    n = len(head)
    while n < SIZE:
        line = ("%05d " % i + "x" * 70)[:max(1, min(76, SIZE - n - 1))]
        body.append(line)
        n += len(line) + 1
    return head + "\n".join(body) + "\n"


def destination(i, ten):
    return i % DESTINATIONS if ten else 0


def wait_until(pred, what, limit=LIMIT, step=0.02):
    start = time.monotonic()
    while not pred():
        if time.monotonic() - start > limit:
            raise RuntimeError("%s: not within %d s" % (what, limit))
        time.sleep(step)
    return time.monotonic() - start


class Sink:
    """smtp-sink on port 25 of every address of its namespace."""

    def __init__(self):
        self.ns = quollnet.Namespace()
        self.ns.add_tap()
        for a in TAP_SINKS:
            self.ns.ip("addr", "add", a + "/32", "dev", quollnet.TAP_NAME)
        self.proc = self.ns.popen(["smtp-sink", "-u", "nobody", "0.0.0.0:25", "1024"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not quollnet.wait_for(lambda: "0.0.0.0:25" in self.ns.run(["ss", "-ltn"]).stdout, 20):
            raise RuntimeError("smtp-sink does not listen")

    def close(self):
        quollnet.stop_popen(self.proc)
        self.ns.close()


class Quoll:
    def __init__(self, sink, shm, jobs, ten):
        self.sink = sink
        self.root = tempfile.mkdtemp(prefix="quoll-smtpc-", dir=shm)
        quollnet.register_cleanup(shutil.rmtree, self.root, True)
        qdir = os.path.join(self.root, "spool", "mqueue")
        os.makedirs(qdir)
        hosts = ["d%d.test" % i for i in range(DESTINATIONS)]
        quollnet.write_file(self.root, "domain.txt", "".join(
            "%s. IN A %s\n" % (h, a) for h, a in zip(hosts, TAP_SINKS)))
        for i in range(1, jobs + 1):
            host = hosts[destination(i, ten)]
            rcpt = "user%d@%s" % (i, host)
            with open(os.path.join(qdir, "%d.txt" % i), "w") as f:
                f.write(message(i, rcpt))
            with open(os.path.join(qdir, "%d.wrk" % i), "w") as f:
                f.write("%s\nbench@quoll.example\n%s\n" % (host, rcpt))
        with open(os.path.join(qdir, "sequence.seq"), "w") as f:
            f.write("%d" % jobs)
        self.qdir = qdir
        quollnet.write_file(self.root, "autoexec.vex", [
            "tcp mss 1460", "tcp window 65535", quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00",
            "hostname quoll.example", "log off"])
        self.q = quollnet.Quoll(root=self.root, env={"VEXPKTDRV": "0x60=tap:quoll0", "VEXHEAP": "65536"},
                                netns=sink.ns)
        self.q.wait_prompt()

    def left(self):
        return sum(1 for e in os.scandir(self.qdir) if e.name.endswith(".wrk"))

    def run(self, batch, jobs):
        self.q.command("smtp batch %s" % ("on" if batch else "off"))
        cpu = quollnet.cpu_seconds(self.q.pid)
        self.q.send("smtp kick")
        took = wait_until(lambda: self.left() == 0, "QUOLL's queue")
        used = quollnet.cpu_seconds(self.q.pid) - cpu
        return jobs / took, used / jobs

    def close(self):
        self.q.stop()


class Postfix:
    def __init__(self, sink, shm, jobs, ten):
        self.ns = quollnet.Namespace()
        veth = "qsv%d" % os.getpid()
        quollnet.run(["ip", "link", "add", veth + "a", "netns", sink.ns.name, "type", "veth",
                      "peer", "name", veth + "b", "netns", self.ns.name])
        sink.ns.ip("addr", "add", "198.51.100.1/24", "dev", veth + "a")
        for a in VETH_SINKS:
            sink.ns.ip("addr", "add", a + "/32", "dev", veth + "a")
        sink.ns.ip("link", "set", veth + "a", "up")
        self.ns.ip("addr", "add", POSTFIX_ADDR + "/24", "dev", veth + "b")
        self.ns.ip("link", "set", veth + "b", "up")
        self.veth = veth + "a"
        self.sink = sink
        extra = "" if ten else "smtp_destination_concurrency_limit = 1\n"
        transport = "".join("d%d.test smtp:[%s]:25\n" % (i, VETH_SINKS[i]) for i in range(DESTINATIONS))
        self.pf = postfixutil.Postfix(self.ns, POSTFIX_CF + extra, files={"transport": transport}, parent=shm,
                                      output=subprocess.DEVNULL, timeout=30)
        self.dir = self.pf.dir
        self.conf = self.pf.conf
        # The same messages, queued on hold.
        groups = DESTINATIONS if ten else 1
        procs = []
        for g in range(groups):
            argv = ["smtp-source", "-s", "10", "-m", str(jobs // groups), "-l", str(SIZE),
                    "-f", "bench@client.example", "-t", "user@d%d.test" % g, "127.0.0.1:25"]
            procs.append(self.ns.popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        for p in procs:
            if p.wait(LIMIT) != 0:
                raise RuntimeError("smtp-source failed: %s" % p.stderr.read().decode(errors="replace"))
        wait_until(lambda: self.count("hold") >= jobs, "postfix hold queue")

    def count(self, *queues):
        n = 0
        for q in queues or ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.dir, "queue", q)):
                n += len(files)
        return n

    def run(self, jobs):
        start = time.monotonic()
        res = self.ns.run(["postsuper", "-c", self.conf, "-H", "ALL"], timeout=60)
        if res.returncode != 0:
            raise RuntimeError("postsuper: %s" % res.stderr)
        # Released mail waits in the deferred queue for the next scan: asked for now.
        res = self.ns.run(["postqueue", "-c", self.conf, "-f"], timeout=60)
        if res.returncode != 0:
            raise RuntimeError("postqueue: %s" % res.stderr)
        wait_until(lambda: self.count() == 0, "Postfix's queue")
        took = time.monotonic() - start
        log = open(os.path.join(self.dir, "postfix.log"), errors="replace").read()
        sent = len(re.findall(r"status=sent", log))
        if sent < jobs:
            raise RuntimeError("postfix sent %d of %d" % (sent, jobs))
        return jobs / took

    def close(self):
        self.pf.stop()
        self.ns.close()
        self.sink.ns.ip("link", "del", self.veth, check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quoll", default=os.path.join(REPO, "build", "release", "quoll"))
    parser.add_argument("--shm", default="/dev/shm", help="a tmpfs for the roots and queues")
    parser.add_argument("--jobs", type=int, default=10000)
    parser.add_argument("--only", choices=("quoll", "postfix"), help="measure one side only")
    parser.add_argument("--cases", default="one,ten", help="one, ten or both")
    opts = parser.parse_args()
    skip = benchutil.start("smtp_client_bench", opts.quoll, needs=("postfix", "smtp-sink", "smtp-source", "postsuper"))
    if skip:
        return skip
    pwd.getpwnam("postfix")
    results = {}
    jobs = opts.jobs - opts.jobs % DESTINATIONS
    sink = Sink()
    try:
        for case in opts.cases.split(","):
            ten = case == "ten"
            label = "ten destinations" if ten else "one destination"
            if opts.only != "postfix":
                for batch in (False, True):
                    q = Quoll(sink, opts.shm, jobs, ten)
                    try:
                        rate, cpu = q.run(batch, jobs)
                    finally:
                        q.close()
                    name = "QUOLL batch %s" % ("on" if batch else "off")
                    results[(label, name)] = rate
                    print("%-17s %-16s %7.0f messages/s (%.0f us of processor per message)"
                          % (label, name, rate, cpu * 1e6), flush=True)
            if opts.only != "quoll":
                p = Postfix(sink, opts.shm, jobs, ten)
                try:
                    rate = p.run(jobs)
                finally:
                    p.close()
                results[(label, "Postfix")] = rate
                print("%-17s %-16s %7.0f messages/s" % (label, "Postfix", rate), flush=True)
    finally:
        sink.close()
    print()
    for label in ("one destination", "ten destinations"):
        p = results.get((label, "Postfix"))
        for name in ("QUOLL batch off", "QUOLL batch on"):
            q = results.get((label, name))
            if q and p:
                print("%-17s %-16s / Postfix %.2f" % (label, name, q / p))
    quollnet.run_all_cleanups()
    return 0


if __name__ == "__main__":
    sys.exit(main())
