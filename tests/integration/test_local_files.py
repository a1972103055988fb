"""Local file commands on two drives: names that try to leave a drive
(.., "C:/../../etc/passwd", a name too long for its area, a redirection),
a copy onto its own source by any name, a rename onto an existing file; no
file changes. A copy onto a full disk (a 1 MiB tmpfs in QUOLL's own mount
namespace) fails with "Copy failed!" and result 1."""

import hashlib
import os

import quollnet


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_hashes(top):
    found = {}
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, top)] = sha256(path)
    return found


class TwoDrives(quollnet.QuollTestCase):

    def drives(self):
        top = quollnet.make_root(name="drives")
        c = os.path.join(top, "c")
        d = os.path.join(top, "d")
        os.makedirs(os.path.join(c, "sub"))
        os.makedirs(d)
        quollnet.write_file(c, "a", "the first file\n" * 100)
        quollnet.write_file(c, "b", "the second file\n")
        quollnet.write_file(d, "x", "on the second drive\n")
        quollnet.write_file(top, "secret", "outside every drive\n")
        os.link(os.path.join(c, "a"), os.path.join(c, "sub", "link"))
        return top, c, d

    def test_names_stay_on_their_drive_and_nothing_is_lost(self):
        top, c, d = self.drives()
        before = tree_hashes(top)
        passwd = sha256("/etc/passwd")
        root = quollnet.make_root(script=[])
        q = self.start_quoll(root=root, env={"VEXDRIVES": "C=%s,D=%s" % (c, d)}, cwd=c)
        q.wait_prompt()
        long_name = "n" * 300
        cases = [
            ("cd ..", "Local Directory - C:/\n"),
            ("cd ../../..", "Local Directory - C:/\n"),
            ("cd d:..", "Local Directory - D:/\n"),
            ("cd c:", "Local Directory - C:/\n"),
            ("copy C:/../../etc/passwd stolen", "Can't open C:/../../etc/passwd: No such file or directory\n"),
            ("copy ../secret stolen", "Can't open C:/secret: No such file or directory\n"),
            ("copy d:..\\..\\secret stolen", "Can't open D:/secret: No such file or directory\n"),
            ("copy C:..\\secret stolen", "Can't open C:/secret: No such file or directory\n"),
            ("source ../../etc/passwd", "Can't read C:/etc/passwd: No such file or directory\n"),
            ("tail C:/../../etc/passwd", "Can't read C:/../../etc/passwd: No such file or directory\n"),
            ("copy a a", "Can't open C:/a: Invalid argument\n"),
            ("copy a C:/sub/../a", "Can't open C:/sub/../a: Invalid argument\n"),
            ("copy sub/link a", "Can't open C:/a: Invalid argument\n"),
            ("copy a sub/link", "Can't open C:/sub/link: Invalid argument\n"),
            ("rename a b", "Can't rename: File exists\n"),
            ("rename d:x c:b", "Can't rename: File exists\n"),
            ("mkdir ../../escape", ""),
            ("rmdir C:/../escape", ""),
        ]
        for line, expected in cases:
            self.assertEqual(q.command(line), expected, line)
        # A name of 300 characters is longer than a typed line may be: from
        # a command file. Never cut into another name, it is refused.
        long_lines = ["copy a " + long_name, "copy %s a" % long_name, "rename a " + long_name,
                      "delete " + long_name, "mkdir " + long_name]
        quollnet.write_file(c, "long.vex", long_lines)
        messages = ["Can't open %s: File name too long" % long_name] * 2 + [
            "Can't rename: File name too long", "Can't delete %s: File name too long" % long_name,
            "Can't make %s: File name too long" % long_name]
        self.assertEqual(q.command("source long.vex"), "".join(
            '%s\n*** file "long.vex", line %d: %s\n' % (m, i + 1, line)
            for i, (m, line) in enumerate(zip(messages, long_lines))))
        os.remove(os.path.join(c, "long.vex"))
        self.assertEqual(quollnet.paged(q, "more C:/../../etc/passwd"),
                         "Can't read C:/../../etc/passwd: No such file or directory\n")
        # Output into a file named from above the drive lands on the drive.
        self.assertEqual(q.command("remark kept > ../../outside.txt"), "")
        self.assertTrue(os.path.exists(os.path.join(c, "outside.txt")))
        os.remove(os.path.join(c, "outside.txt"))
        self.assertEqual(tree_hashes(top), before)
        self.assertEqual(sha256("/etc/passwd"), passwd)
        self.assertFalse(os.path.exists(os.path.join(top, "escape")))
        self.assertFalse(os.path.exists(os.path.join(top, "outside.txt")))

    def test_copy_onto_a_full_disk_fails(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs")
        top, c, d = self.drives()
        quollnet.write_file(c, "big", os.urandom(2 * 1024 * 1024))
        quollnet.write_file(c, "copy.vex", ["copy big d:big"])
        big = sha256(os.path.join(c, "big"))
        # D: is a 1 MiB tmpfs in a mount namespace of QUOLL's own, which
        # goes with it.
        wrapper = os.path.join(top, "quoll-on-tmpfs")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m --propagation private sh -c "
                    "'mount -t tmpfs -o size=1m quoll-test \"$0\" && exec \"$@\"' %s %s \"$@\"\n"
                    % (d, quollnet.QUOLL_PROGRAM))
        os.chmod(wrapper, 0o755)
        root = quollnet.make_root(script=[])
        q = self.start_quoll(root=root, env={"VEXDRIVES": "C=%s,D=%s" % (c, d)}, cwd=c, program=wrapper)
        q.wait_prompt()
        seen = "/proc/%d/root%s" % (q.pid, d)
        with open("/proc/%d/mounts" % q.pid) as f:
            self.assertIn(d + " tmpfs", f.read())
        self.assertEqual(q.command("copy big d:big"), "Copy failed!\n")
        # Its result is 1: a command file reports the line.
        self.assertEqual(q.command("source copy.vex"), 'Copy failed!\n*** file "copy.vex", line 1: copy big d:big\n')
        self.assertLessEqual(os.path.getsize(os.path.join(seen, "big")), 1024 * 1024)
        self.assertEqual(sha256(os.path.join(c, "big")), big)
        self.assertFalse(os.path.exists(os.path.join(d, "big")), "the tmpfs was not QUOLL's own")


if __name__ == "__main__":
    quollnet.main()
