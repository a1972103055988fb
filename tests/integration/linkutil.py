"""What the link-layer tests read from quoll's console: the ARP listing,
pkstat and ifconfig, parsed."""

import re

ARP_HEADER = "IP addr         Type           Time Q Address           Interface"
ARP_COUNTERS = re.compile(r"received (\d+) badtype (\d+) bogus addr (\d+) reqst in (\d+) "
                          r"replies (\d+) reqst out (\d+)")


def arp_listing(text):
    """(counters dict, {ip: entry dict}) from the output of "arp"."""
    m = ARP_COUNTERS.search(text)
    if not m:
        raise AssertionError("no ARP counters in %r" % text)
    names = ("received", "badtype", "bogus", "reqst_in", "replies", "reqst_out")
    counters = dict(zip(names, (int(g) for g in m.groups())))
    entries = {}
    lines = text.split("\n")
    if ARP_HEADER in lines:
        for line in lines[lines.index(ARP_HEADER) + 1:]:
            if not line.strip() or line.startswith("quoll>"):
                break
            if len(line) < 63 or not line[31:35].strip().isdigit():
                raise AssertionError("ARP line out of its columns: %r" % line)
            e = {
                "ip": line[0:15].strip(), "type": line[16:30].strip(), "time": int(line[31:35]),
                "queue": line[36:37].strip(), "address": line[38:55].strip(),
                "iface": line[56:62].strip(), "published": "(published)" in line[63:], "line": line,
            }
            entries[e["ip"]] = e
    return counters, entries


def pkstat(text):
    """{interface name: {counter: value}} from the output of "pkstat"."""
    result = {}
    current = None
    for line in text.split("\n"):
        m = re.match(r"^(\S+) \(Int 0x([0-9a-f]+)\):$", line)
        if m:
            current = result.setdefault(m.group(1), {"vector": int(m.group(2), 16)})
            continue
        if current is None:
            continue
        for label, key in (("Packets in", "packets_in"), ("Bytes   in", "bytes_in"),
                           ("Errors  in", "errors_in")):
            m = re.match(r"^  %s: +(\d+)  out: +(\d+)$" % re.escape(label), line)
            if m:
                current[key] = int(m.group(1))
                current[key.replace("_in", "_out")] = int(m.group(2))
        for label, key in (("Packets lost", "lost"), ("Failed RX upcalls", "failed_rx"),
                           ("Failed TX requests", "failed_tx")):
            m = re.match(r"^  %s: (\d+)$" % label, line)
            if m:
                current[key] = int(m.group(1))
    return result


def ifconfig(text):
    """{interface name: dict} from the output of "ifconfig"."""
    result = {}
    current = None
    for line in text.split("\n"):
        m = re.match(r"^(\S+) +IP addr (\S+) MTU (\d+) Link encap (.*)$", line)
        if m:
            current = result.setdefault(m.group(1), {
                "address": m.group(2), "mtu": int(m.group(3)), "encap": m.group(4)})
            continue
        if current is None:
            continue
        m = re.match(r"^ {9}Link addr (\S+)$", line)
        if m:
            current["link"] = m.group(1)
        m = re.match(r"^ {9}flags 0x([0-9a-f]+) trace 0x([0-9a-f]+) netmask 0x([0-9a-f]{8}) broadcast (\S+)$",
                     line)
        if m:
            current.update(flags=int(m.group(1), 16), netmask=int(m.group(3), 16), broadcast=m.group(4))
        m = re.match(r"^ {9}(sent|recv): ip (\d+) tot (\d+) idle (\S+)$", line)
        if m:
            current[m.group(1) + "_ip"] = int(m.group(2))
            current[m.group(1) + "_tot"] = int(m.group(3))
    return result
