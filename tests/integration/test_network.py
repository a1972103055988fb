"""quoll on a TAP device in a network namespace: the test network itself,
quoll opening its tap through VEXPKTDRV, and the removal of everything."""

import os
import signal
import time

import quollnet
from quollnet import KERNEL_ADDR, PS_HEADER, TAP_NAME, UNKNOWN_COMMAND


def carrier(ns, dev=TAP_NAME):
    res = ns.run(["cat", "/sys/class/net/%s/carrier" % dev], timeout=10)
    return res.stdout.strip() == "1"


def wait_for(pred, timeout=5.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


class TestNetwork(quollnet.QuollNetTestCase):

    def test_namespace_holds_the_tap(self):
        # The kernel's side of the tap lives in the namespace only.
        addr = self.ns.ip("-4", "addr", "show", "dev", self.tap).stdout
        self.assertIn("inet %s/24" % KERNEL_ADDR, addr)
        host = quollnet.run(["ip", "link", "show", self.tap], check=False)
        self.assertNotEqual(host.returncode, 0, "the tap leaked into the host namespace")
        self.assertFalse(carrier(self.ns), "nobody holds the tap yet")

    def test_quoll_opens_its_tap(self):
        q = self.start_net_quoll(["ps"])
        # ip netns exec runs quoll itself, so signals go to it by this PID.
        self.assertTrue(os.readlink("/proc/%d/exe" % q.pid).endswith("quoll"))
        attached = UNKNOWN_COMMAND not in q.output
        self.assertIn(PS_HEADER, q.command("ps"))
        if attached:
            self.assertTrue(wait_for(lambda: carrier(self.ns)),
                            "the tap has no carrier while quoll runs" + q.describe())
        q.signal(signal.SIGTERM)
        self.assertEqual(q.wait(), 0, q.describe())
        # The tap is the test's (persistent): it stays, without a carrier.
        self.assertTrue(wait_for(lambda: not carrier(self.ns)))
        if not attached:
            self.skipTest("attach is not built yet; only start and stop were checked")

    def test_missing_driver_vector(self):
        # A start-up script that attaches a vector no driver was loaded on
        # reports it and the console goes on.
        root = quollnet.make_root(script=[quollnet.ATTACH_LINE])
        q = self.start_quoll(root=root, netns=self.ns)
        text = q.wait_prompt()
        self.assertIn("input line: attach", text)
        self.assertIn(PS_HEADER, q.command("ps"))


class TestCleanUp(quollnet.QuollTestCase):

    def test_everything_is_removed(self):
        ns = quollnet.Namespace()
        ns.add_tap()
        client = ns.popen(["sleep", "300"])
        q = quollnet.Quoll(root=quollnet.make_root(script=[]), netns=ns)
        q.wait_prompt()
        names = quollnet._ns_list()
        self.assertIn(ns.name, names)
        q.close()
        ns.close()
        self.assertIsNotNone(client.poll())
        self.assertFalse(q.alive())
        self.assertNotIn(ns.name, quollnet._ns_list())


if __name__ == "__main__":
    quollnet.main(network=True)
