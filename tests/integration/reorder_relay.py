"""Relays Ethernet frames between a unix: packet-driver socket (quoll's side)
and a tap (the kernel's side), swapping a frame with the next one now and
then, so both directions see reordering. Run inside the namespace:
    python3 reorder_relay.py SOCKET_PATH TAP PERCENT
Prints "ready" once listening, counts on exit (SIGTERM)."""

import os
import random
import select
import signal
import sys
import time

import relayutil


def main():
    path, tap, percent = sys.argv[1], sys.argv[2], float(sys.argv[3])
    fd, conn = relayutil.open_ends(path, tap)
    swapped = [0, 0]
    held = [None, None]  # (frame, since) per direction: 0 to quoll, 1 to the tap
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))

    def emit(direction, frame):
        if direction == 0:
            conn.send(frame)
        else:
            os.write(fd, frame)

    def forward(direction, frame):
        if held[direction] is not None:
            emit(direction, frame)          # the later frame overtakes
            emit(direction, held[direction][0])
            held[direction] = None
            swapped[direction] += 1
        elif random.random() * 100 < percent:
            held[direction] = (frame, time.monotonic())
        else:
            emit(direction, frame)

    while running[0]:
        try:
            ready, _, _ = select.select([fd, conn], [], [], 0.005)
        except InterruptedError:
            continue
        if fd in ready:
            forward(0, os.read(fd, 65536))
        if conn in ready:
            frame = conn.recv(65536)
            if not frame:
                break
            forward(1, frame)
        now = time.monotonic()
        for d in (0, 1):
            if held[d] is not None and now - held[d][1] > 0.01:
                emit(d, held[d][0])
                held[d] = None
    print("swapped %d %d" % tuple(swapped), flush=True)


if __name__ == "__main__":
    main()
