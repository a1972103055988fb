"""The general console commands in plain mode: the list of commands, help
files and the pager, remarks and pauses, command files, the message of the
day, the banners, status, the terminal settings, the current directories,
listings, the local file commands and the memory dump; on a unix wire the
host name taken from an interface's address."""

import datetime
import os
import re
import shutil
import time

import quollnet
from quollnet import PROMPT, UNKNOWN_COMMAND

HELP_DIR = os.path.join(quollnet.EXAMPLE_ROOT, "help")
class GeneralCommands(quollnet.QuollTestCase):

    def start(self, files=None, args=(), env=None, script=()):
        root = quollnet.make_root(script=list(script), files=files)
        shutil.copytree(HELP_DIR, os.path.join(root, "help"))
        q = self.start_quoll(root=root, args=args, env=env, cwd=root)
        q.wait_prompt()
        return q, root

    def test_command_list_help_and_the_pager(self):
        q, root = self.start()
        text = q.command("?")
        self.assertTrue(text.startswith("Main commands:\n"), text)
        rows = text[len("Main commands:\n"):].splitlines()
        names = []
        for row in rows:
            self.assertEqual(len(row), 75, repr(row))
            for col in range(0, 75, 15):
                cell = row[col:col + 15]
                self.assertTrue(cell == cell.rstrip() + " " * (15 - len(cell.rstrip())), repr(row))
                names.append(cell.strip())
        self.assertEqual(names[0], "", "the first cell, the empty-name row, is blank")
        while names and names[-1] == "":
            names.pop()
        for name in ("abort", "cd", "cls", "copy", "dir", "delete", "dump", "echo", "eol", "help", "info",
                     "mkdir", "more", "motd", "pause", "pwd", "remark", "rename", "rmdir", "source",
                     "status", "write", "?"):
            self.assertIn(name, names)
        self.assertEqual(names[-1], "?")
        # Five to a row, the last row partly filled; 78 rows of the table
        # make 16 lines, the last holding three names.
        self.assertEqual(len(rows), (len(names) + 4) // 5, text)
        if len(names) == 78:
            self.assertEqual(len(rows), 16)
            self.assertEqual(len(rows[-1].split()), 3)

        with open(os.path.join(HELP_DIR, "help")) as f:
            self.assertEqual(quollnet.paged(q, "help"), f.read())
        # "rou" is the first row that begins with it: "route".
        with open(os.path.join(HELP_DIR, "route")) as f:
            self.assertEqual(quollnet.paged(q, "help rou"), f.read())
        self.assertEqual(q.command("help nosuchthing"), UNKNOWN_COMMAND + "\n")
        self.assertEqual(q.command("nosuchthing"), UNKNOWN_COMMAND + "\n")

        # The pager with a search text: only its lines.
        quollnet.write_file(root, "notes.txt", ["alpha %d" % i if i % 3 == 0 else "beta %d" % i
                                                for i in range(30)])
        self.assertEqual(quollnet.paged(q, "more notes.txt alpha"), "".join("alpha %d\n" % i for i in range(0, 30, 3)))
        self.assertEqual(quollnet.paged(q, "more gone.txt"),
                         "Can't read C:%s/gone.txt: No such file or directory\n" % root)

    def test_remark_pause_motd_info_echo_eol(self):
        q, _ = self.start()
        self.assertEqual(q.command('remark one  two "three four"'), "one two three four\n")
        started = time.monotonic()
        self.assertEqual(q.command("pause 2"), "")
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        cases = [
            ("motd", ""),
            ('motd "Back at noon"', ""),
            ("motd", "Back at noon\n"),
            ("motd two words", 'Usage: motd "<your message>"\n'),
            ('motd ""', ""),
            ("motd", ""),
            ("echo", "Accept\n"),
            ("echo refuse", ""),
            ("echo", "Refuse\n"),
            ("echo maybe", ""),
            ("echo accept", ""),
            ("echo", "Accept\n"),
            ("eol", "standard\n"),
            ("eol null", ""),
            ("eol", "null\n"),
            ("eol x", "Usage: eol [standard|null]\n"),
            ("eol standard", ""),
            ("eol", "standard\n"),
            ("hostname", "unknown\n"),
            ("hostname x.", ""),
            ("hostname", "x\n"),
            ("write 0 hello", ""),
        ]
        for line, expected in cases:
            self.assertEqual(q.command(line), expected, line)
        info = q.command("info")
        self.assertRegex(info, r"^VEX QUOLL \(8088\), compiled \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d by GCC ")
        self.assertIn("\nfor Halden Systems, containing:\n\nTCP Servers: SMTP FTP\n             HTTP\n"
                      "TCP Clients: SMTP FTP\n             TIME\n    with TCP/IP access controls\n"
                      "UDP Servers: DOMAIN-NAMESERVER\nHopcheck IP path tracing\nMD5 Authentication\n"
                      "5 interrupt buffers of 2048 bytes\nFTP Software's PACKET driver interface\n"
                      "Generic ethernet driver\nHardware interface packet tracing\n"
                      "Multitasking capability when shelling out to MS-DOS\n", info)

    def test_status(self):
        # Five hours behind UTC, without daylight saving.
        q, _ = self.start(env={"TZ": "EST5"})
        text = q.command("status")
        m = re.match(r"VEX version QUOLL \(8088\)\n(?:.*\n){3}"
                     r"Tty: 25 rows, 80 columns\n"
                     r"VEX load info: CS=0x1000 DS=0x2000\n"
                     r"The system time is (\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\n"
                     r"QUOLL was started on (\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\n"
                     r"Uptime => \d+:\d\d:\d\d:\d\d\n"
                     r"Localtime is UTC-300 minutes\n\n", text)
        self.assertIsNotNone(m, text)
        now = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=-5))).replace(tzinfo=None)
        shown = datetime.datetime.strptime(m.group(1), "%a %b %d %H:%M:%S %Y")
        started = datetime.datetime.strptime(m.group(2), "%a %b %d %H:%M:%S %Y")
        self.assertLess(abs((now - shown).total_seconds()), 30)
        self.assertLessEqual(started, shown)
        table = text[m.end():]
        self.assertTrue(table.startswith(
            "\n                 Table of Open Files.\n                 --------------------\n"
            "Name           length   offset hnd acc PSP device type/owner\n"
            "----           ------   ------ --- --- --- -----------------\n"), table)

    def test_source(self):
        files = {"cmds.vex": ["remark first", "nosuchcommand here", "remark last"]}
        q, _ = self.start(files=files)
        self.assertEqual(q.command("source cmds.vex"),
                         "first\n%s\n*** file \"cmds.vex\", line 2: nosuchcommand here\nlast\n"
                         % UNKNOWN_COMMAND)
        self.assertEqual(q.command("source gone.vex"),
                         "Can't read C:%s/gone.vex: No such file or directory\n" % q.root)
        # With -v each line is shown before it runs.
        v, _ = self.start(files=files, args=["-v"])
        self.assertEqual(v.command("source cmds.vex"),
                         "remark first\nfirst\nnosuchcommand here\n%s\n"
                         "*** file \"cmds.vex\", line 2: nosuchcommand here\nremark last\nlast\n"
                         % UNKNOWN_COMMAND)
        v.kill()

    def test_directories_and_files(self):
        top = quollnet.make_root(name="drives")
        c = os.path.join(top, "c")
        d = os.path.join(top, "d")
        for folder in (os.path.join(c, "work", "sub"), os.path.join(d, "pub")):
            os.makedirs(folder)
        quollnet.write_file(c, "work/a.txt", "alpha\n")
        quollnet.write_file(c, "work/b.log", "beta\n" * 300)
        quollnet.write_file(d, "pub/readme", "read me\n")
        root = quollnet.make_root(script=["prompt on"])
        q = self.start_quoll(root=root, env={"VEXDRIVES": "C=%s,D=%s" % (c, d)},
                             cwd=os.path.join(c, "work"))
        q.expect_text("C:/work quoll> ")
        cases = [
            ("cd", "Local Directory - C:/work\n"),
            ("cd nowhere", "Invalid Drive/Directory - nowhere\n"),
            ("cd ..", "Local Directory - C:/\n"),
            ("cd ..", "Local Directory - C:/\n"),
            ("cd work/sub", "Local Directory - C:/work/sub\n"),
            ("pwd d:", "Local Directory - D:/\n"),
            ("cd pub", "Local Directory - D:/pub\n"),
            ("cd c:..", "Local Directory - C:/work\n"),
            ("pwd", "Local Directory - C:/work\n"),
        ]
        for line, expected in cases:
            q.send(line)
            start = q.mark()
            m = q.expect(r"[CD]:/\S* quoll> ")
            text = q.output[start:m.start()].replace("\r\n", "\n")
            self.assertEqual(text[len(line) + 1:], expected, line)
        # dir alone, of a pattern and of another drive's own directory.
        listing = quollnet.paged(q, "dir")
        self.assertRegex(listing, r"^total 3\n"
                                  r"-rwxrwxrwx  1  owner group         6 \w{3} [ \d]\d [ \d]\d:\d\d a\.txt\n"
                                  r"-rwxrwxrwx  1  owner group      1500 \w{3} [ \d]\d [ \d]\d:\d\d b\.log\n"
                                  r"drwxrwxrwx  1  owner group         0 \w{3} [ \d]\d [ \d]\d:\d\d sub\n$")
        self.assertRegex(quollnet.paged(q, "dir *.log"), r"^total 2\n-rwxrwxrwx .* b\.log\n$")
        q.send("cd d:")
        q.expect_text("D:/pub quoll> ")
        q.send("cd c:")
        q.expect_text("C:/work quoll> ")
        self.assertRegex(quollnet.paged(q, "dir d:"), r"^total 1\n-rwxrwxrwx  1  owner group         8 .* readme\n$")
        q.send("prompt off")
        q.wait_prompt()

        cases = [
            ("copy a.txt sub/a2.txt", ""),
            ("copy a.txt ../work/a.txt", "Can't open C:/work/a.txt: Invalid argument\n"),
            ("copy gone sub/x", "Can't open C:/work/gone: No such file or directory\n"),
            ("copy a.txt nodir/x", "Can't open C:/work/nodir/x: No such file or directory\n"),
            ("rename sub/a2.txt b.log", "Can't rename: File exists\n"),
            ("rename sub/a2.txt a3.txt", ""),
            ("delete a3.txt gone.txt sub/gone2", "Can't delete C:/work/gone.txt: No such file or directory\n"
                                                 "Can't delete C:/work/sub/gone2: No such file or directory\n"),
            ("mkdir new", ""),
            ("mkdir new", "Can't make C:/work/new: File exists\n"),
            ("rmdir new", ""),
            ("rmdir new", "Can't remove C:/work/new: No such file or directory\n"),
            ("rmdir sub", ""),
            ("copy", "Usage: copy <file> <newfile>\n"),
        ]
        for line, expected in cases:
            self.assertEqual(q.command(line), expected, line)
        self.assertEqual(sorted(os.listdir(os.path.join(c, "work"))), ["a.txt", "b.log"])

    def test_dump(self):
        q, _ = self.start()
        head = ("            Main Memory Dump Of Location %s\n"
                "Addr (offset)           Hexadecimal                         Ascii\n"
                "----                    -----------                         -----\n\n")
        self.assertEqual(q.command("dump"), "Usage:- dump <hex-address | .> [decimal-range] \n")
        self.assertEqual(q.command("dump 1 2 3"), "Usage:- dump <hex-address | .> [decimal-range] \n")
        for count in ("0", "257", "-1"):
            self.assertEqual(q.command("dump 0 " + count), "Invalid dump range. Valid is 1 to 256\n")
        # 17 bytes are two lines of 16; plain mode has no video memory, so the
        # screen's segment reads zeros like any byte that holds nothing.
        zeros = " 00" * 16
        text = q.command("dump b800:0 17")
        self.assertEqual(text, head % "B800:0000" + "".join(
            "%04x %s  %s\n" % (at, zeros, "." * 16) for at in (0, 16)))
        text = q.command("dump .")
        self.assertEqual(text, head % "B800:0020" + "".join(
            "%04x %s  %s\n" % (at, zeros, "." * 16) for at in range(0, 128, 16)))
        # The data segment begins with the heap, whose first blocks hold text.
        heap = "".join(line[55:71] for line in q.command("dump 2000:0 256").splitlines()[4:])
        self.assertEqual(len(heap), 256)
        self.assertRegex(heap, r"[a-z]{4}")


class HostnameFromInterface(quollnet.QuollTestCase):

    def test_name_of_the_interfaces_address(self):
        domain = ["$origin example.", "2.2.0.192.IN-ADDR.ARPA. IN PTR quoll.example.",
                  "3.2.0.192.IN-ADDR.ARPA. IN PTR bad_name.example.",
                  "4.2.0.192.IN-ADDR.ARPA. IN PTR -lead.example."]
        q, _ = self.start_wire_quoll(files={"domain.txt": domain})
        self.assertEqual(q.command("hostname eth0"), "Hostname set to quoll.example\n")
        self.assertEqual(q.command("hostname"), "quoll.example\n")
        # A name unfit for the greetings is not taken, nor is no name.
        for address in ("192.0.2.3", "192.0.2.4", "192.0.2.9"):
            q.command("ifconfig eth0 ipaddress " + address)
            self.assertEqual(q.command("hostname eth0"), "Interface address not resolved\n", address)
            self.assertEqual(q.command("hostname"), "quoll.example\n")


if __name__ == "__main__":
    quollnet.main()
