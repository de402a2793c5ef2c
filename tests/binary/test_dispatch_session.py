#!/usr/bin/env python3
"""The packet dispatcher of the real veskstub, started with --multi and no
program: the answers a debugger gets to "!", "?", "vCont?", "c", "vCont"
resumes, "vRun" of a missing program and "k", and, in
no-acknowledgement mode, a packet whose decoding fails ("Invalid hex digit")
is answered E01, reported on stderr, and the next packet is served normally.

The binary comes from VESK_STUB (default build/debug/bin/veskstub under the
repository root).  Exits non-zero on failure.
"""

import os
import select
import socket
import sys
import time

import vesk_binary
from vesk_binary import Aarch64Server, frame

STUB = vesk_binary.SESSION_STUB
TIMEOUT = 30

MISSING = b"/nonexistent/veskstub-test-program"

# (name, packet body, expected bytes back: acknowledgement and reply frame).
ACK_MODE = [
    ("extended mode", b"!", b"+" + frame(b"OK")),
    ("status without a program", b"?", b"+" + frame(b"W00")),
    ("resume kinds", b"vCont?", b"+" + frame(b"vCont;c;C;t;s;S;r")),
    ("continue without a program", b"c", b"+" + frame(b"E01")),
    # Resumes of nothing are refused like "c"; each is followed by a packet
    # that shows the server still serves.
    ("vCont continue without a program", b"vCont;c", b"+" + frame(b"E01")),
    ("served after vCont;c", b"?", b"+" + frame(b"W00")),
    ("vCont stop without a program", b"vCont;t", b"+" + frame(b"E01")),
    ("served after vCont;t", b"?", b"+" + frame(b"W00")),
    ("vCont step of a named thread without a program", b"vCont;s:p1.2;c",
     b"+" + frame(b"E01")),
    ("served after vCont;s", b"?", b"+" + frame(b"W00")),
    ("run a missing program", b"vRun;" + MISSING.hex().encode(), b"+" + frame(b"E01")),
]

# After QStartNoAckMode: no acknowledgements either way.
NOACK_MODE = [
    ("bad hex digit", b"vRun;zz", frame(b"E01")),
    ("next packet", b"?", frame(b"W00")),
]


def recv_frame(sock):
    """Bytes up to and including the next frame's checksum (with the
    acknowledgement before it); fewer when the server closed."""
    data = b""
    while b"#" not in data:
        chunk = sock.recv(1)
        if not chunk:
            return data
        data += chunk
    for _ in range(2):
        data += sock.recv(1)
    return data


def exchange(sock, name, body, want, ack, failures):
    sock.sendall(frame(body))
    got = recv_frame(sock)
    if ack:
        sock.sendall(b"+")
    if got != want:
        failures.append("%s: %r: expected %r, got %r" % (name, body, want, got))


def only_ack_arrives(sock, seconds):
    """True when the next byte is "+" and nothing follows within SECONDS."""
    if sock.recv(1) != b"+":
        return False
    ready, _, _ = select.select([sock], [], [], seconds)
    return not ready


def output_containing(server, text, seconds):
    """What the server printed, read until TEXT shows up or SECONDS pass."""
    fd = server.proc.stdout.fileno()
    deadline = time.monotonic() + seconds
    while text not in server.output and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            server.output += chunk
    return server.output


def main():
    failures = []
    with Aarch64Server(STUB, ["--multi", "127.0.0.1:0"],
                       ready=rb"Listening on port (\d+)") as server:
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                for name, body, want in ACK_MODE:
                    exchange(sock, name, body, want, True, failures)

                # "k" with nothing to kill gets no reply at all; the next packet
                # is served.
                sock.sendall(frame(b"k"))
                if not only_ack_arrives(sock, 2.0):
                    failures.append("k: expected the acknowledgement and no reply")
                exchange(sock, "status after k", b"?", b"+" + frame(b"W00"), True, failures)

                exchange(sock, "no-ack mode", b"QStartNoAckMode", b"+" + frame(b"OK"), True,
                         failures)
                for name, body, want in NOACK_MODE:
                    exchange(sock, name, body, want, False, failures)
                # Asked while still connected: once the debugger leaves, a
                # server that debugs nothing outside extended mode ends.
                if server.proc.poll() is not None:
                    failures.append("server ended during the session, status %d"
                                    % server.proc.returncode)
        except OSError as err:
            # A server that crashed closes the connection under the test.
            failures.append("connection lost: %r" % err)
        report = b"veskstub: Invalid hex digit 122\n"
        if report not in output_containing(server, report, TIMEOUT):
            failures.append("output: no %r in %r" % (report, server.output))

    return vesk_binary.report_failures("dispatch session", failures)


if __name__ == "__main__":
    sys.exit(main())
