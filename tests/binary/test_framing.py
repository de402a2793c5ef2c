#!/usr/bin/env python3
"""Packet framing end to end: the real veskstub (under qemu-user) with
--multi on 127.0.0.1, one debugger connection per case, through the edge
cases of the frame layer -- several packets in one segment, noise, bad
checksums, bodies that do not fit the packet buffer, interrupt bytes, a
debugger that vanishes mid-packet -- and after each a fresh connection to the
same server, which must listen again and answer in step.  Also the
connection argument: a TCP address without a port is refused at start-up,
and a named host is the only address listened on; and the end of
connections that cannot come back (a device that cannot be opened,
standard input that has ended).

The packets used get the empty reply from the dispatcher for good: "y" is
no packet of the protocol, and qVeskNoSuchQuery is an unknown query.  Run-length compression of replies is covered by the unit
tests: no packet here has a reply long enough to be compressed.
"""

import os
import pty
import select
import socket
import tempfile
import time
import unittest

from vesk_binary import (LOOPBACK_ADDRESSES, STUB, WILDCARD_ADDRESSES, Aarch64Server, frame,
                         listening_addresses, recv_exactly, run_aarch64)

PBUFSIZ = 18432
TIMEOUT = 60

UNKNOWN_LETTER = frame(b"y0")
UNKNOWN_QUERY = frame(b"qVeskNoSuchQuery")
EMPTY_REPLY = b"$#00"
# An acknowledged packet and the reply it gets.
ANSWERED = b"+" + EMPTY_REPLY
REFUSED_AS_TOO_LONG = b"+" + frame(b"E01")

# (name, steps, text the server must print to standard error).  A step
# sends its bytes, then reads exactly the expected bytes back.  After the
# steps every case sends one more packet, which must be answered in step:
# stray bytes left over from the case would come before its reply.
CASES = [
    ("one packet", [(UNKNOWN_LETTER, ANSWERED), (b"+", b"")], None),
    ("two packets and their acks in one segment",
     [(UNKNOWN_LETTER + b"+" + UNKNOWN_QUERY + b"+", ANSWERED + ANSWERED)], None),
    ("noise and stray acks before the frame",
     [(b"+-\r\nnoise" + UNKNOWN_QUERY + b"+", ANSWERED)], None),
    ("bad checksum, then the good copy",
     [(b"$y0#00", b"-"), (UNKNOWN_LETTER + b"+", ANSWERED)],
     rb"Bad checksum, sentsum=0x0, csum=0xa9, buf=y0\n"),
    ("bad checksum digits that are not hex, then the good copy",
     [(b"$y0#zz", b"-"), (UNKNOWN_LETTER + b"+", ANSWERED)],
     rb"Bad checksum, sentsum not hex, csum=0xa9, buf=y0\n"),
    ("a nak and noise make the reply go again",
     [(UNKNOWN_LETTER, ANSWERED), (b"-", EMPTY_REPLY), (b"x", EMPTY_REPLY), (b"+", b"")], None),
    ("interrupt bytes before, between and right after packets",
     [(b"\x03" + UNKNOWN_LETTER + b"\x03+", ANSWERED),
      (b"\x03" + UNKNOWN_QUERY + b"+\x03", ANSWERED)],
     None),
    ("body of PBUFSIZ + 1 bytes",
     [(frame(b"a" * (PBUFSIZ + 1)), REFUSED_AS_TOO_LONG), (b"+" + UNKNOWN_LETTER + b"+", ANSWERED)],
     rb"Packet too long"),
    ("body of 64 times PBUFSIZ bytes",
     [(frame(b"q" * (64 * PBUFSIZ)), REFUSED_AS_TOO_LONG), (b"+", b"")], rb"Packet too long"),
    ("oversized body and the next packet in one write",
     [(frame(b"m" * (3 * PBUFSIZ + 7)) + b"+" + UNKNOWN_QUERY + b"+",
       REFUSED_AS_TOO_LONG + ANSWERED)], None),
]

# Cases that leave the server mid-exchange: the debugger goes away and the
# next connection must be served from a clean state.
ABANDONED = [
    ("disconnect in the middle of a body", b"$y0"),
    ("disconnect in the middle of the checksum", b"$qVeskNoSuchQuery#3"),
    ("disconnect while the reply waits for its ack", UNKNOWN_LETTER),
]


def recv_reply(sock):
    """The acknowledgement and the reply frame that follows it."""
    data = b""
    while not data.endswith(b"#"):
        chunk = sock.recv(1)
        if not chunk:
            return data
        data += chunk
    return data + recv_exactly(sock, 2)


