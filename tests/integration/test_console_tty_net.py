"""The tty screen with the network in a namespace: the first status line
counting live FTP and HTTP clients, a name server's hostile answers kept off
the screen, and a background session's queued output blinking its number."""

import re
import subprocess
import sys
import time

import quollnet
import ttyscreen
from quollnet import KERNEL_ADDR, QUOLL_ADDR

ESCAPE_KEY = b"\x03"
F1 = b"\x1bOP"

# A name server at KERNEL_ADDR:53 that answers every question after a delay:
# PTR questions with a name whose first label holds a title sequence, all
# others with a TXT record holding a title, a device control string, erase,
# reset, bells and high bytes.
HOSTILE_SERVER = r"""
import socket, struct, sys, time
delay = float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("%s", 53))
print("ready", flush=True)
title = b"\x1b]0;pwned\x07"
txt = title + b"\x1bP+q\x1b\\\x1b[2J\x1bc\x07\xe9\xff"
while True:
    data, peer = s.recvfrom(2048)
    time.sleep(delay)
    i = 12
    while data[i]:
        i += data[i] + 1
    qtype = struct.unpack(">H", data[i + 1:i + 3])[0]
    question = data[12:i + 5]
    if qtype == 12:
        rtype, rdata = 12, bytes([len(title)]) + title + b"\x04evil\x00"
    else:
        rtype, rdata = 16, bytes([len(txt)]) + txt
    answer = b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata
    s.sendto(data[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question + answer, peer)
""" % KERNEL_ADDR

# Holds TCP connections to QUOLL's ports open until its input ends.
HOLDER = r"""
import socket, sys
held = [socket.create_connection(("%s", int(p)), timeout=10) for p in sys.argv[1:]]
print("held", flush=True)
sys.stdin.read()
""" % QUOLL_ADDR


class NetTerminal(quollnet.QuollNetTestCase):

    def start_tty(self, lines):
        q = self.start_net_quoll(script_lines=["ifconfig eth0 netmask ffffff00"] + lines, wait_ready=False,
                                 console=None, terminal=(25, 80))
        s = ttyscreen.Screen(q)
        s.wait_text("quoll> ")
        return q, s

    def test_first_line_counts_ftp_and_http_clients(self):
        q, s = self.start_tty(["start ftp", "start http"])
        holder = self.ns.popen([sys.executable, "-c", HOLDER, "21", "80"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(quollnet.stop_popen, holder)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        s.wait_row(0, r"^\d\d:\d\d \d{5,}/\d{6,} FTP=1 HTTP=1\s*$")
        holder.stdin.close()
        holder.wait(10)
        s.wait(lambda x: "FTP=" not in x.row(0) and "HTTP=" not in x.row(0), "the counts stay", timeout=30)
        q.kill()

    def test_hostile_answers_stay_off_the_screen_and_background_output_blinks(self):
        server = self.ns.popen([sys.executable, "-c", HOSTILE_SERVER, "1.5"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(quollnet.stop_popen, server)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        q, s = self.start_tty(["domain addserver %s" % KERNEL_ADDR])
        s.settle(0.2)
        q.send_raw(b"domain query evil.example.\r")
        s.wait_row(1, r"^1 Query:")
        # Back before the answer comes: it waits in the session's pipe.
        q.send_raw(ESCAPE_KEY)
        s.wait_row(1, r"^0 Command:")
        mark = len(q.output)
        s.wait(lambda x: re.search(r"\x1b\[0;5;97;45m1", q.output[mark:]), "session 1 does not blink", timeout=20)
        self.assertIn(" Ses: 1", s.row(0))
        # Shown, its output drains and the number stops blinking.
        mark = len(q.output)
        q.send_raw(F1)
        s.wait_row(1, r"^1 Query:")
        s.wait_text("Hit enter to continue", timeout=30)
        s.wait(lambda x: re.search(r"\x1b\[0;97;45m(?:[^\x1b]|\x1b\[[\d;]*[CH])*1", q.output[mark:]),
               "session 1 keeps blinking")
        # The resolver refuses records holding bytes its domain file cannot
        # carry: the hostile answers never reach the screen at all.
        q.send_raw(b"\r")
        s.wait_row(1, r"^0 Command:")
        q.send_raw(b"domain query 192.0.2.77\r")
        s.wait_row(1, r"^1 Query:")
        s.wait_text("Hit enter to continue", timeout=30)
        s.settle()
        self.assertNotIn("pwned", s.text())
        self.assertEqual(s.screen.titles, [], "the title changed")
        self.assertNotIn("\x1b]", q.output)
        self.assertNotIn("\x1bP", q.output)
        self.assertNotIn("\x1bc", q.output)
        q.kill()


if __name__ == "__main__":
    quollnet.main(network=True)
