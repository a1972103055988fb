"""Relays Ethernet frames between a unix: packet-driver socket (quoll's side)
and a tap (the kernel's side), swapping a frame with the next one now and
then, so both directions see reordering. Run inside the namespace:
    python3 reorder_relay.py SOCKET_PATH TAP PERCENT [--vnet]
Prints "ready" once listening, counts on exit (SIGTERM).

With --vnet, quoll's side is a vnet: driver and the tap is opened with the
virtio-net header and the host's checksum and TCPv4 segmentation offload:
every message (a large segment too) is relayed whole, header and all. Then
SIGUSR1 sends quoll a table of frames whose headers lie and prints
"injected N"."""

import os
import random
import select
import signal
import socket
import struct
import sys
import time

import relayutil
from rawip import checksum
from relayutil import VNET_HEADER

NEEDS_CSUM, GSO_TCPV4, GSO_UDP = 1, 1, 3


def vnet_header(flags=0, gso_type=0, hdr_len=0, gso_size=0, csum_start=0, csum_offset=0):
    return struct.pack("<BBHHHH", flags, gso_type, hdr_len, gso_size, csum_start, csum_offset)


def bad_frames(quoll_mac, kernel_mac):
    """Frames to quoll whose virtio-net headers lie, and two too long for any buffer."""
    def datagram(protocol, payload, total=None):
        body = payload
        if protocol == 6:
            body = struct.pack("!HHIIBBHHH", 9999, 80, 1, 0, 5 << 4, 0x10, 65535, 0, 0) + payload
        else:
            body = struct.pack("!HHHH", 9999, 53, 8 + len(payload), 0) + payload
        length = total if total is not None else 20 + len(body)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, 1, 0x4000, 64, protocol, 0,
                         socket.inet_aton("192.0.2.1"), socket.inet_aton("192.0.2.2"))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        return quoll_mac + kernel_mac + b"\x08\x00" + ip + body

    tcp = datagram(6, bytes(3000))
    frames = [
        vnet_header(NEEDS_CSUM, GSO_TCPV4, 54, 0, 34, 16) + tcp,        # a segment size of 0
        vnet_header(NEEDS_CSUM, GSO_TCPV4, 54, 1, 34, 16) + tcp,        # one byte a segment
        vnet_header(NEEDS_CSUM, 0, 0, 0, len(tcp) + 4, 16) + tcp,       # the sum's start past the end
        vnet_header(NEEDS_CSUM, 0, 0, 0, 34, len(tcp)) + tcp,           # its place past the end
        vnet_header(NEEDS_CSUM, GSO_UDP, 42, 1400, 34, 6) + datagram(17, bytes(3000)),  # large, not TCP
        vnet_header(NEEDS_CSUM, GSO_TCPV4, 54, 1460, 34, 16) + datagram(6, bytes(3000), 4000),  # IP length lies
        vnet_header(NEEDS_CSUM, GSO_TCPV4, 54, 1460, 34, 16) + datagram(6, bytes(65495), 65535),  # 65549 bytes
        vnet_header() + quoll_mac + kernel_mac + b"\x08\x00" + bytes(70000),  # longer than any frame
    ]
    return frames


def main():
    path, tap, percent = sys.argv[1], sys.argv[2], float(sys.argv[3])
    vnet = "--vnet" in sys.argv[4:]
    fd, conn = relayutil.open_ends(path, tap, vnet=vnet)
    swapped = [0, 0]
    held = [None, None]  # (frame, since) per direction: 0 to quoll, 1 to the tap
    running = [True]
    inject = [False]
    macs = {}  # "quoll" and "kernel": source addresses seen each way
    skip = VNET_HEADER if vnet else 0
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    signal.signal(signal.SIGUSR1, lambda *_: inject.__setitem__(0, True))

    def emit(direction, frame):
        if direction == 0:
            conn.send(frame)
        else:
            os.write(fd, frame)

    def forward(direction, frame):
        if len(frame) >= skip + 12:
            macs.setdefault("kernel" if direction == 0 else "quoll", frame[skip + 6:skip + 12])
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
        if inject[0] and vnet and len(macs) == 2:
            inject[0] = False
            frames = bad_frames(macs["quoll"], macs["kernel"])
            for f in frames:
                conn.send(f)
            print("injected %d" % len(frames), flush=True)
        try:
            ready, _, _ = select.select([fd, conn], [], [], 0.005)
        except InterruptedError:
            continue
        if fd in ready:
            forward(0, os.read(fd, 65536 + skip + 64))
        if conn in ready:
            frame = conn.recv(65536 + skip + 64)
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
