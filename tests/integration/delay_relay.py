"""Relays Ethernet frames between a unix: packet-driver socket (quoll's side)
and a tap (the kernel's side), holding every frame the same time in each
direction, for a round trip of twice that (the test kernel has no netem).
Run inside the namespace:
    python3 delay_relay.py SOCKET_PATH TAP MILLISECONDS
Prints "ready" once listening, the frames relayed on exit (SIGTERM)."""

import collections
import os
import select
import signal
import sys
import time

import relayutil


def main():
    path, tap, delay = sys.argv[1], sys.argv[2], float(sys.argv[3]) / 1000.0
    fd, conn = relayutil.open_ends(path, tap)
    held = (collections.deque(), collections.deque())  # (due, frame): 0 to quoll, 1 to the tap
    relayed = [0, 0]
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    while running[0]:
        now = time.monotonic()
        for d in (0, 1):
            while held[d] and held[d][0][0] <= now:
                frame = held[d].popleft()[1]
                if d == 0:
                    conn.send(frame)
                else:
                    os.write(fd, frame)
                relayed[d] += 1
        due = [q[0][0] for q in held if q]
        wait = max(0.0, min(due) - now) if due else 0.05
        try:
            ready, _, _ = select.select([fd, conn], [], [], min(wait, 0.05))
        except InterruptedError:
            continue
        now = time.monotonic()
        if fd in ready:
            held[0].append((now + delay, os.read(fd, 65536)))
        if conn in ready:
            frame = conn.recv(65536)
            if not frame:
                break
            held[1].append((now + delay, frame))
    print("relayed %d %d" % tuple(relayed), flush=True)


if __name__ == "__main__":
    main()
