"""The link layer on a real tap: Linux in a namespace resolves QUOLL's address,
QUOLL learns, publishes and keeps ARP entries, pads short frames, takes a
burst whole through the interrupt pool, and survives receive-mode changes."""

import json
import os
import re
import select
import signal
import subprocess
import time

import quollnet
import rawlink
from linkutil import arp_listing, ifconfig, pkstat
from quollnet import KERNEL_ADDR, QUOLL_ADDR

RAWLINK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rawlink.py")
ARPING_REPLY = re.compile(r"from ([0-9a-f:]{17}) \(([\d.]+)\)", re.I)


class LinkTestCase(quollnet.QuollNetTestCase):

    def kernel_mac(self):
        res = self.ns.run(["cat", "/sys/class/net/%s/address" % self.tap], timeout=10)
        return res.stdout.strip().lower()

    def card_mac(self, q):
        return ifconfig(q.command("ifconfig eth0"))["eth0"]["link"]

    def arping(self, target, count=1, extra=()):
        """Runs arping in the namespace; returns the answering addresses."""
        res = self.ns.run(["arping", "-c", str(count), "-w", str(count + 2)] + list(extra) +
                          ["-I", self.tap, target], timeout=count + 15)
        return [m.group(1).lower() for m in ARPING_REPLY.finditer(res.stdout)], res

    def raw(self, frames, expect=0, wait=2.0, ethertype=None):
        """Sends raw frames from the kernel's side; returns the frames that came back."""
        req = {"send": [f.hex() for f in frames], "expect": expect, "wait": wait, "ethertype": ethertype}
        res = self.ns.run(["python3", RAWLINK, self.tap], input=json.dumps(req), timeout=wait + 20)
        self.assertEqual(res.returncode, 0, res.stderr)
        out = json.loads(res.stdout)
        self.assertEqual(out["sent"], len(frames))
        return [bytes.fromhex(f) for f in out["frames"]]

    def raw_to_stopped(self, q, frames, expect=0, wait=2.0, ethertype=None):
        """raw(), with quoll stopped (SIGSTOP) until every frame has been
        sent, so that they all wait in the tap's queue however fast or slow
        the sender is."""
        req = {"send": [f.hex() for f in frames], "expect": expect, "wait": wait, "ethertype": ethertype,
               "announce": True}
        q.signal(signal.SIGSTOP)
        try:
            proc = self.ns.popen(["python3", RAWLINK, self.tap], stdin=subprocess.PIPE, text=True)
            proc.stdin.write(json.dumps(req))
            proc.stdin.close()
            ready, _, _ = select.select([proc.stdout], [], [], 60)
            self.assertTrue(ready and proc.stdout.readline().strip() == "sent", "the frames were not sent")
        finally:
            q.signal(signal.SIGCONT)
        out = proc.stdout.read()
        err = proc.stderr.read()
        self.assertEqual(proc.wait(timeout=20), 0, err)
        out = json.loads(out)
        self.assertEqual(out["sent"], len(frames))
        return [bytes.fromhex(f) for f in out["frames"]]

    def arp(self, q):
        return arp_listing(q.command("arp"))


