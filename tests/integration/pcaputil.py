"""Reads classic libpcap files (as tcpdump -w and QUOLL's .pcap traces write
them): the link type and the records, for the trace and ping tests."""

import struct


def read_pcap(path):
    """(link type, [(seconds, microseconds, frame bytes)]); raises ValueError
    for a file that is not a little- or big-endian microsecond pcap."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError("%s: no pcap header" % path)
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic == 0xA1B2C3D4 else ">" if magic == 0xD4C3B2A1 else None
    if order is None:
        raise ValueError("%s: not a microsecond pcap (magic %08x)" % (path, magic))
    link_type = struct.unpack(order + "I", data[20:24])[0]
    records = []
    at = 24
    while at + 16 <= len(data):
        sec, usec, incl, orig = struct.unpack(order + "IIII", data[at:at + 16])
        at += 16
        if at + incl > len(data):
            raise ValueError("%s: record cut short at %d" % (path, at))
        records.append((sec, usec, data[at:at + incl]))
        at += incl
    if at != len(data):
        raise ValueError("%s: %d bytes after the last record" % (path, len(data) - at))
    return link_type, records
