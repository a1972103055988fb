"""Private Postfix 3.7 instances for the mail tests: a configuration
directory of their own in a temporary folder, started in the foreground
inside the test's namespace (`postfix -c DIR start-fg`), stopped by the
master's PID; no system instance is involved."""

import os
import pwd
import re
import shutil
import signal
import tempfile

import mailutil
import quollnet
from quollnet import wait_for

BASE_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
mail_owner = postfix
setgid_group = postdrop
inet_protocols = ipv4
smtp_dns_support_level = disabled
smtp_host_lookup = native
alias_maps =
alias_database =
mydestination =
maillog_file_prefixes = {dir}
maillog_file = {dir}/postfix.log
"""

# Mail for the domains goes to one Maildir, {dir}/mail/all.
MAILDIR_CF = """\
virtual_mailbox_domains = {domain}
virtual_mailbox_base = {dir}/mail
virtual_mailbox_maps = static:all/
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
"""

# The header lines Postfix's delivery puts before a message it stores.
DELIVERY_HEADERS = ("Return-Path:", "X-Original-To:", "Delivered-To:")


def postscreen_master(path):
    """Debian's master.cf with postscreen in front of smtpd on port 25."""
    with open("/etc/postfix/master.cf") as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        words = line.lstrip("#").split()
        if len(words) >= 8 and words[0] == "smtp" and words[1] == "inet":
            out.append("smtp      inet  n       -       n       -       1       postscreen")
        elif len(words) >= 8 and words[0] in ("smtpd", "dnsblog", "tlsproxy") and line.startswith("#"):
            out.append(" ".join(words[:4] + ["n"] + words[5:]))
        else:
            out.append(line)
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


class Postfix:
    """main: main.cf lines beside the base ones ({dir}, {uid}, {gid} are
    filled in); files: {name: text} for the configuration directory;
    postscreen: postscreen in front of smtpd; listen: the address whose
    port 25 is waited for; parent: the folder of the instance's own (a
    tmpfs by default); prefix: words put before the postfix command (say,
    taskset); output: where its output goes (Popen's stdout and stderr);
    timeout: seconds it may take to start and to listen."""

    def __init__(self, ns, main, files=None, postscreen=False, listen="127.0.0.1", parent=None, prefix=(),
                 output=None, timeout=20):
        self.ns = ns
        if parent is None and os.path.isdir("/dev/shm"):
            parent = "/dev/shm"
        self.dir = tempfile.mkdtemp(prefix="quoll-postfix-", dir=parent)
        quollnet.register_cleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "conf")
        for d in ("conf", "data", "queue", "mail"):
            os.makedirs(os.path.join(self.dir, d))
        shutil.chown(os.path.join(self.dir, "data"), "postfix")
        shutil.chown(os.path.join(self.dir, "mail"), "postfix", "postfix")
        pw = pwd.getpwnam("postfix")
        if postscreen:
            postscreen_master(os.path.join(self.conf, "master.cf"))
        else:
            shutil.copy("/etc/postfix/master.cf", self.conf)
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(BASE_CF.format(dir=self.dir))
            f.write(main.format(dir=self.dir, uid=pw.pw_uid, gid=pw.pw_gid))
        for name, text in (files or {}).items():
            with open(os.path.join(self.conf, name), "w") as f:
                f.write(text)
        self.fg = ns.popen(list(prefix) + ["postfix", "-c", self.conf, "start-fg"], stdout=output, stderr=output)
        self._cleanup = quollnet.register_cleanup(self.stop)
        pidfile = os.path.join(self.dir, "queue", "pid", "master.pid")
        if not wait_for(lambda: os.path.exists(pidfile) and mailutil.read_bytes(pidfile).strip(), timeout):
            raise quollnet.FixtureError("postfix did not start: %s" % self.log())
        with open(pidfile) as f:
            self.master = int(f.read().split()[0])
        if not wait_for(lambda: "%s:25" % listen in ns.run(["ss", "-ltn"]).stdout, timeout):
            raise quollnet.FixtureError("postfix does not listen on %s: %s" % (listen, self.log()))

    def log(self):
        path = os.path.join(self.dir, "postfix.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def queue_empty(self):
        return "Mail queue is empty" in self.ns.run(["postqueue", "-c", self.conf, "-p"], timeout=30).stdout

    def write(self, name, text):
        with open(os.path.join(self.conf, name), "w") as f:
            f.write(text)

    def reload(self):
        self.ns.run(["postfix", "-c", self.conf, "reload"], timeout=30)

    def maildir(self, local=None):
        """The messages in the Maildir as bytes, oldest first; with local,
        those delivered to that local part."""
        out = []
        for sub in ("new", "cur"):
            d = os.path.join(self.dir, "mail", "all", sub)
            if os.path.isdir(d):
                out.extend(os.path.join(d, n) for n in os.listdir(d))
        out.sort(key=lambda p: (os.stat(p).st_mtime_ns, p))
        messages = [mailutil.read_bytes(p) for p in out]
        if local is None:
            return messages
        mark = b"\nDelivered-To: %s@" % local.encode()
        return [m for m in messages if mark in b"\n" + m]

    def stop(self):
        if getattr(self, "master", None):
            try:
                os.kill(self.master, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.master = None
        quollnet.stop_popen(self.fg, timeout=10)


def without_delivery_headers(stored):
    """A stored message less the lines Postfix put before it: Return-Path,
    X-Original-To, Delivered-To, and its own Received line (with its
    continuation lines)."""
    lines = stored.split(b"\n")
    i = 0
    while i < len(lines) and lines[i].decode("latin-1").startswith(DELIVERY_HEADERS):
        i += 1
    if i < len(lines) and lines[i].startswith(b"Received:"):
        i += 1
        while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
            i += 1
    return b"\n".join(lines[i:])


def as_stored(text):
    """What a queued text becomes in a Maildir: every CR LF, bare CR and
    bare LF one line end, and a final one added."""
    text = text.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return text if text.endswith(b"\n") else text + b"\n"


def connections(log, client="192.0.2.2"):
    """The SMTP connections Postfix's log shows from a client."""
    return len(re.findall(r"smtpd\[\d+\]: connect from [^\[]*\[%s\]" % re.escape(client), log))
