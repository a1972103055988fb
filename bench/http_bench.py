#!/usr/bin/env python3
"""HTTP throughput of QUOLL beside nginx, in the same run.

QUOLL runs on a tap in a network namespace of its own (192.0.2.2); nginx
(Debian's, one worker) runs in a second namespace joined to the first by a
veth pair (198.51.100.2). Both serve the same files. From the first
namespace, ab -n 20000 -c 32 fetches a 1 KiB page from each (requests per
second; HTTP/1.0, a new connection per request), then a 1 KiB page of the
same size with five server-side include directives (the local date, the host
name, a counter, a 200-byte included file and the client's User-Agent; for
nginx, "ssi on" and its own names, an echo of $connection in place of the
counter), and curl fetches a 64 MiB file from each (MB/s). QUOLL runs
with "tcp mss 1460" and "tcp window 1048576" (offered with window scaling;
--window sets another, 65535 the largest unscaled one), twice: with segmentation
and checksum offload (the default) and, in a namespace of its own, with
VEXOFFLOAD=0 ("QUOLL off"); for the big GET each prints its processor time
and system calls per MB. The servers take turns for a few rounds (a shared machine's
bursts then spoil a round, not a server's only figure); prints every
round's figures, the medians and their ratios. Then the small traffic of
both QUOLLs, taking turns: the ping round trip and dnsperf's rate against
the name server answering from its cache (--skip-small leaves them out).

With --trace the packet tracer's cost is measured too: QUOLL untraced, with
the headers of every frame traced to a text file, and to a .pcap file,
beside nginx without and with tcpdump -w on its veth.

Needs root (namespaces, tap, veth), ab (apache2-utils), nginx and curl. Every
run is bounded in count and time, and everything it makes is removed.

    sudo python3 bench/http_bench.py --quoll build/release/quoll
"""

import argparse
import os
import resource
import re
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import quollnet  # noqa: E402

sys.path.insert(0, os.path.join(REPO, "bench"))
from hostcost import Cost  # noqa: E402

NGINX_CLIENT_ADDR = "198.51.100.1"
NGINX_ADDR = "198.51.100.2"
REQUESTS = 20000
CONCURRENCY = 32
BIG = 64 * 1024 * 1024

NGINX_CONF = """
user root;
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen {addr}:80;
        root {root};
        location = /ssi.html {{
            ssi on;
            root {root}/nginx;
        }}
    }}
}}
"""


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return False


def ssi_page(directives):
    """A 1 KiB page with the five directives given (date, host name, counter,
    the 200-byte include, user agent), padded to the byte."""
    head = "<html><head><title>SSI</title></head><body>\n"
    lines = ["<p>Date: %s</p>\n" % directives[0], "<p>Host: %s</p>\n" % directives[1],
             "<p>Count: %s</p>\n" % directives[2], directives[3] + "\n", "<p>Agent: %s</p>\n" % directives[4]]
    tail = "</body></html>\n"
    page = head + "".join(lines)
    filler = 1024 - len(page) - len(tail)
    while filler > 0:
        n = min(filler, 65)
        line = "<p>" + "x" * (n - 8) + "</p>\n" if n >= 8 else "x" * (n - 1) + "\n"
        page += line
        filler -= len(line)
    return page + tail


QUOLL_SSI = ssi_page(['<!--#echo var="DATE_LOCAL"-->', '<!--#echo var="HOSTNAME"-->',
                      '<!--#echo icount="bench.cnt"-->', '<!--#include virtual="/inc.html"-->',
                      '<!--#echo var="REQ_AGENT"-->'])
NGINX_SSI = ssi_page(['<!--#echo var="date_local" -->', '<!--#echo var="hostname" -->',
                      '<!--#echo var="connection" -->', '<!--#include virtual="/inc.html" -->',
                      '<!--#echo var="http_user_agent" -->'])
INCLUDED = ("i" * 49 + "\n") * 4  # 200 bytes


