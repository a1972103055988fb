"""Linux-side helpers for the TCP integration tests, run inside the test's
namespace: python3 tcp_peer.py <action> [args]; prints one JSON line."""

import hashlib
import json
import os
import random
import socket
import struct
import sys
import threading
import time

QUOLL = "192.0.2.2"
SO_TIMESTAMPNS = 35  # also the type of its control message (Linux)
BLOCK = bytes(i % 251 for i in range(251 * 261))  # the service's pattern


def pattern_digest(n):
    h = hashlib.sha256()
    full, rest = divmod(n, len(BLOCK))
    for _ in range(full):
        h.update(BLOCK)
    h.update(BLOCK[:rest])
    return h.hexdigest()


def out(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def send_digest(n, timeout=120):
    """Sends n pattern bytes to the digest service, returns its answer."""
    t = time.monotonic()
    s = socket.create_connection((QUOLL, 10), timeout=timeout)
    sent = 0
    while sent < n:
        chunk = BLOCK[: min(len(BLOCK), n - sent)]
        s.sendall(chunk)
        sent += len(chunk)
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        d = s.recv(256)
        if not d:
            break
        reply += d
    s.close()
    dt = time.monotonic() - t
    out(reply=reply.decode(errors="replace").strip(), expect=pattern_digest(n), seconds=dt,
        cpu=time.process_time())


def fetch(n, timeout=120, rcvbuf=0, pause=0.0):
    """Asks the source service for n bytes; optionally a small receive
    buffer and a pause before reading (a receiver that stops reading)."""
    t = time.monotonic()
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((QUOLL, 19))
    s.sendall(b"%d\n" % n)
    if pause:
        time.sleep(pause)
    h = hashlib.sha256()
    got = 0
    while True:
        d = s.recv(1 << 20)
        if not d:
            break
        h.update(d)
        got += len(d)
    s.close()
    dt = time.monotonic() - t
    out(got=got, digest=h.hexdigest(), expect=pattern_digest(n), seconds=dt)


def echo(text):
    s = socket.create_connection((QUOLL, 7), timeout=10)
    s.sendall(text.encode())
    reply = b""
    while len(reply) < len(text):
        d = s.recv(4096)
        if not d:
            break
        reply += d
    s.close()
    out(reply=reply.decode(errors="replace"))


def refused(port):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect((QUOLL, port))
        out(result="connected")
    except ConnectionRefusedError:
        out(result="refused")
    except OSError as e:
        out(result="error %s" % e)


def serve(port, n):
    """A Linux server for QUOLL's active open: asks the connect service to
    send n bytes here and checks them."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("192.0.2.1", port))
    ls.listen(1)
    ls.settimeout(30)
    c = socket.create_connection((QUOLL, 11), timeout=10)
    c.sendall(b"192.0.2.1 %d %d\n" % (port, n))
    conn, peer = ls.accept()
    conn.settimeout(60)
    h = hashlib.sha256()
    got = 0
    while True:
        d = conn.recv(1 << 20)
        if not d:
            break
        h.update(d)
        got += len(d)
    out(peer=peer[0], got=got, digest=h.hexdigest(), expect=pattern_digest(n))


def sniff_stalled(duration):
    """Opens a source connection and reads it at full speed; once the test
    has blocked the link (a line on stdin), reports every TCP segment QUOLL
    sends on the tap for the given time."""
    tap = os.environ.get("TAP", "qtap0")
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    raw.bind((tap, 0))
    raw.settimeout(0.2)
    # Each frame is timed by the kernel as it arrives, not when this script
    # gets round to reading it.
    raw.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s = socket.socket()
    s.connect((QUOLL, 19))
    s.sendall(b"1000000000\n")
    got = [0]
    stop = threading.Event()

    def reader():
        s.settimeout(0.5)
        while not stop.is_set():
            try:
                d = s.recv(1 << 20)
            except socket.timeout:
                continue
            if not d:
                break
            got[0] += len(d)
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    while got[0] < (4 << 20):
        time.sleep(0.05)
    out(ready=True)
    sys.stdin.readline()  # the test has blocked the link
    seen = []
    start = time.monotonic()
    wall_start = time.time()
    while time.monotonic() - start < duration:
        try:
            frame, ancillary, _, _ = raw.recvmsg(2048, socket.CMSG_SPACE(16))
        except socket.timeout:
            continue
        stamp = time.time()
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                sec, nsec = struct.unpack("qq", data[:16])
                stamp = sec + nsec / 1e9
        ip = frame[14:]
        if len(ip) < 40 or ip[9] != 6 or socket.inet_ntoa(ip[12:16]) != QUOLL:
            continue
        ihl = (ip[0] & 15) * 4
        tcp = ip[ihl:]
        sport = struct.unpack(">H", tcp[0:2])[0]
        if sport != 19:
            continue
        seq = struct.unpack(">I", tcp[4:8])[0]
        seen.append([stamp - wall_start, tcp[13], seq])
        if tcp[13] & 4:
            break
    stop.set()
    out(segments=seen)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def segment(src, dst, sport, dport, seq, ack, flags, options=b"", data=b"", offset=None, window=8192):
    words = offset if offset is not None else (20 + len(options)) // 4
    hdr = struct.pack(">HHIIBBHHH", sport, dport, seq, ack, words << 4, flags, window, 0, 0) + options
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack(">BBH", 0, 6, len(hdr) + len(data))
    c = checksum(pseudo + hdr + data)
    hdr = hdr[:16] + struct.pack(">H", c) + hdr[18:]
    total = 20 + len(hdr) + len(data)
    iph = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, random.randrange(65536), 0, 64, 6, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    iph = iph[:10] + struct.pack(">H", checksum(iph)) + iph[12:]
    return iph + hdr + data


def crafted():
    """Hostile segments from the namespace's own address to the echo port."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    src = "192.0.2.1"
    cases = [
        (0x02, bytes([8, 0, 0, 0])),            # option length 0
        (0x02, bytes([8, 1, 0, 0])),            # option length 1
        (0x02, bytes([1, 1, 2, 4])),            # MSS past the header
        (0x02, bytes([3, 40, 0, 0])),           # option past the header
        (0x02, bytes([2, 6, 5, 0xB4, 0, 0, 0, 0])),  # MSS of length 6
        (0x02, bytes([2, 4, 0, 0])),            # MSS 0
        (0x02, bytes([2, 4, 0, 1])),            # MSS 1
        (0x02, bytes([2, 4, 0xFF, 0xFF])),      # MSS 65535
        (0x03, b""),                            # SYN+FIN
        (0x12, b""),                            # SYN+ACK at a listener
        (0x06, b""),                            # SYN+RST at a listener
    ]
    n = 0
    for flags, opts in cases:
        raw.sendto(segment(src, QUOLL, 50000 + n, 7, 1000, 0, flags, opts), (QUOLL, 0))
        n += 1
    for off in (0, 4, 15):                      # data offset below 5 or past the segment
        raw.sendto(segment(src, QUOLL, 50000 + n, 7, 1000, 0, 0x02, offset=off), (QUOLL, 0))
        n += 1
    # 10,000 out-of-order segments with holes into one established connection.
    s = socket.create_connection((QUOLL, 9), timeout=10)
    lport = s.getsockname()[1]
    time.sleep(0.2)
    for i in range(10000):
        seq = 0x10000000 + (i % 3000) * 20 + 5   # never at rcv nxt: a random window position
        raw.sendto(segment(src, QUOLL, lport, 9, seq, 0, 0x10, data=b"x" * 10), (QUOLL, 0))
    s.close()
    out(sent=n + 10000)


class Sniffer:
    """QUOLL's TCP segments as they leave it on the tap: (sport, dport, seq,
    ack, flags, data)."""

    def __init__(self):
        self.raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        self.raw.bind((os.environ.get("TAP", "quoll0"), 0))

    def segments(self, duration, port=None):
        seen = []
        end = time.monotonic() + duration
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            self.raw.settimeout(left)
            try:
                frame = self.raw.recv(65536)
            except socket.timeout:
                break
            ip = frame[14:]
            if len(ip) < 40 or ip[9] != 6 or socket.inet_ntoa(ip[12:16]) != QUOLL:
                continue
            ihl = (ip[0] & 15) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            tcp = ip[ihl:total]
            sport, dport, seq, ack = struct.unpack(">HHII", tcp[:12])
            if port is not None and dport != port:
                continue
            seen.append((sport, dport, seq, ack, tcp[13], tcp[(tcp[12] >> 4) * 4:]))
        return seen


ACK, RST, SYN, FIN = 0x10, 0x04, 0x02, 0x01


def bare_acks(segments):
    return [s for s in segments if s[4] == ACK and not s[5]]


def challenge():
    """Blind resets and SYNs into a live echo connection from the kernel's
    side: each inexact one draws one acknowledgement and the connection
    goes on; a burst of 1000 draws at most the limit; the exact one ends it."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sniff = Sniffer()
    s = socket.create_connection((QUOLL, 7), timeout=10)
    lport = s.getsockname()[1]
    result = {"kinds": {}}

    def exchange(text):
        s.sendall(text)
        got = b""
        while len(got) < len(text):
            got += s.recv(4096)
        assert got == text, got
        # QUOLL's reply says where both sides stand.
        time.sleep(0.2)
        last = [x for x in sniff.segments(0.3, lport) if x[5] or x[4] & ACK][-1]
        return last[2] + len(last[5]), last[3]  # its snd nxt, its rcv nxt

    snd_nxt, rcv_nxt = exchange(b"one\n")

    def send(flags, seq, ack=0):
        raw.sendto(segment("192.0.2.1", QUOLL, lport, 7, seq & 0xFFFFFFFF, ack, flags), (QUOLL, 0))

    for name, flags in (("rst", RST), ("syn", SYN), ("rst_ack", RST | ACK)):
        send(flags, rcv_nxt + 1000, snd_nxt)
        acks = bare_acks(sniff.segments(0.5, lport))
        result["kinds"][name] = [[a[2] == snd_nxt, a[3] == rcv_nxt] for a in acks]
        snd_nxt, rcv_nxt = exchange(b"after %s\n" % name.encode())
    # Past the earlier ones' second, then the burst.
    time.sleep(1.1)
    start = time.monotonic()
    for i in range(1000):
        send(RST, rcv_nxt + 1 + i, 0)
    result["burst_seconds"] = time.monotonic() - start
    result["burst_acks"] = len(bare_acks(sniff.segments(1.0, lport)))
    snd_nxt, rcv_nxt = exchange(b"after the burst\n")
    result["flows"] = True
    send(RST, rcv_nxt)
    time.sleep(0.3)
    try:
        s.sendall(b"gone?\n")
        s.settimeout(5)
        s.recv(100)
        result["ended"] = False
    except ConnectionResetError:
        result["ended"] = True
    out(**result)


def fin_bound(lport):
    """A crafted connection to the echo service: a FIN at rcv nxt + 6, then
    12 bytes at rcv nxt; reports what QUOLL echoes and acknowledges. The test
    keeps the kernel's own resets for lport off the wire."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sniff = Sniffer()
    src = "192.0.2.1"
    iss = random.randrange(1 << 32)

    def send(flags, seq, ack, data=b""):
        raw.sendto(segment(src, QUOLL, lport, 7, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, flags, data=data),
                   (QUOLL, 0))

    raw.sendto(segment(src, QUOLL, lport, 7, iss, 0, SYN, bytes([2, 4, 5, 0xB4])), (QUOLL, 0))
    synack = [x for x in sniff.segments(2.0, lport) if x[4] & SYN]
    if not synack:
        out(error="no SYN+ACK")
        return
    theirs = synack[0][2] + 1
    send(ACK, iss + 1, theirs)
    send(FIN | ACK, iss + 1 + 6, theirs)
    time.sleep(0.2)
    send(ACK, iss + 1, theirs, b"abcdefghijkl")
    seen = sniff.segments(1.0, lport)
    pieces = {x[2]: x[5] for x in seen if x[2] != synack[0][2]}
    echoed = b"".join(pieces[k] for k in sorted(pieces, key=lambda k: (k - theirs) & 0xFFFFFFFF))
    # Our acknowledgement of the echo lets QUOLL's FIN follow it.
    send(ACK, iss + 1 + 7, theirs + len(echoed))
    seen += sniff.segments(1.0, lport)
    fin = [x for x in seen if x[4] & FIN]
    if fin:
        send(ACK, iss + 1 + 7, fin[0][2] + len(fin[0][5]) + 1)
    out(echoed=echoed.decode(errors="replace"), fin=bool(fin),
        last_ack=(seen[-1][3] - iss - 1) & 0xFFFFFFFF if seen else None)


def flood(count, port):
    """SYNs from random sources in 198.51.100.0/24 (nobody answers for them)."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for i in range(count):
        src = "198.51.100.%d" % random.randrange(1, 255)
        raw.sendto(segment(src, QUOLL, random.randrange(1024, 65535), port, random.randrange(1 << 32), 0, 0x02,
                           bytes([2, 4, 5, 0xB4])), (QUOLL, 0))
    out(sent=count)


def rate(seconds, clients, sources):
    """Connect, send 100 bytes, wait for QUOLL's close, close, from parallel
    clients bound to several source addresses."""
    stop = time.monotonic() + seconds
    counts = []
    failures = [0]
    lock = threading.Lock()
    start = time.monotonic()

    def worker(k):
        src = sources[k % len(sources)]
        while time.monotonic() < stop:
            try:
                s = socket.socket()
                s.bind((src, 0))
                s.settimeout(10)
                s.connect((QUOLL, 19))
                s.sendall(b"0\n" + b"x" * 98)  # QUOLL closes first
                while s.recv(256):
                    pass
                s.close()
                with lock:
                    counts.append(time.monotonic() - start)
            except OSError:
                with lock:
                    failures[0] += 1
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    first = sum(1 for c in counts if c < 10)
    last = sum(1 for c in counts if c >= seconds - 10)
    out(total=len(counts), failures=failures[0], first10=first, last10=last, seconds=seconds)


def bulk(direction, n):
    """Plain sockets, no digest: n bytes to the discard service (in) or from
    the source service (out); prints the wall time."""
    buf = memoryview(BLOCK * 16)
    t = time.monotonic()
    if direction == "in":
        s = socket.create_connection((QUOLL, 9), timeout=60)
        sent = 0
        while sent < n:
            k = min(len(buf), n - sent)
            s.sendall(buf[:k])
            sent += k
        s.shutdown(socket.SHUT_WR)
        s.recv(16)
    else:
        s = socket.create_connection((QUOLL, 19), timeout=60)
        s.sendall(b"%d\n" % n)
        got = 0
        rb = bytearray(1 << 20)
        while True:
            k = s.recv_into(rb)
            if not k:
                break
            got += k
        n = got
    s.close()
    out(bytes=n, seconds=time.monotonic() - t)


if __name__ == "__main__":
    action = sys.argv[1]
    args = sys.argv[2:]
    if action == "send_digest":
        send_digest(int(args[0]))
    elif action == "fetch":
        fetch(int(args[0]), rcvbuf=int(args[1]) if len(args) > 1 else 0,
              pause=float(args[2]) if len(args) > 2 else 0.0)
    elif action == "echo":
        echo(args[0])
    elif action == "refused":
        refused(int(args[0]))
    elif action == "serve":
        serve(int(args[0]), int(args[1]))
    elif action == "sniff_stalled":
        sniff_stalled(float(args[0]))
    elif action == "crafted":
        crafted()
    elif action == "challenge":
        challenge()
    elif action == "fin_bound":
        fin_bound(int(args[0]))
    elif action == "flood":
        flood(int(args[0]), int(args[1]))
    elif action == "bulk":
        bulk(args[0], int(args[1]))
    elif action == "rate":
        rate(float(args[0]), int(args[1]), args[2].split(","))
