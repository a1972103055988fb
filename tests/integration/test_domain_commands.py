"""The domain command at the console: settings, the server list, the cache
and a query answered from the domain file (no network needed)."""

import time
import quollnet

ZONE = """$origin example.
host 3600 IN A 192.0.2.10
"""


class TestDomainCommands(quollnet.QuollTestCase):
    """The domain command on the console (no network needed)."""

    def test_settings_and_server_list(self):
        q = self.start_quoll(root=self.make_root(script=[]))
        q.wait_prompt()
        self.assertEqual(q.command("domain suffix"), "No domain suffix defined.\n")
        self.assertEqual(q.command("domain suffix example"), " example is not a valid suffix.\n")
        self.assertEqual(q.command("domain suffix example."), "")
        self.assertEqual(q.command("domain suffix"), "example.\n")
        self.assertEqual(q.command("domain addserver 192.0.2.53"), "")
        self.assertEqual(q.command("domain addserver 192.0.2.53 2"), "")
        self.assertEqual(q.command("domain list"),
                         "Server address          srtt    mdev    timeout  queries responses timeouts\n"
                         "192.0.2.53              2000       0      2000         0         0         0\n"
                         "192.0.2.53             15000       0     15000         0         0         0\n")
        self.assertEqual(q.command("domain drop 192.0.2.99"), "Not found\n")
        self.assertEqual(q.command("domain cache size 0"), "")
        self.assertEqual(q.command("domain cache size"), "memory cache size: 20\n")
        self.assertEqual(q.command("domain retries"), "server retries: 2\n")
        self.assertEqual(q.command("domain"), '"domain" - takes at least one argument\n')
        self.assertTrue(q.command("domain nonsense").startswith("valid subcommands:\n"))
        self.assertEqual(q.stop(), 0)

    def test_query_from_the_script_reads_the_domain_file(self):
        root = self.make_root(script=["domain query host.example."], files={"domain.txt": ZONE})
        q = self.start_quoll(root=root)
        # Records age from the file's time: a second may go by at start.
        q.expect(r"host\.example\.\t(3600|3599)\tIN\tA\t192\.0\.2\.10\r\n")
        # The query runs at the console's input, so it has its own session
        # that waits for a key before it closes.
        q.expect_text("Hit enter to continue")
        q.send("")
        # Keys typed before the query's session has closed would go to it:
        # wait for the prompt's erasure, then for the session to go.
        q.expect_text(" " * len("Hit enter to continue") + "\b" * len("Hit enter to continue"))
        time.sleep(0.3)
        # The record ages while the test runs: a TTL a few seconds below the
        # file's is the same record.
        listing = q.command("domain cache list")
        self.assertRegex(listing, r"host\.example\.\t(3600|359\d)\tIN\tA\t192\.0\.2\.10\n")
        self.assertEqual(q.stop(), 0)


if __name__ == "__main__":
    quollnet.main()
