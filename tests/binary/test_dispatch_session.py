#!/usr/bin/env python3
"""The packet dispatcher of the real veskstub, started with --multi and no
program: the answers a debugger gets to "!", "?", "vCont?", "c", "vRun" of a
missing program and "k", and, in no-acknowledgement mode, a packet whose
decoding fails ("Invalid hex digit") is answered E01 and the next packet is
served normally.

Exits non-zero on failure.
"""

import sys

from stub_session import Server, frame, nothing_arrives, recv_frame, report

MISSING = b"/nonexistent/veskstub-test-program"

# (name, packet body, expected bytes back: acknowledgement and reply frame).
ACK_MODE = [
    ("extended mode", b"!", b"+" + frame(b"OK")),
    ("status without a program", b"?", b"+" + frame(b"W00")),
    ("resume kinds", b"vCont?", b"+" + frame(b"vCont;c;C;t;s;S")),
    ("continue without a program", b"c", b"+" + frame(b"E01")),
    ("run a missing program", b"vRun;" + MISSING.hex().encode(), b"+" + frame(b"E01")),
]

NOACK_MODE = [
    ("bad hex digit", b"vRun;zz", frame(b"E01")),
    ("next packet", b"?", frame(b"W00")),
]


def exchange(sock, name, body, want, ack, failures):
    sock.sendall(frame(body))
    got = recv_frame(sock)
    if ack:
        # The acknowledgement of the reply.
        sock.sendall(b"+")
    if got != want:
        failures.append("%s: %r: expected %r, got %r" % (name, body, want, got))


def main():
    failures = []
    with Server("--multi") as server:
        with server.connect() as sock:
            for name, body, want in ACK_MODE:
                exchange(sock, name, body, want, True, failures)

            # "k" with nothing to kill gets no reply at all, and the next
            # packet is served.
            sock.sendall(frame(b"k"))
            got = sock.recv(1)
            if got != b"+" or not nothing_arrives(sock, 2.0):
                failures.append("k: expected only the acknowledgement")
            exchange(sock, "status after k", b"?", b"+" + frame(b"W00"), True, failures)

            exchange(sock, "no-ack mode", b"QStartNoAckMode", b"+" + frame(b"OK"), True,
                     failures)
            for name, body, want in NOACK_MODE:
                exchange(sock, name, body, want, False, failures)
        err = server.stop()
    if "veskstub: Invalid hex digit 122\n" not in err:
        failures.append("stderr: no 'Invalid hex digit' report in %r" % err)
    return report("dispatch session", failures)


if __name__ == "__main__":
    sys.exit(main())
