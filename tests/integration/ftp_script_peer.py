#!/usr/bin/env python3
"""A scripted FTP server for the FTP client's tests, run inside the test's
namespace:

    ftp_script_peer.py ADDRESS LOG [STRANGER]

It serves one control connection after another on ADDRESS port 21 and
writes a JSON line to LOG for every read it makes on a control connection
({"read": text}) and for what it did ({"event": ...}). Its replies follow
the commands it gets:

- USER: "331 Enter PASS command [1a2b3c4d]"; PASS: 230 (its argument is logged).
- SYST: "215 MSDOS Type: L8".
- TYPE, PORT, REST: 200, 200, 350.
- NLST: the names /x, \\x, C:x, ../x, a/../../x, a 300-character name, good1.txt
  and sub/good2.txt; RETR NAME: "data of NAME\\n". With STRANGER, the first
  data connection of a RETR is made from that address first (and its
  refusal logged), then from ADDRESS.
- RETR slow: 1000 bytes a second for at most 60 s; RETR never: a 150 reply
  and no connection.
- RPUT minus / past / garbage / ok: the line "-1 0", "999999 0", "x y" or the
  offset and sum of the first 100 bytes of a stored file; what arrives is
  logged.
- LONG: a 550 reply line of 300 characters; NOOP: "200 noop ok".
- ENDLESS: "123-" lines until the client goes (at most 60 s).
- QUIT: 221 and the close.
The server stops when the test ends it by PID.
"""
import json
import socket
import sys
import time

ADDRESS = sys.argv[1]
LOG = open(sys.argv[2], "a", buffering=1)
STRANGER = sys.argv[3] if len(sys.argv) > 3 else None

NAMES = ["/x", "\\x", "C:x", "../x", "a/../../x", "n" * 300, "good1.txt", "sub/good2.txt"]
STORED = bytes(range(256)) * 4


def log(**what):
    LOG.write(json.dumps(what) + "\n")


def data_connection(port, source=ADDRESS):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(port)
    return s


class Control:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""
        self.port = None
        self.stranger_used = False

    def reply(self, text):
        self.conn.sendall(text.encode("latin-1") + b"\r\n")

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            log(read=chunk.decode("latin-1"))
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def open_data(self):
        if STRANGER and not self.stranger_used:
            self.stranger_used = True
            try:
                s = data_connection(self.port, STRANGER)
            except OSError as exc:
                log(event="stranger refused %s" % exc)
            else:
                try:
                    s.sendall(b"stranger's data\n")
                    s.settimeout(5)
                    closed = s.recv(100) == b""
                except OSError:
                    closed = True
                log(event="stranger closed" if closed else "stranger kept")
                s.close()
        return data_connection(self.port)

    def send_data(self, data):
        self.reply("150 Opening data connection")
        d = self.open_data()
        d.sendall(data)
        d.close()
        self.reply("226 Transfer complete")

    def serve(self):
        self.reply("220 scripted peer ready")
        while True:
            line = self.line()
            if line is None:
                return
            word, _, arg = line.partition(" ")
            word = word.upper()
            if word == "USER":
                self.reply("331 Enter PASS command [1a2b3c4d]")
            elif word == "PASS":
                log(event="pass", argument=arg)
                self.reply("230 logged in")
            elif word == "SYST":
                self.reply("215 MSDOS Type: L8")
            elif word in ("TYPE", "STRU", "MODE"):
                self.reply("200 ok")
            elif word == "PORT":
                n = [int(x) for x in arg.split(",")]
                self.port = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
                self.reply("200 ok")
            elif word == "REST":
                self.reply("350 restarting")
            elif word == "NLST":
                self.send_data("".join(n + "\r\n" for n in NAMES).encode("latin-1"))
            elif word == "RETR" and arg == "slow":
                self.reply("150 Opening data connection")
                d = self.open_data()
                try:
                    for _ in range(60):
                        d.sendall(b"s" * 1000)
                        time.sleep(1)
                except OSError:
                    log(event="slow data ended")
                d.close()
                self.reply("426 Transfer aborted")
            elif word == "RETR" and arg == "never":
                self.reply("150 Opening data connection")
                log(event="never connects")
            elif word == "RETR":
                self.send_data(("data of %s\n" % arg).encode("latin-1"))
            elif word == "RPUT":
                self.reply("150 Opening data connection")
                d = self.open_data()
                answer = {"minus": "-1 0", "past": "999999 0", "garbage": "x y",
                          "ok": "100 %d" % sum(STORED[:100])}.get(arg, "0 0")
                self.reply(answer)
                d.settimeout(10)
                got = b""
                try:
                    while True:
                        chunk = d.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                except OSError:
                    pass
                d.close()
                log(event="rput", name=arg, length=len(got), data=got.decode("latin-1"))
                self.reply("226 Transfer complete")
            elif word == "LONG":
                self.reply("550 " + "L" * 296)
            elif word == "NOOP":
                self.reply("200 noop ok")
            elif word == "ENDLESS":
                deadline = time.monotonic() + 60
                try:
                    while time.monotonic() < deadline:
                        self.reply("123-and more")
                        time.sleep(0.01)
                except OSError:
                    log(event="endless ended")
                return
            elif word == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("500 unknown %s" % word)


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ADDRESS, 21))
    listener.listen(4)
    log(event="listening")
    while True:
        conn, _ = listener.accept()
        try:
            Control(conn).serve()
        except OSError as exc:
            log(event="control error %s" % exc)
        conn.close()
        log(event="control closed")


if __name__ == "__main__":
    main()