def ab_rate(ns, url):
    res = ns.run(["ab", "-q", "-n", str(REQUESTS), "-c", str(CONCURRENCY), "-s", "30", url], timeout=600)
    rate = re.search(r"Requests per second:\s+([\d.]+)", res.stdout)
    failed = re.search(r"Failed requests:\s+(\d+)", res.stdout)
    if not rate:
        raise RuntimeError("ab on %s gave no rate:\n%s%s" % (url, res.stdout, res.stderr))
    failures = int(failed.group(1)) if failed else -1
    # ab counts a reply whose length differs from the first one's as failed:
    # the SSI page's count and date change their lengths.
    lengths = re.search(r"Length: (\d+)", res.stdout)
    if lengths:
        failures -= int(lengths.group(1))
    return float(rate.group(1)), failures


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def io_calls(pids):
    """Read and write calls the processes made so far."""
    calls = [0, 0]
    for pid in pids:
        try:
            with open("/proc/%d/io" % pid) as f:
                fields = dict(line.split(": ") for line in f.read().splitlines())
            calls[0] += int(fields["syscr"])
            calls[1] += int(fields["syscw"])
        except (OSError, KeyError, ValueError):
            pass
    return calls


def watched(pids, perf_file, measure):
    """Runs measure(); also the share of one processor that the server's
    processes (pids) and the client kept busy meanwhile, the read and write
    calls they made, and the server's profile into perf_file when given."""
    perf = None
    if perf_file:
        perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", perf_file, "-p", ",".join(map(str, pids))])
        time.sleep(0.5)
    cpu = sum(quollnet.cpu_seconds(pid) for pid in pids)
    calls = io_calls(pids)
    client = children_cpu()
    started = time.monotonic()
    result = measure()
    took = time.monotonic() - started
    busy = (sum(quollnet.cpu_seconds(pid) for pid in pids) - cpu) / took
    client_busy = (children_cpu() - client) / took
    calls = [after - before for after, before in zip(io_calls(pids), calls)]
    if perf:
        perf.send_signal(2)
        perf.wait(timeout=60)
    return result, busy, client_busy, calls


def nginx_workers(master):
    """The worker processes of the nginx master (the one that serves)."""
    workers = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                        workers.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return workers or [master]


def big_rate(ns, url):
    res = ns.run(["curl", "-s", "-o", "/dev/null", "--max-time", "300", "-w", "%{speed_download} %{size_download}",
                  url], timeout=330)
    speed, size = res.stdout.split()
    if int(float(size)) != BIG:
        raise RuntimeError("%s: %s bytes instead of %d" % (url, size, BIG))
    return float(speed) / 1e6


def ping_rtt(ns, count=400):
    """The mean round trip in ms of count pings 2 ms apart."""
    res = ns.run(["ping", "-n", "-q", "-c", str(count), "-i", "0.002", quollnet.QUOLL_ADDR], timeout=60)
    m = re.search(r"= [\d.]+/([\d.]+)/", res.stdout)
    return float(m.group(1)) if m else float("nan")


def dns_rate(ns, queries, seconds=5):
    """dnsperf's queries per second against QUOLL's name server (from its cache)."""
    ns.run(["dnsperf", "-s", quollnet.QUOLL_ADDR, "-d", queries, "-n", "1", "-q", "10", "-t", "1"], timeout=60)
    res = ns.run(["dnsperf", "-s", quollnet.QUOLL_ADDR, "-d", queries, "-l", str(seconds), "-q", "100", "-c", "1"],
                 timeout=seconds + 60)
    m = re.search(r"Queries per second:\s+([\d.]+)", res.stdout)
    return float(m.group(1)) if m else float("nan")


