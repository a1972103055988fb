"""write: a message from the console arrives on an FTP client's connection
(the client is Linux's, in the test namespace; its socket number is the one
"socket" lists for it)."""

import re
import subprocess
import sys

import quollnet
from quollnet import KERNEL_ADDR, QUOLL_ADDR

# Connects, reads the greeting to its last line, says it is there, and
# prints the next line.
CLIENT = r"""
import socket, sys
s = socket.create_connection((%r, 21), timeout=20)
f = s.makefile("rb")
line = f.readline().decode()
while line[3:4] == "-":
    line = f.readline().decode()
print(line.rstrip(), flush=True)
print("READY", flush=True)
print(f.readline().decode().rstrip(), flush=True)
"""


class Write(quollnet.QuollNetTestCase):

    def test_message_arrives_on_the_client_socket(self):
        q = self.start_net_quoll(["ifconfig eth0 netmask ffffff00", "start ftp"], files={"ftpusers": ""})
        client = self.ns.popen([sys.executable, "-c", CLIENT % QUOLL_ADDR], stdout=subprocess.PIPE, text=True)
        self.addCleanup(client.wait, 10)
        self.addCleanup(client.kill)
        greeting = client.stdout.readline()
        self.assertTrue(greeting.startswith("220"), greeting)
        self.assertEqual(client.stdout.readline(), "READY\n")
        listing = q.command("socket")
        m = re.search(r"(?m)^\s*(\d+) TCP\s+[0-9a-f]{4} %s:\d+\s" % re.escape(KERNEL_ADDR), listing)
        self.assertTrue(m, listing)
        self.assertEqual(q.command("write 0 nobody"), "")
        self.assertEqual(q.command("write %s \"Going down at noon\"" % m.group(1)), "")
        self.assertEqual(client.stdout.readline(), "*** Msg from SYSOP: Going down at noon\n")


if __name__ == "__main__":
    quollnet.main(network=True)
