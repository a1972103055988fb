"""The bundled example root, run as tools/demo.sh runs it, with the client
commands the demo prints."""

import os
import shutil
import socket

import quollnet
from quollnet import QUOLL_ADDR


class TestDemo(quollnet.QuollNetTestCase):

    def setUp(self):
        super().setUp()
        root = quollnet.make_root(example=True, name="example")
        env = {"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, self.tap),
               "VEXDRIVES": "F=%s" % os.path.join(root, "ftp")}
        # As the demo: "-d example" from the folder above it.
        self.q = self.start_quoll(root="example", env=env, netns=self.ns, cwd=os.path.dirname(root))
        self.q.wait_prompt()
        # Programs in the namespace ask QUOLL's name server, as in the demo.
        etc = "/etc/netns/%s" % self.ns.name
        os.makedirs(etc)
        self.addCleanup(shutil.rmtree, etc, True)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver %s\n" % QUOLL_ADDR)

    def test_redirect_leads_to_the_host_name_the_domain_file_serves(self):
        self.assertIn("quoll.example", self.q.command("hostname"))
        res = self.ns.run(["curl", "-s", "-S", "--max-time", "20", "-L", "-w", "%{url_effective}",
                           "http://%s/files" % QUOLL_ADDR])
        self.assertEqual(res.returncode, 0, res.stderr + self.q.describe())
        self.assertTrue(res.stdout.endswith("http://quoll.example:80/files/"), res.stdout)
        self.assertIn("<TITLE>", res.stdout.upper())
        self.assertNotIn("unknown", res.stdout)

    def test_ftp_greeting_names_the_host(self):
        probe = ("import socket; s = socket.create_connection(('%s', 21), timeout=20); "
                 "print(s.recv(512).decode('latin-1'))" % QUOLL_ADDR)
        res = self.ns.run(["python3", "-c", probe])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertTrue(res.stdout.startswith("220"), res.stdout)
        self.assertIn("quoll.example", res.stdout)


if __name__ == "__main__":
    quollnet.main()
