#!/usr/bin/env python3
"""A whole session against the real veskstub: with --once --multi on port 0
it announces the port, answers packets it does not support with the empty
reply, and exits 0 once the debugger disconnects.

Exits non-zero on failure.
"""

import re
import sys

from stub_session import Server, recv_exactly, report

# (packet sent, bytes expected back: the acknowledgement and the reply).
EXCHANGES = [
    (b"$qSupported#37", b"+$#00"),
    (b"+$p0#a0", b"+$#00"),
]


def main():
    failures = []
    with Server("--once", "--multi") as server:
        with server.connect() as sock:
            for packet, want in EXCHANGES:
                sock.sendall(packet)
                got = recv_exactly(sock, len(want))
                if got != want:
                    failures.append("%r: expected %r, got %r" % (packet, want, got))
            sock.sendall(b"+")
        code, err = server.finish()
        if code != 0:
            failures.append("exit code: expected 0, got %d" % code)
        if not re.fullmatch(r"Remote debugging from host 127\.0\.0\.1, port \d+\n", err):
            failures.append("stderr after the announcement: got %r" % err)
    return report("session", failures)


if __name__ == "__main__":
    sys.exit(main())
