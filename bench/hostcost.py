"""What a server's processes cost the host while something runs: processor
time (user and system, from /proc) and system calls (perf stat's count of
raw_syscalls:sys_enter, when perf can count them). For the benchmarks."""

import os
import signal
import subprocess
import tempfile
import time

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """User and system seconds the processes used so far."""
    user = system = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11]) / HZ
            system += int(fields[12]) / HZ
        except (OSError, ValueError, IndexError):
            pass
    return user, system


class Cost:
    """with Cost(pids) as c: ... then c.user, c.system (seconds), c.calls
    (system calls, None without perf) and c.seconds (wall time)."""

    def __init__(self, pids, count_calls=True):
        self.pids = list(pids)
        self.count_calls = count_calls
        self.calls = None

    def __enter__(self):
        self.perf = None
        if self.count_calls:
            fd, self.out = tempfile.mkstemp(prefix="quoll-perf-")
            os.close(fd)
            try:
                self.perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o",
                                              self.out, "-p", ",".join(map(str, self.pids))],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.3)  # attached
            except OSError:
                self.perf = None
        self.cpu0 = cpu_seconds(self.pids)
        self.t0 = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.t0
        u, s = cpu_seconds(self.pids)
        self.user, self.system = u - self.cpu0[0], s - self.cpu0[1]
        if self.perf:
            self.perf.send_signal(signal.SIGINT)
            try:
                self.perf.wait(timeout=30)
                with open(self.out) as f:
                    for line in f:
                        parts = line.strip().split(",")
                        if len(parts) > 2 and "raw_syscalls:sys_enter" in line and parts[0].isdigit():
                            self.calls = int(parts[0])
            except (OSError, subprocess.TimeoutExpired):
                self.perf.kill()
            os.unlink(self.out)
        return False

    def per_mb(self, nbytes):
        """'cpu X ms/MB (user U, system S), N calls/MB' for nbytes moved."""
        mb = nbytes / 1e6
        calls = "%.1f system calls/MB" % (self.calls / mb) if self.calls is not None else "system calls not counted"
        return "cpu %.2f ms/MB (user %.2f, system %.2f), %s" % ((self.user + self.system) * 1e3 / mb,
                                                               self.user * 1e3 / mb, self.system * 1e3 / mb, calls)