class TestResolution(LinkTestCase):

    def test_arping_answered_with_the_card_address(self):
        q = self.start_net_quoll()
        card = self.card_mac(q)
        self.assertTrue(int(card.split(":")[0], 16) & 0x02, "card address not locally administered: " + card)
        self.assertNotEqual(card, self.kernel_mac())
        answers, res = self.arping(QUOLL_ADDR, count=2)
        self.assertEqual(answers, [card, card], res.stdout)
        # The kernel asked, so QUOLL knows the kernel now.
        counters, entries = self.arp(q)
        self.assertIn(KERNEL_ADDR, entries)
        e = entries[KERNEL_ADDR]
        self.assertEqual(e["address"], self.kernel_mac())
        self.assertEqual(e["type"], "10 Mb Ethernet")
        self.assertEqual(e["iface"], "eth0")
        self.assertGreater(e["time"], 800)
        self.assertEqual(counters["reqst_in"], 2)

    def test_no_answer_for_other_addresses(self):
        q = self.start_net_quoll()
        answers, _ = self.arping("192.0.2.77")
        self.assertEqual(answers, [])
        counters, entries = self.arp(q)
        self.assertEqual(counters["reqst_in"], 0)
        # Not for us and not eavesdropping: nothing learned.
        self.assertNotIn(KERNEL_ADDR, entries)

    def test_published_entry_answered_for(self):
        q = self.start_net_quoll(["arp publish 192.0.2.9 ether 02:00:00:00:00:09 eth0"])
        card = self.card_mac(q)
        answers, res = self.arping("192.0.2.9")
        self.assertEqual(answers, [card], res.stdout)
        kernel = rawlink.mac_bytes(self.kernel_mac())
        frames = self.raw([rawlink.arp_frame(1, kernel, KERNEL_ADDR, "192.0.2.9")], expect=1, ethertype=0x0806)
        replies = [r for r in map(rawlink.parse_arp_frame, frames) if r and r["op"] == 2]
        self.assertEqual(len(replies), 1, frames)
        self.assertEqual((replies[0]["sender_mac"], replies[0]["sender_ip"]), ("02:00:00:00:00:09", "192.0.2.9"))
        self.assertEqual(replies[0]["target_ip"], KERNEL_ADDR)
        _, entries = self.arp(q)
        self.assertTrue(entries["192.0.2.9"]["published"])
        self.assertEqual(entries["192.0.2.9"]["time"], 0)
        # An entry that is only added is not answered for.
        q.command("arp add 192.0.2.10 ether 02:00:00:00:00:0a eth0")
        answers, _ = self.arping("192.0.2.10")
        self.assertEqual(answers, [])

    def test_permanent_entry_ignores_announcements_and_survives_flush(self):
        self.ns.ip("addr", "add", "192.0.2.3/24", "dev", self.tap)
        q = self.start_net_quoll(["arp add %s ether 02:11:22:33:44:55 eth0" % KERNEL_ADDR])
        # A request from the kernel's own address, an announcement and a reply
        # to QUOLL claiming another card for it.
        answers, _ = self.arping(QUOLL_ADDR)
        self.assertEqual(len(answers), 1)
        liar = rawlink.mac_bytes("02:66:66:66:66:66")
        self.raw([rawlink.arp_frame(1, liar, KERNEL_ADDR, KERNEL_ADDR),
                  rawlink.arp_frame(2, liar, KERNEL_ADDR, QUOLL_ADDR, dest=rawlink.mac_bytes(self.card_mac(q)))],
                 wait=0.5)
        # A second address of the kernel's side is learned as usual.
        answers, _ = self.arping(QUOLL_ADDR, extra=["-S", "192.0.2.3"])
        self.assertEqual(len(answers), 1)
        _, entries = self.arp(q)
        self.assertEqual(entries[KERNEL_ADDR]["address"], "02:11:22:33:44:55")
        self.assertEqual(entries["192.0.2.3"]["address"], self.kernel_mac())
        q.command("arp flush")
        _, entries = self.arp(q)
        self.assertEqual(entries[KERNEL_ADDR]["address"], "02:11:22:33:44:55")
        self.assertNotIn("192.0.2.3", entries)
        q.command("arp drop %s ether eth0" % KERNEL_ADDR)
        _, entries = self.arp(q)
        self.assertEqual(entries, {})


