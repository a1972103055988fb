"""Linux clients for the socket tests, run inside the test's namespace; the
last line printed is a JSON result."""

import hashlib
import json
import socket
import struct
import subprocess
import sys
import threading
import time

ADDR = "192.0.2.2"


def lines(clients, count):
    """Many concurrent clients of the line server, each sending count lines
    and reading every one back converted (LF in, CR LF back)."""
    ok = [0]
    errors = []
    lock = threading.Lock()

    def one(n):
        try:
            s = socket.create_connection((ADDR, 7000), timeout=60)
            f = s.makefile("rb")
            for i in range(count):
                line = ("client %d line %d " % (n, i)) + "x" * (i % 50)
                s.sendall(line.encode() + b"\n")
                got = f.readline()
                if got != line.encode() + b"\r\n":
                    raise AssertionError("client %d line %d: %r" % (n, i, got))
            s.close()
            with lock:
                ok[0] += 1
        except Exception as e:  # noqa: BLE001 - reported in the result
            with lock:
                errors.append(repr(e))

    threads = [threading.Thread(target=one, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return {"ok": ok[0], "errors": errors[:5]}


def getfile(path):
    s = socket.create_connection((ADDR, 7001), timeout=60)
    s.sendall(path.encode() + b"\n")
    h = hashlib.sha256()
    total = 0
    while True:
        data = s.recv(1 << 16)
        if not data:
            break
        h.update(data)
        total += len(data)
    return {"bytes": total, "sha256": h.hexdigest()}


def putfile(path, source):
    s = socket.create_connection((ADDR, 7002), timeout=60)
    s.sendall(path.encode() + b"\n")
    with open(source, "rb") as f:
        while True:
            chunk = f.read(1 << 16)
            if not chunk:
                break
            s.sendall(chunk)
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        data = s.recv(100)
        if not data:
            break
        reply += data
    return {"reply": reply.decode().strip()}


def fill(s):
    """Sends lines without reading until nothing more goes: the server's echo
    has filled this client's window and the server waits in a send."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(2)
    sent = 0
    try:
        for _ in range(20000):
            s.sendall(b"f" * 1000 + b"\n")
            sent += 1001
    except (socket.timeout, OSError):
        pass
    return sent


def hold(kinds):
    """Connections that stay: "idle" (the server waits in a receive) or
    "full" (it waits in a send). Prints "ready"; then "reset" on standard
    input resets them all (SO_LINGER 0) and prints "done"."""
    conns = []
    for kind in kinds:
        s = socket.socket()
        if kind == "full":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((ADDR, 7000))
        s.settimeout(30)
        if kind == "idle":
            s.sendall(b"hello\n")
            s.recv(100)
        else:
            fill(s)
        conns.append(s)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "reset":
            for s in conns:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            print("done", flush=True)
    return {"done": True}


def bulk(direction, n, path):
    """n bytes to the file sink (in; QUOLL writes them to path) or from the
    file source (out; QUOLL sends the file path); prints the wall time. The
    same client as the TCP benchmark's, on the socket services."""
    buf = memoryview(bytes(i % 251 for i in range(251 * 261)) * 16)
    t = time.monotonic()
    if direction == "in":
        s = socket.create_connection((ADDR, 7002), timeout=60)
        s.sendall(path.encode() + b"\n")
        sent = 0
        while sent < n:
            k = min(len(buf), n - sent)
            s.sendall(buf[:k])
            sent += k
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            d = s.recv(100)
            if not d:
                break
            reply += d
        if reply.strip() != str(n).encode():
            raise SystemExit("sink answered %r" % reply)
    else:
        s = socket.create_connection((ADDR, 7001), timeout=60)
        s.sendall(path.encode() + b"\n")
        got = 0
        rb = bytearray(1 << 20)
        while True:
            k = s.recv_into(rb)
            if not k:
                break
            got += k
        n = got
    s.close()
    return {"bytes": n, "seconds": time.monotonic() - t}


def behave(kind):
    """Clients that misbehave: half-close, never read, a 1 MB line without a
    line end, reset mid-transfer."""
    s = socket.create_connection((ADDR, 7000), timeout=30)
    if kind == "halfclose":
        s.sendall(b"one\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            d = s.recv(100)
            if not d:
                break
            data += d
        return {"reply": data.decode()}
    if kind == "noread":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        sent = 0
        try:
            for _ in range(2000):
                s.sendall(b"y" * 1000 + b"\n")
                sent += 1001
        except (socket.timeout, OSError):
            pass
        return {"sent": sent}
    if kind == "longline":
        s.settimeout(30)
        try:
            s.sendall(b"z" * (1 << 20))
        except OSError:
            pass
        s.close()
        return {"done": True}
    if kind == "reset":
        s.sendall(b"before reset\n")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return {"done": True}
    if kind == "noread_reset":
        # The server waits in a send when the reset comes.
        fill(s)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return {"done": True}
    if kind == "vanish":
        s.sendall(b"hello\n")
        s.recv(100)
        # From now on nothing of this client reaches QUOLL: no FIN, no reset.
        script = ("table inet qs {\n chain o { type filter hook output priority 0; "
                  "tcp dport 7000 drop; }\n}\n")
        subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)
        s.close()
        return {"done": True}
    raise SystemExit("unknown kind " + kind)


def main():
    mode = sys.argv[1]
    if mode == "lines":
        r = lines(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "getfile":
        r = getfile(sys.argv[2])
    elif mode == "putfile":
        r = putfile(sys.argv[2], sys.argv[3])
    elif mode == "bulk":
        r = bulk(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == "hold":
        r = hold(sys.argv[2:])
    else:
        r = behave(sys.argv[2])
    print(json.dumps(r))


if __name__ == "__main__":
    main()
