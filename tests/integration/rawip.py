"""Raw IP datagrams for the IP tests.

As a module: builders and parsers of Ethernet, IPv4, ICMP and UDP, with the
Internet checksum.

As a script, run inside a test's namespace (python3 rawip.py TAP): reads a
JSON request from standard input, {"send": [hex frames], "gap": seconds,
"wait": seconds, "expect": n}, sends the frames on the kernel's side of the
tap through an AF_PACKET socket (gap seconds apart, 0 = back to back), and
collects the IPv4 frames that arrive from the other side until n have come
or the wait is over; prints {"sent": k, "frames": [hex frames]} as JSON.
With "listen_only": true it sends nothing and only collects. With
"ready": true the request is one line, "ready" is printed once the socket
listens, and the wait begins when standard input ends (the test closes it
once it has sent its traffic), whenever that is."""

import json
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def ip_bytes(text):
    return socket.inet_aton(text)


def ether(dest, src, payload, ethertype=ETH_P_IP):
    return dest + src + struct.pack("!H", ethertype) + payload


def ipv4(src, dst, proto, payload, ttl=64, ident=0x4242, tos=0, df=False, mf=False, offset=0,
         options=b"", ihl=None, total=None, csum=None, version=4):
    """An IPv4 datagram; ihl, total and csum override the computed values."""
    hl = 20 + len(options)
    ihl = hl // 4 if ihl is None else ihl
    total = hl + len(payload) if total is None else total
    flags = (0x4000 if df else 0) | (0x2000 if mf else 0) | ((offset // 8) & 0x1FFF)
    head = struct.pack("!BBHHHBBH4s4s", (version << 4) | ihl, tos, total, ident, flags, ttl, proto, 0,
                       ip_bytes(src), ip_bytes(dst)) + options
    if csum is None:
        csum = checksum(head)
    head = head[:10] + struct.pack("!H", csum) + head[12:]
    return head + payload


def icmp(type_, code, rest=b"\0\0\0\0", data=b""):
    body = struct.pack("!BBH", type_, code, 0) + rest + data
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def echo(ident, seq, data=b""):
    return icmp(8, 0, struct.pack("!HH", ident, seq), data)


def udp(src_ip, dst_ip, sport, dport, data, length=None, with_checksum=True):
    length = 8 + len(data) if length is None else length
    body = struct.pack("!HHHH", sport, dport, length, 0) + data
    if with_checksum:
        pseudo = ip_bytes(src_ip) + ip_bytes(dst_ip) + struct.pack("!BBH", 0, 17, len(body))
        c = checksum(pseudo + body) or 0xFFFF
        body = body[:6] + struct.pack("!H", c) + body[8:]
    return body


def parse_ipv4(frame):
    """(header dict, payload) of the IPv4 datagram in an Ethernet frame, or None."""
    if len(frame) < 34 or struct.unpack("!H", frame[12:14])[0] != ETH_P_IP:
        return None
    d = frame[14:]
    ihl = (d[0] & 15) * 4
    total = struct.unpack("!H", d[2:4])[0]
    flags = struct.unpack("!H", d[6:8])[0]
    h = {
        "version": d[0] >> 4, "ihl": ihl, "tos": d[1], "total": total,
        "id": struct.unpack("!H", d[4:6])[0], "df": bool(flags & 0x4000), "mf": bool(flags & 0x2000),
        "offset": (flags & 0x1FFF) * 8, "ttl": d[8], "proto": d[9],
        "src": socket.inet_ntoa(d[12:16]), "dst": socket.inet_ntoa(d[16:20]),
        "header_ok": checksum(d[:ihl]) == 0, "src_mac": ":".join("%02x" % b for b in frame[6:12]),
    }
    return h, d[ihl:total]


def exchange(tap, send, gap=0.0, wait=2.0, expect=0, listen_only=False, ready=None):
    """ready: a file; once listening, "ready" is printed and the wait
    begins when the file ends."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((tap, 0))
    s.settimeout(0.05)
    sent = 0
    if not listen_only:
        for frame in send:
            s.send(frame)
            sent += 1
            if gap:
                time.sleep(gap)
    frames = []
    if ready is not None:
        print("ready", flush=True)
    deadline = None if ready is not None else time.monotonic() + wait
    while deadline is None or time.monotonic() < deadline:
        if expect and len(frames) >= expect:
            break
        if deadline is None:
            readable, _, _ = select.select([s, ready], [], [], 0.05)
            if ready in readable:
                if not ready.readline():
                    deadline = time.monotonic() + wait
                continue
            if s not in readable:
                continue
        try:
            data, addr = s.recvfrom(65535)
        except socket.timeout:
            continue
        if addr[2] == PACKET_OUTGOING:
            continue
        if len(data) >= 14 and struct.unpack("!H", data[12:14])[0] == ETH_P_IP:
            frames.append(data)
    s.close()
    return sent, frames


def main():
    tap = sys.argv[1]
    first = sys.stdin.readline()
    try:
        req = json.loads(first)
    except ValueError:
        req = json.loads(first + sys.stdin.read())
    sent, frames = exchange(tap, [bytes.fromhex(f) for f in req.get("send", [])], req.get("gap", 0.0),
                            req.get("wait", 2.0), req.get("expect", 0), req.get("listen_only", False),
                            sys.stdin if req.get("ready") else None)
    json.dump({"sent": sent, "frames": [f.hex() for f in frames]}, sys.stdout)


if __name__ == "__main__":
    main()