class TestFrames(LinkTestCase):

    def request(self, sender_ip=KERNEL_ADDR, target=QUOLL_ADDR):
        return rawlink.arp_frame(1, rawlink.mac_bytes(self.kernel_mac()), sender_ip, target)

    def test_short_reply_padded_to_60_bytes(self):
        q = self.start_net_quoll()
        card = self.card_mac(q)
        frames = self.raw([self.request()], expect=1, ethertype=0x0806)
        replies = [rawlink.parse_arp_frame(f) for f in frames]
        replies = [r for r in replies if r and r["op"] == 2]
        self.assertEqual(len(replies), 1, frames)
        r = replies[0]
        self.assertEqual(r["length"], 60)
        self.assertEqual(r["tail"], "00" * 18)
        self.assertEqual((r["src"], r["sender_mac"], r["sender_ip"]), (card, card, QUOLL_ADDR))
        self.assertEqual((r["dest"], r["target_mac"], r["target_ip"]),
                         (self.kernel_mac(), self.kernel_mac(), KERNEL_ADDR))

    def test_counters_move(self):
        q = self.start_net_quoll()
        before_if = ifconfig(q.command("ifconfig eth0"))["eth0"]
        before_pk = pkstat(q.command("pkstat"))["eth0"]
        self.assertEqual(before_pk["vector"], 0x60)
        self.raw([self.request() for _ in range(3)], expect=3, ethertype=0x0806)
        after_if = ifconfig(q.command("ifconfig eth0"))["eth0"]
        after_pk = pkstat(q.command("pkstat"))["eth0"]
        self.assertEqual(after_if["recv_tot"] - before_if["recv_tot"], 3)
        self.assertEqual(after_if["sent_tot"] - before_if["sent_tot"], 3)
        self.assertEqual(after_pk["packets_in"] - before_pk["packets_in"], 3)
        self.assertEqual(after_pk["packets_out"] - before_pk["packets_out"], 3)
        self.assertEqual(after_pk["bytes_out"] - before_pk["bytes_out"], 3 * 60)
        self.assertEqual((after_pk["failed_rx"], after_pk["failed_tx"]), (0, 0))

    def test_burst_taken_whole_by_the_default_pool(self):
        q = self.start_net_quoll()
        self.assertIn("Interrupt pool buffers: 5", q.command("memory nibufs"))
        before = pkstat(q.command("pkstat"))["eth0"]
        burst = 200
        frames = self.raw_to_stopped(q, [self.request() for _ in range(burst)], expect=burst, wait=10,
                                     ethertype=0x0806)
        replies = [r for r in map(rawlink.parse_arp_frame, frames) if r and r["op"] == 2]
        self.assertEqual(len(replies), burst)
        after = pkstat(q.command("pkstat"))["eth0"]
        self.assertEqual(after["packets_in"] - before["packets_in"], burst)
        self.assertEqual(after["failed_rx"], 0)
        # The pool did run dry meanwhile: the tap's queue held the rest.
        self.assertRegex(q.command("memory status"), r"Iminfree 0 ")
        self.assertEqual(after["lost"], 0)
        counters, _ = self.arp(q)
        self.assertEqual(counters["reqst_in"], burst)

    def test_receive_mode_round_trip(self):
        q = self.start_net_quoll()
        card = self.card_mac(q)
        self.assertEqual(q.command("param eth0 rcvmode"), "RcvMode: 3\n")
        self.assertEqual(q.command("param eth0 rcvmode 6"), "RcvMode: 6\n")
        self.assertEqual(q.command("param eth0 RcvMode"), "RcvMode: 6\n")
        # Promiscuous: a request sent to another station reaches QUOLL and is dropped.
        other = rawlink.arp_frame(1, rawlink.mac_bytes(self.kernel_mac()), KERNEL_ADDR, QUOLL_ADDR,
                                  dest=rawlink.mac_bytes("02:00:00:00:00:99"))
        before = pkstat(q.command("pkstat"))["eth0"]
        self.raw([other], wait=0.5)
        after = pkstat(q.command("pkstat"))["eth0"]
        self.assertEqual(after["packets_in"] - before["packets_in"], 1)
        self.assertEqual(self.arp(q)[0]["received"], 0)
        answers, _ = self.arping(QUOLL_ADDR)
        self.assertEqual(answers, [card])
        self.assertEqual(q.command("param eth0 rcvmode 3"), "RcvMode: 3\n")
        before = pkstat(q.command("pkstat"))["eth0"]
        self.raw([other], wait=0.5)
        self.assertEqual(pkstat(q.command("pkstat"))["eth0"]["packets_in"], before["packets_in"])
        answers, _ = self.arping(QUOLL_ADDR)
        self.assertEqual(answers, [card])
        self.assertEqual(q.command("param eth0"), "")

    def test_detach_drops_arp_entries_and_frees_the_slot(self):
        q = self.start_net_quoll(["arp add 192.0.2.50 ether 02:00:00:00:00:50 eth0"])
        self.arping(QUOLL_ADDR)
        _, entries = self.arp(q)
        self.assertEqual(set(entries), {KERNEL_ADDR, "192.0.2.50"})
        self.assertEqual(q.command("detach eth0"), "")
        _, entries = self.arp(q)
        self.assertEqual(entries, {})
        self.assertNotIn("eth0", ifconfig(q.command("ifconfig")))
        self.assertEqual(q.command("pkstat"), "")
        answers, _ = self.arping(QUOLL_ADDR)
        self.assertEqual(answers, [])
        # The driver and the slot are free for a new attach.
        self.assertEqual(q.command(quollnet.ATTACH_LINE), "")
        answers, _ = self.arping(QUOLL_ADDR)
        self.assertEqual(len(answers), 1)


if __name__ == "__main__":
    quollnet.main(network=True, needs=("arping",))
