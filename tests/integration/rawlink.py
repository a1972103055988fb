"""Raw Ethernet frames for the link-layer tests.

As a module: builders and parsers of Ethernet and ARP frames.

As a script, run inside a test's namespace (python3 rawlink.py TAP): reads a
JSON request from standard input, {"send": [hex frames], "expect": n,
"wait": seconds, "ethertype": t}, sends the frames back to back on the
kernel's side of the tap through an AF_PACKET socket, then collects the
frames that arrive from the card (not the ones it sent itself) until n of
the given ether type have come or the wait is over, and prints
{"sent": k, "frames": [hex frames]} as JSON. With "announce": true it
prints a line "sent" first, as soon as the frames have gone."""

import json
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_ARP = 0x0806
PACKET_OUTGOING = 4
BROADCAST = b"\xff" * 6


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def mac_text(raw):
    return ":".join("%02x" % b for b in raw)


def ip_bytes(text):
    return socket.inet_aton(text)


def ether(dest, src, ethertype, payload):
    return dest + src + struct.pack("!H", ethertype) + payload


def arp_body(op, sender_mac, sender_ip, target_mac, target_ip, htype=1, ptype=0x0800, hlen=6, plen=4):
    return (struct.pack("!HHBBH", htype, ptype, hlen, plen, op) + sender_mac + ip_bytes(sender_ip) +
            target_mac + ip_bytes(target_ip))


def arp_frame(op, sender_mac, sender_ip, target_ip, target_mac=b"\x00" * 6, dest=BROADCAST, **kw):
    return ether(dest, sender_mac, ETH_P_ARP, arp_body(op, sender_mac, sender_ip, target_mac, target_ip, **kw))


def parse_arp_frame(frame):
    """The fields of an Ethernet ARP frame as a dict, or None."""
    if len(frame) < 42 or struct.unpack("!H", frame[12:14])[0] not in (0x0806, 0x8035):
        return None
    htype, ptype, hlen, plen, op = struct.unpack("!HHBBH", frame[14:22])
    return {
        "dest": mac_text(frame[0:6]), "src": mac_text(frame[6:12]),
        "type": struct.unpack("!H", frame[12:14])[0],
        "htype": htype, "ptype": ptype, "hlen": hlen, "plen": plen, "op": op,
        "sender_mac": mac_text(frame[22:28]), "sender_ip": socket.inet_ntoa(frame[28:32]),
        "target_mac": mac_text(frame[32:38]), "target_ip": socket.inet_ntoa(frame[38:42]),
        "length": len(frame), "tail": frame[42:].hex(),
    }


def exchange(tap, send, expect=0, wait=2.0, ethertype=None, announce=False):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((tap, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sent = 0
    for frame in send:
        s.send(frame)
        sent += 1
    if announce:
        print("sent", flush=True)
    got = []
    matching = 0
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and (expect == 0 or matching < expect):
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, addr = s.recvfrom(70000)
        except socket.timeout:
            break
        if addr[2] == PACKET_OUTGOING:
            continue
        got.append(data)
        if ethertype is None or (len(data) >= 14 and struct.unpack("!H", data[12:14])[0] == ethertype):
            matching += 1
    s.close()
    return sent, got


def main():
    tap = sys.argv[1]
    req = json.load(sys.stdin)
    sent, got = exchange(tap, [bytes.fromhex(f) for f in req.get("send", [])], req.get("expect", 0),
                         req.get("wait", 2.0), req.get("ethertype"), req.get("announce", False))
    json.dump({"sent": sent, "frames": [f.hex() for f in got]}, sys.stdout)


if __name__ == "__main__":
    main()
