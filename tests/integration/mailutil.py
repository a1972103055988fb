"""Helpers of the mail tests: a QUOLL mail host in a namespace, a raw SMTP
client run inside the namespace, and readers of mailboxes, indexes, queue
jobs and logs."""

import base64
import glob
import json
import os
import re
import struct

import quollnet
from quollnet import QUOLL_ADDR

HOST = "quoll.example"
SEPARATOR = re.compile(r"^From (\S*) \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$", re.M)

# Speaks SMTP byte for byte: reads the greeting, then for each step sends
# its bytes and reads that many replies (a reply with its "250-" lines is
# one). Prints the replies as JSON; "<closed>" where the connection ended.
RAW_SMTP = r"""
import base64, json, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
f = s.makefile("rb")
def reply():
    lines = []
    while True:
        line = f.readline()
        if not line:
            lines.append("<closed>")
            break
        line = line.decode("latin-1").rstrip("\r\n")
        lines.append(line)
        if len(line) < 4 or line[3] != "-":
            break
    return "\n".join(lines)
out = [reply()]
for data, n in json.loads(sys.stdin.read()):
    try:
        s.sendall(base64.b64decode(data))
    except OSError:
        out.append("<closed>")
        break
    out.extend(reply() for _ in range(n))
print(json.dumps(out))
"""


def mail_script(extra=()):
    """The start-up script of a mail host: attached, named, serving SMTP."""
    return [quollnet.ATTACH_LINE, "ifconfig eth0 netmask ffffff00", "hostname %s" % HOST] + list(extra)


def start_mail_quoll(case, extra=(), files=None, args=(), root=None, wait=True):
    """QUOLL for a QuollNetTestCase, serving SMTP on port 25; returns
    (quoll, root)."""
    if root is None:
        root = quollnet.make_root(files=files or {})
    quollnet.write_file(root, "autoexec.vex", mail_script(list(extra) + ["start smtp"]))
    env = {"VEXPKTDRV": "%s=tap:%s" % (quollnet.PKT_VECTOR, case.tap)}
    q = case.start_quoll(root=root, env=env, netns=case.ns, args=args)
    if wait:
        q.wait_prompt()
        if quollnet.UNKNOWN_COMMAND in q.output or "can't listen" in q.output:
            case.fail("start smtp failed:%s" % q.describe())
    return q, root


def smtp_raw(ns, steps, port=25, timeout=120):
    """steps: (bytes or text, replies to read) pairs; returns the replies,
    the greeting first."""
    encoded = [(base64.b64encode(d.encode("latin-1") if isinstance(d, str) else d).decode(), n)
               for d, n in steps]
    res = ns.run(["python3", "-c", RAW_SMTP, QUOLL_ADDR, str(port)], input=json.dumps(encoded),
                 timeout=timeout)
    if res.returncode != 0:
        raise AssertionError("smtp client failed: %s" % res.stderr)
    return json.loads(res.stdout)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def mailbox(root, name):
    """A mailbox's text (latin-1) with every separator's date made "DATE"."""
    text = read_bytes(os.path.join(root, "spool", "mail", name + ".txt")).decode("latin-1")
    return SEPARATOR.sub(lambda m: "From %s DATE" % m.group(1), text)


def messages(root, name):
    """The messages of a mailbox as (sender, text) pairs, split at the separators."""
    text = read_bytes(os.path.join(root, "spool", "mail", name + ".txt")).decode("latin-1")
    starts = [m for m in SEPARATOR.finditer(text)]
    out = []
    for i, m in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
        out.append((m.group(1), text[m.end() + 1:end]))
    return out


def read_index(path):
    """(version, count, new count, records) of an index file; each record a
    dict of its fields."""
    data = read_bytes(path)
    version, count, new = struct.unpack_from("<HHH", data, 0)
    records = []
    at = 6
    while at < len(data):
        (length,) = struct.unpack_from("<H", data, at)
        body = data[at + 2:at + 2 + length]
        assert len(body) == length, "record cut short at %d" % at
        number, kind, flags, size = struct.unpack_from("<IBBI", body, 0)
        p = 10
        strings = []
        for _ in range(5):
            e = body.index(b"\0", p)
            strings.append(body[p:e].decode("latin-1"))
            p = e + 1
        arrival, date = struct.unpack_from("<II", body, p)
        p += 8
        lists = []
        for _ in range(2):
            items = []
            while True:
                e = body.index(b"\0", p)
                item = body[p:e].decode("latin-1")
                p = e + 1
                if not item:
                    break
                items.append(item)
            lists.append(items[::-1])
        assert p == length, "record length %d, fields %d" % (length, p)
        records.append(dict(number=number, type=chr(kind), flags=flags, size=size, recipient=strings[0],
                            sender=strings[1], subject=strings[2], reply=strings[3], id=strings[4],
                            arrival=arrival, date=date, cc=lists[0], forwarded=lists[1]))
        at += 2 + length
    assert len(records) == count, "header counts %d, file holds %d" % (count, len(records))
    return version, count, new, records


def index_of(root, name):
    return read_index(os.path.join(root, "spool", "mail", name + ".ind"))


def index_agrees(root, name):
    """Whether a mailbox's index has one record per message, sizes adding up."""
    _, count, _, records = index_of(root, name)
    text = read_bytes(os.path.join(root, "spool", "mail", name + ".txt"))
    return count == len(messages(root, name)) and sum(r["size"] for r in records) == len(text)


def jobs(root, folder="mqueue"):
    """Queue jobs as {number: (text, control lines)}."""
    out = {}
    qdir = os.path.join(root, "spool", folder)
    for wrk in glob.glob(os.path.join(qdir, "*.wrk")):
        n = os.path.basename(wrk)[:-4]
        out[n] = (read_bytes(os.path.join(qdir, n + ".txt")).decode("latin-1"),
                  read_bytes(wrk).decode("latin-1").splitlines())
    return out


def queue_names(root, folder="mqueue"):
    qdir = os.path.join(root, "spool", folder)
    return sorted(n for n in os.listdir(qdir)) if os.path.isdir(qdir) else []


def event_log(root):
    """Every event log line so far."""
    text = ""
    for path in sorted(glob.glob(os.path.join(root, "logs", "*"))):
        text += read_bytes(path).decode("latin-1")
    return text


def mail_log(root):
    path = os.path.join(root, "spool", "mail.log")
    return read_bytes(path).decode("latin-1") if os.path.exists(path) else ""