def small_traffic(rounds, quolls, folder):
    """Ping and DNS of each QUOLL, taking turns; the medians and their ratio."""
    queries = os.path.join(folder, "queries.txt")
    with open(queries, "w") as f:
        f.write("".join("host%d.example A\n" % i for i in range(200)))
    have_dnsperf = shutil.which("dnsperf") is not None
    figures = {}
    for turn in range(rounds):
        for name, ns in quolls:
            rtt = ping_rtt(ns)
            rate = dns_rate(ns, queries) if have_dnsperf else float("nan")
            print("round %d: %s ping %.3f ms, DNS %.0f queries/s" % (turn + 1, name, rtt, rate))
            figures.setdefault(name, []).append((rtt, rate))
    median = lambda values: sorted(values)[len(values) // 2]
    (on_rtt, on_dns), (off_rtt, off_dns) = [(median([f[0] for f in figures[n]]), median([f[1] for f in figures[n]]))
                                            for n, _ in quolls]
    print("small traffic, offload on/off: ping round trip %.3f / %.3f ms (ratio %.2f), DNS %.0f / %.0f queries/s "
          "(ratio %.2f); within 5%% is the target" % (on_rtt, off_rtt, on_rtt / off_rtt, on_dns, off_dns,
                                                     on_dns / off_dns if off_dns else 0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quoll", default=os.path.join(REPO, "build", "release", "quoll"))
    parser.add_argument("--nginx-only", action="store_true", help="measure only nginx (to check the set-up)")
    parser.add_argument("--quiet", action="store_true",
                        help="QUOLL without its event log and access log, as nginx runs (access_log off)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds taking turns between the servers (default 3)")
    parser.add_argument("--perf", metavar="FILE", help="record QUOLL's profile (perf record -g) during its ab run")
    parser.add_argument("--perf-big", metavar="FILE", help="record QUOLL's profile during its big GET")
    parser.add_argument("--perf-ssi", metavar="FILE", help="record QUOLL's profile during its ab run of the SSI page")
    parser.add_argument("--callgrind", metavar="FILE",
                        help="run QUOLL under callgrind, print the instructions it runs a request and a segment "
                             "of the big GET (steady on a shared machine; the host's kernel is not counted) and keep "
                             "the profiles in FILE and FILE.big")
    parser.add_argument("--trace", action="store_true",
                        help="also QUOLL tracing headers to a text file and to a .pcap, and nginx under tcpdump -w")
    parser.add_argument("--strace", metavar="FILE", help="write QUOLL's system calls for ten requests to FILE and stop")
    parser.add_argument("--skip-big", action="store_true", help="only the pages, not the 64 MiB GET")
    parser.add_argument("--skip-off", action="store_true", help="no second QUOLL with VEXOFFLOAD=0")
    parser.add_argument("--window", default="1048576",
                        help="QUOLL's tcp window (default 1 MiB, offered with window scaling; 65535: unscaled)")
    parser.add_argument("--offload", default="1", choices=("0", "1"),
                        help="VEXOFFLOAD of the first QUOLL (for --callgrind, --perf and --strace runs)")
    parser.add_argument("--skip-small", action="store_true", help="no ping and DNS figures")
    opts = parser.parse_args()
    reason = quollnet.require_root()
    for prog in ("ab", "nginx", "curl"):
        if not shutil.which(prog):
            reason = reason or "needs %s (bash tools/install-deps.sh --bench installs it)" % prog
    if reason:
        print("http_bench: " + reason)
        return 77
    quollnet.QUOLL_PROGRAM = os.path.abspath(opts.quoll)
    quollnet._load_libc()
    quollnet.install_handlers()
    quollnet.remove_stale_namespaces()

    root = quollnet.make_root(files={"etc/access.www": "# everything is served\n"})
    www = os.path.join(root, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "1k.html"), "w") as f:
        f.write(("<p>" + "x" * 60 + "</p>\n") * 15 + "xxx\n")  # 1024 bytes
    os.makedirs(os.path.join(www, "nginx"), exist_ok=True)
    for name, text in (("ssi.html", QUOLL_SSI), ("nginx/ssi.html", NGINX_SSI), ("inc.html", INCLUDED)):
        with open(os.path.join(www, name), "w") as f:
            f.write(text)
    assert len(QUOLL_SSI) == len(NGINX_SSI) == 1024 and len(INCLUDED) == 200
    if not opts.skip_big:
        with open(os.path.join(www, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG))

    ns = quollnet.Namespace()
    tap = ns.add_tap()
    # The TCP settings go before attach: an interface takes the global ones
    # when it is attached, and passive opens use the interface's.
    script = ["tcp mss 1460", "tcp window %s" % opts.window, quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00",
              "domain maxclients 200", "domain cache size 1000", "domain dns on",
              "http maxcli 256", "http simult 256", "start http"]
    with open(os.path.join(root, "domain.txt"), "w") as f:
        f.write("$origin example.\n" + "".join("host%d 3600 IN A 10.0.0.%d\n" % (i, i) for i in range(200)))
    if opts.quiet:
        script[-1:-1] = ["log off", "http dontlog 1k.html|big.bin"]
    quollnet.write_file(root, "autoexec.vex", script)
    q = None
    program = None
    if opts.callgrind:
        if not shutil.which("valgrind"):
            print("http_bench: --callgrind needs valgrind")
            return 77
        program = os.path.join(tempfile.mkdtemp(prefix="quoll-cg-"), "quoll-callgrind")
        quollnet.register_cleanup(shutil.rmtree, os.path.dirname(program), True)
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file=%s.%%p %s \"$@\"\n"
                    % (program, quollnet.QUOLL_PROGRAM))
        os.chmod(program, 0o755)
    q_off = None
    off_ns = None
    if not opts.nginx_only:
        q = quollnet.Quoll(root=root, env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, tap),
                                           "VEXHEAP": "65536", "VEXOFFLOAD": opts.offload}, netns=ns, program=program)
        q.wait_prompt(timeout=120 if program else 30)
        if not opts.skip_off and not program and not opts.strace:
            # The same site, with its own copy of the root (logs and counters).
            off_root = root + "-off"
            shutil.copytree(root, off_root)
            quollnet.register_cleanup(shutil.rmtree, off_root, True)
            off_ns = quollnet.Namespace()
            off_tap = off_ns.add_tap()
            q_off = quollnet.Quoll(root=off_root, env={"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, off_tap),
                                                       "VEXHEAP": "65536", "VEXOFFLOAD": "0"}, netns=off_ns)
            q_off.wait_prompt()

    nginx_ns = quollnet.Namespace()
    veth = "qb%d" % os.getpid()
    quollnet.run(["ip", "link", "add", veth + "c", "netns", ns.name, "type", "veth", "peer", "name", veth + "s",
                  "netns", nginx_ns.name])
    ns.ip("addr", "add", NGINX_CLIENT_ADDR + "/24", "dev", veth + "c")
    ns.ip("link", "set", veth + "c", "up")
    nginx_ns.ip("addr", "add", NGINX_ADDR + "/24", "dev", veth + "s")
    nginx_ns.ip("link", "set", veth + "s", "up")
    conf_dir = tempfile.mkdtemp(prefix="quoll-nginx-")
    quollnet.register_cleanup(shutil.rmtree, conf_dir, True)
    conf = os.path.join(conf_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=conf_dir, addr=NGINX_ADDR, root=www))
    nginx = nginx_ns.popen(["nginx", "-c", conf])
    quollnet.register_cleanup(quollnet.stop_popen, nginx)

    probe = lambda addr, client=ns: client.run(["curl", "-s", "-o", "/dev/null", "--max-time", "2", "-w",
                                                "%{http_code}", "http://%s/1k.html" % addr],
                                               timeout=10).stdout.strip() == "200"
    if q_off and not wait_until(lambda: probe(quollnet.QUOLL_ADDR, off_ns), 20):
        print("http_bench: QUOLL off does not answer%s" % q_off.describe())
        return 1
    if q and not wait_until(lambda: probe(quollnet.QUOLL_ADDR), 20):
        print("http_bench: QUOLL does not answer on %s:80%s" % (quollnet.QUOLL_ADDR, q.describe()))
        return 1
    if not wait_until(lambda: probe(NGINX_ADDR), 20):
        print("http_bench: nginx does not answer on %s:80" % NGINX_ADDR)
        return 1

    if opts.callgrind and q:
        url = "http://%s/1k.html" % quollnet.QUOLL_ADDR
        ns.run(["ab", "-q", "-n", "200", "-c", "8", url], timeout=300)
        folder = os.path.dirname(program)

        def counted(measure, out):
            """Instructions QUOLL ran during measure(); the profile goes to out."""
            quollnet.run(["callgrind_control", "-z", str(q.proc.pid)], timeout=60)
            before = set(os.listdir(folder))
            measure()
            quollnet.run(["callgrind_control", "-d", str(q.proc.pid)], timeout=60)
            dumps = sorted(n for n in set(os.listdir(folder)) - before if ".%d." % q.proc.pid in n)
            if not dumps:
                return 0
            shutil.copy(os.path.join(folder, dumps[-1]), out)
            with open(out) as f:
                for line in f:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        return int(line.split()[1])
            return 0

        requests = 2000
        instructions = counted(lambda: ns.run(["ab", "-q", "-n", str(requests), "-c", "8", "-s", "60", url],
                                              timeout=600), opts.callgrind)
        print("QUOLL ran %.0f instructions a request (callgrind, ab -n %d -c 8, user space only)"
              % (instructions / requests, requests))
        ssi_url = "http://%s/ssi.html" % quollnet.QUOLL_ADDR
        ssi = counted(lambda: ns.run(["ab", "-q", "-n", str(requests), "-c", "8", "-s", "60", ssi_url], timeout=600),
                      opts.callgrind + ".ssi")
        print("QUOLL ran %.0f instructions a request of the SSI page (%.2f of the page without directives)"
              % (ssi / requests, ssi / instructions if instructions else 0))
        if not opts.skip_big:
            big = counted(lambda: big_rate(ns, "http://%s/big.bin" % quollnet.QUOLL_ADDR), opts.callgrind + ".big")
            print("QUOLL ran %.0f instructions a full 1460-byte segment of the 64 MiB GET (callgrind)"
                  % (big / (BIG / 1460.0)))
        q.stop()
        return 0
    if opts.strace and q:
        tracer = subprocess.Popen(["strace", "-tt", "-s", "64", "-o", opts.strace, "-p", str(q.proc.pid)])
        time.sleep(1)
        ns.run(["ab", "-q", "-n", "10", "-c", "1", "http://%s/1k.html" % quollnet.QUOLL_ADDR], timeout=60)
        time.sleep(0.5)
        tracer.send_signal(2)
        tracer.wait(timeout=30)
        q.stop()
        return 0
    # Rounds that take turns between the servers: a burst of load from
    # another tenant then spoils one figure of one round, not one server's
    # only figure; the medians are compared.
    results = {}
    servers = [("QUOLL", quollnet.QUOLL_ADDR, None), ("nginx", NGINX_ADDR, None)]
    if q_off:
        servers.insert(1, ("QUOLL off", quollnet.QUOLL_ADDR, None))
    client_ns = lambda name: off_ns if name == "QUOLL off" else ns
    server_proc = lambda name: q_off if name == "QUOLL off" else q
    if opts.trace:
        if not shutil.which("tcpdump"):
            print("http_bench: --trace needs tcpdump")
            return 77
        capture = os.path.join(conf_dir, "nginx.pcap")

        def quoll_traced(name):
            path = os.path.join(root, name)

            def start():
                q.command("trace eth0 11 %s" % path)

            def stop():
                q.command("trace eth0 off")
                os.remove(path)
            return start, stop

        def nginx_captured():
            dump = []

            def start():
                dump.append(nginx_ns.popen(["tcpdump", "-n", "-U", "-Z", "root", "-i", veth + "s", "-w", capture],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
                dump[-1].stderr.readline()

            def stop():
                quollnet.stop_popen(dump.pop(), first=2)
                os.remove(capture)
            return start, stop
        servers[1:1] = [("QUOLL text", quollnet.QUOLL_ADDR, quoll_traced("trace.txt")),
                        ("QUOLL pcap", quollnet.QUOLL_ADDR, quoll_traced("trace.pcap"))]
        servers.append(("nginx tcpdump", NGINX_ADDR, nginx_captured()))
    big_costs = {}
    for turn in range(opts.rounds):
        for name, addr, tracing in [s for s in servers if s[1] == NGINX_ADDR] if opts.nginx_only else servers:
            quoll = name.startswith("QUOLL")
            if tracing:
                tracing[0]()
            pids = [server_proc(name).proc.pid] if quoll else nginx_workers(nginx.pid)
            cns = client_ns(name)
            first = turn == 0
            (rate, failed), busy, ab_busy, calls = watched(pids, opts.perf if name == "QUOLL" and first else None,
                                                    lambda: ab_rate(cns, "http://%s/1k.html" % addr))
            print("round %d: %s %.0f requests/s, busy %.0f%% of one processor (ab %.0f%%), %.1f us of processor "
                  "time and %.1f read and %.1f write calls a request"
                  % (turn + 1, name, rate, busy * 100, ab_busy * 100, busy * 1e6 / rate if rate else 0,
                     calls[0] / REQUESTS, calls[1] / REQUESTS))
            (ssi, ssi_failed), busy, ab_busy, calls = watched(pids,
                                                             opts.perf_ssi if name == "QUOLL" and first else None,
                                                             lambda: ab_rate(cns, "http://%s/ssi.html" % addr))
            print("round %d: %s %.0f requests/s for the SSI page, busy %.0f%% of one processor (ab %.0f%%), %.1f us "
                  "of processor time a request" % (turn + 1, name, ssi, busy * 100, ab_busy * 100,
                                                   busy * 1e6 / ssi if ssi else 0))
            mbs = 0.0
            if not opts.skip_big:
                with Cost(pids, count_calls=not (opts.perf_big and first)) as cost:
                    mbs, busy, _, calls = watched(pids, opts.perf_big if name == "QUOLL" and first else None,
                                                  lambda: big_rate(cns, "http://%s/big.bin" % addr))
                segments = BIG / 1460.0
                print("round %d: %s %.1f MB/s for the big GET, busy %.0f%% of one processor, %.2f read and %.2f "
                      "write calls a 1460-byte segment; %s" % (turn + 1, name, mbs, busy * 100, calls[0] / segments,
                                                               calls[1] / segments, cost.per_mb(BIG)))
                big_costs.setdefault(name, []).append(cost)
            results.setdefault(name, []).append((rate, failed + ssi_failed, mbs, ssi))
            if tracing:
                tracing[1]()
    median = lambda values: sorted(values)[len(values) // 2]
    print("%-13s %14s %12s %8s %12s   (medians of %d rounds)" % ("", "1 KiB req/s", "SSI req/s", "failed",
                                                                 "64 MiB MB/s", opts.rounds))
    summary = {}
    for name, rounds in results.items():
        summary[name] = (median([r[0] for r in rounds]), median([r[3] for r in rounds]), sum(r[1] for r in rounds),
                         median([r[2] for r in rounds]))
        print("%-13s %14.0f %12.0f %8d %12.1f" % ((name,) + summary[name]))
    ratio = lambda a, b: a / b if b else 0
    if "QUOLL off" in summary:
        (qr, _, _, qm), (fr, _, _, fm) = summary["QUOLL"], summary["QUOLL off"]
        print("ratio QUOLL/QUOLL off: requests %.2f (target 0.95 or more), big file %.2f" % (ratio(qr, fr), ratio(qm, fm)))
        if big_costs.get("QUOLL") and big_costs.get("QUOLL off"):
            cpu = lambda name: median([(c.user + c.system) / (BIG / 1e6) for c in big_costs[name]])
            calls = lambda name: median([c.calls / (BIG / 1e6) for c in big_costs[name] if c.calls is not None] or [0])
            print("big GET, QUOLL's processor time per MB: on %.2f ms, off %.2f ms (ratio %.2f); system calls per MB: "
                  "on %.1f, off %.1f (ratio %.2f)" % (cpu("QUOLL") * 1e3, cpu("QUOLL off") * 1e3,
                                                       ratio(cpu("QUOLL"), cpu("QUOLL off")), calls("QUOLL"),
                                                       calls("QUOLL off"), ratio(calls("QUOLL"), calls("QUOLL off"))))
    if q_off and not opts.skip_small:
        small_traffic(opts.rounds, [("QUOLL", ns), ("QUOLL off", off_ns)], root)
    if q_off:
        q_off.stop()
    if q:
        (qr, qs, _, qm), (nr, nsr, _, nm) = summary["QUOLL"], summary["nginx"]
        print("ratio QUOLL/nginx: requests %.2f, SSI page %.2f, big file %.2f"
              % (qr / nr if nr else 0, qs / nsr if nsr else 0, qm / nm if nm else 0))
        print("QUOLL's SSI page beside its page without directives: %.2f (target 0.60), %.0f requests/s "
              "(target 5000)" % (qs / qr if qr else 0, qs))
        for traced in ("QUOLL text", "QUOLL pcap"):
            if traced in summary:
                tr, _, _, tm = summary[traced]
                print("ratio %s/QUOLL: requests %.2f, big file %.2f" % (traced, ratio(tr, qr), ratio(tm, qm)))
        q.stop()
    if "nginx tcpdump" in summary:
        (nr, _, _, nm), (cr, _, _, cm) = summary["nginx"], summary["nginx tcpdump"]
        print("ratio nginx tcpdump/nginx: requests %.2f, big file %.2f" % (ratio(cr, nr), ratio(cm, nm)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        quollnet.run_all_cleanups()
