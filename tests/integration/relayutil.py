"""The two ends of a frame relay between a unix: packet-driver socket
(quoll's side) and a tap (the kernel's side), for the relays run inside a
test's namespace."""

import fcntl
import os
import socket
import struct

TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000


def open_ends(path, tap):
    """Opens the tap, listens on the socket path, prints "ready" and takes
    quoll's connection; returns (the tap's descriptor, the connection)."""
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", tap.encode(), IFF_TAP | IFF_NO_PI))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(1)
    print("ready", flush=True)
    conn, _ = listener.accept()
    return fd, conn