class Connection:
    """One debugger connection to the server, for the length of a with-block."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def step(self, send, want, what):
        self.sock.sendall(send)
        got = recv_exactly(self.sock, len(want))
        if got != want:
            raise AssertionError(f"{what}: sent {send[:80]!r}{'...' if len(send) > 80 else ''}, "
                                 f"expected {want!r}, got {got!r}")

    def in_step(self, what):
        self.step(UNKNOWN_QUERY, ANSWERED, f"{what}: the packet after it")
        self.step(b"+", b"", what)


def stub_server(args):
    return Aarch64Server(STUB, args, ready=rb"Listening on port (\d+)\n", ready_timeout=TIMEOUT)


class FramingOverTcp(unittest.TestCase):
    def test_framing_cases(self):
        # A server of its own per case: a case that breaks the stream cannot
        # take the others down with it.
        for name, steps, stderr in CASES:
            with self.subTest(name), stub_server(["--once", "--multi", "127.0.0.1:0"]) as srv:
                with Connection(srv.port) as conn:
                    for send, want in steps:
                        conn.step(send, want, name)
                    conn.in_step(name)
                out = srv.read_rest(TIMEOUT)
                self.assertEqual(srv.proc.returncode, 0, out)
                if stderr is not None:
                    self.assertRegex(out, stderr)


class Reconnection(unittest.TestCase):
    """With --multi in extended mode the server outlives its debugger: after
    every disconnect, clean or in the middle of an exchange, it listens again
    on the same socket and answers the next debugger."""

    def test_debugger_leaves_and_the_next_is_answered(self):
        with stub_server(["--multi", "127.0.0.1:0"]) as srv:
            with Connection(srv.port) as conn:
                conn.sock.sendall(frame(b"!"))
                reply = recv_reply(conn.sock)
                conn.sock.sendall(b"+")
            # Extended mode keeps the server for the next debugger.
            self.assertEqual(reply, b"+$OK#9a")
            for name, partial in ABANDONED:
                with self.subTest(name):
                    with Connection(srv.port) as conn:
                        conn.sock.sendall(partial)
                    with Connection(srv.port) as conn:
                        conn.in_step(name)
            # Every connection so far, the first included, ended with the
            # server listening again.
            srv.wait_output(rb"(?s)(?:Remote side has terminated connection\.  "
                            rb"Veskstub will reopen the connection\.\n"
                            rb"Listening on port \d+\n.*?){%d}" % (2 * len(ABANDONED) + 1), TIMEOUT)
            self.assertIsNone(srv.proc.poll(), "the --multi server ended")


class ConnectionArgument(unittest.TestCase):
    def test_tcp_address_without_port_is_refused_at_start_up(self):
        for comm in ("tcp:127.0.0.1", "tcp:localhost:", "localhost:"):
            with self.subTest(comm):
                res = run_aarch64(STUB, ["--multi", comm], timeout=TIMEOUT)
                self.assertEqual(res.returncode, 1, res.stderr)
                self.assertEqual(res.stderr, comm.encode()
                                 + b": no port given in the connection address\nExiting\n")

    def test_named_host_is_the_only_address_listened_on(self):
        cases = [
            ("localhost:0", LOOPBACK_ADDRESSES),
            ("127.0.0.1:0", {"0100007F"}),
            ("tcp:127.0.0.1:0", {"0100007F"}),
            (":0", WILDCARD_ADDRESSES),
        ]
        for comm, allowed in cases:
            with self.subTest(comm):
                with stub_server(["--once", "--multi", comm]) as srv:
                    found = listening_addresses(srv.port)
                    self.assertTrue(found and found <= allowed,
                                    f"{comm} listens on {found}, expected some of {allowed}")
                    with Connection(srv.port) as conn:
                        conn.in_step(comm)


def read_tty(fd, count, timeout):
    """COUNT bytes from the terminal FD, or fewer once TIMEOUT has passed."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        data += os.read(fd, count - len(data))
    return data


class ConnectionEnd(unittest.TestCase):
    """A connection that cannot be opened, or that can never come back, ends
    the server once instead of being tried again for ever."""

    def test_device_that_cannot_be_opened_ends_the_start_up(self):
        with tempfile.NamedTemporaryFile() as regular:
            cases = [
                ("missing path", "/nonexistent/vesk-tty", b"No such file or directory"),
                ("regular file", regular.name, b"Invalid argument"),
            ]
            for name, comm, reason in cases:
                with self.subTest(name):
                    res = run_aarch64(STUB, ["--multi", comm], timeout=TIMEOUT)
                    self.assertEqual(res.returncode, 1, res.stderr[:400])
                    self.assertEqual(res.stderr, b"Could not open remote device: " + reason
                                     + b".\nExiting\n")

    def test_device_that_vanishes_between_debuggers_ends_the_server(self):
        # A terminal whose other end closes: the server reads its end, and
        # the line is gone when the next debugger is to be awaited.
        master, slave = pty.openpty()
        try:
            path = os.ttyname(slave)
            with Aarch64Server(STUB, ["--multi", path], ready=rb"Remote debugging using \S+\n",
                               ready_timeout=TIMEOUT) as srv:
                os.close(slave)
                slave = -1
                os.write(master, frame(b"!"))
                self.assertEqual(read_tty(master, 7, TIMEOUT), b"+$OK#9a")
                os.write(master, b"+")
                os.close(master)
                master = -1
                out = srv.read_rest(TIMEOUT)
                self.assertEqual(srv.proc.returncode, 1, out[-400:])
                # What the hang-up looks like on the way (a read error, the
                # event loop's warning) may vary; the end may not.
                self.assertRegex(out, rb"\ARemote debugging using " + path.encode()
                                 + rb"\n(?:(?!Remote side)[^\n]*\n)*"
                                 rb"Remote side has terminated connection\.  "
                                 rb"Veskstub will reopen the connection\.\n"
                                 rb"Could not open remote device: [^\n]*\.\nExiting\n\Z")
        finally:
            for fd in (master, slave):
                if fd >= 0:
                    os.close(fd)

    def test_end_of_standard_input_ends_the_server(self):
        # In extended mode, where a TCP server would wait for the next
        # debugger; nobody can come after the end of standard input.
        for comm in ("-", "stdio"):
            with self.subTest(comm):
                res = run_aarch64(STUB, ["--multi", comm], input=frame(b"!") + b"+",
                                  timeout=TIMEOUT)
                self.assertEqual(res.returncode, 0, res.stderr[:400])
                self.assertEqual(res.stdout, b"+$OK#9a")
                self.assertEqual(res.stderr, b"Remote debugging using stdio\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
