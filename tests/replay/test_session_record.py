#!/usr/bin/env python3
"""veskstub --record: the server's own log of a session, replayed by
veskmimic, gives a debugger exactly the bytes the live server gave it.

A scripted debugger talks to the real veskstub (under qemu-user, --multi on
127.0.0.1) through acknowledgements, noise, binary "X" data, an interrupt
byte, a refused checksum and no-acknowledgement mode; each reply is in the
record before the connection ends.  The same script then runs against
veskmimic fed with that record.  A second connection goes to FILE.1.  Both
files are private to the user.
"""

import os
import tempfile
import time
import unittest

import session_log
from replay_peer import connect, mimic
from vesk_binary import STUB, Aarch64Server, frame, recv_exactly

TIMEOUT = 60

# Binary data of an "X" packet: NUL, newline, carriage return, backslash,
# 0xff and an escaped "#" -- every byte the log must escape.
BINARY = b"\x00\n\r\\\xff}\x03"

# (bytes the debugger sends, what it then reads: "ack" is one byte, "frame"
# one "$...#xx" reply).  Each step's leading "+" acknowledges the previous
# reply; the first one is noise, since nothing was sent yet.  "!" (extended
# mode) keeps the server for the next debugger.
SCRIPT = [
    (b"+" + frame(b"!"), ["ack", "frame"]),
    (b"+" + frame(b"qSupported:multiprocess+"), ["ack", "frame"]),
    (b"+" + frame(b"X1000,6:" + BINARY), ["ack", "frame"]),
    (b"+\x03" + frame(b"?"), ["ack", "frame"]),
    (b"+$qC#00", ["ack"]),
    (frame(b"qC"), ["ack", "frame"]),
    (b"+" + frame(b"QStartNoAckMode"), ["ack", "frame"]),
    # The "+" for "OK" comes after the server stopped waiting for it.
    (b"+" + frame(b"vMustReplyEmpty"), ["frame"]),
    (frame(b"qVeskNoSuchQuery"), ["frame"]),
]


def read_frame(sock):
    data = b""
    while not data.endswith(b"#"):
        chunk = sock.recv(1)
        if not chunk:
            raise AssertionError(f"connection closed inside a reply: {data!r}")
        data += chunk
    return data + recv_exactly(sock, 2)


def run_script(sock, script):
    """Plays SCRIPT; returns (all bytes sent, all bytes received)."""
    sent = received = b""
    for data, reads in script:
        sock.sendall(data)
        sent += data
        for kind in reads:
            received += recv_exactly(sock, 1) if kind == "ack" else read_frame(sock)
    return sent, received


def wait_for_record(path, sent, received):
    """The record as soon as it holds exactly SENT and RECEIVED (a few
    seconds at most: the server writes it right after the reply)."""
    deadline = time.monotonic() + 10
    while True:
        records = session_log.read_log(path) if os.path.exists(path) else []
        logged = (session_log.joined(records, "w"), session_log.joined(records, "r"))
        if logged == (sent, received) or time.monotonic() > deadline:
            return logged


class SessionRecord(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "session.log")

    def tearDown(self):
        self.dir.cleanup()

    def recording_server(self):
        return Aarch64Server(STUB, ["--multi", f"--record={self.log}", "127.0.0.1:0"],
                             ready=rb"Listening on port (\d+)\n", ready_timeout=TIMEOUT)

    def record_script(self, server, connected=lambda: None):
        """SCRIPT against SERVER; returns what the debugger received.  Once
        the record holds the whole exchange, CONNECTED runs, before the
        debugger disconnects."""
        with connect(server.port) as sock:
            sent, received = run_script(sock, SCRIPT)
            self.assertEqual(wait_for_record(self.log, sent, received), (sent, received))
            connected()
        return received

    def assert_replays(self, live):
        with mimic(self.log) as (port, result):
            with connect(port) as sock:
                _, replayed = run_script(sock, SCRIPT)
        self.assertEqual(replayed, live)
        self.assertEqual(result["status"], 0, result["stderr"])

    def record(self):
        """The live session; returns what the debugger received."""
        with self.recording_server() as server:
            received = self.record_script(server)
            # The next debugger is recorded in FILE.1.
            with connect(server.port) as sock:
                again = run_script(sock, [(frame(b"qC"), ["ack", "frame"]), (b"+", [])])
            self.assertEqual(wait_for_record(self.log + ".1", *again), again)
        return received

    def test_record_replays_byte_for_byte(self):
        live = self.record()
        for path in (self.log, self.log + ".1"):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        self.assert_replays(live)

    def test_record_of_a_killed_server_replays(self):
        # SIGKILL: no exit handler runs, so the record still ends in the
        # unused rest of its reserved window; the replay skips it.
        with self.recording_server() as server:
            live = self.record_script(server, lambda: (server.proc.kill(), server.proc.wait(TIMEOUT)))
        with open(self.log, "rb") as f:
            self.assertIn(b"\0", f.read(), "the record was cut to its length: no crash case")
        self.assert_replays(live)

    def test_existing_record_is_replaced_and_a_link_refused(self):
        with open(self.log, "w") as f:
            f.write("w an old session that must go\n")
        os.chmod(self.log, 0o644)
        self.record()
        self.assertNotIn(b"old session", open(self.log, "rb").read())
        self.assertEqual(os.stat(self.log).st_mode & 0o777, 0o600)

        link = os.path.join(self.dir.name, "link.log")
        os.symlink(self.log, link)
        before = open(self.log, "rb").read()
        with Aarch64Server(STUB, ["--multi", f"--record={link}", "127.0.0.1:0"]) as server:
            out = server.read_rest(TIMEOUT)
        self.assertEqual(server.proc.returncode, 1)
        self.assertEqual(out, f"Cannot record to {link}: it is a symbolic link, "
                              "which is never followed\nExiting\n".encode())
        self.assertEqual(open(self.log, "rb").read(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
