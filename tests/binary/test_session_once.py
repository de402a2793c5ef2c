#!/usr/bin/env python3
"""A whole session against the real veskstub: with --once --multi on port 0
it announces the port, answers packets it does not support with the empty
reply, and exits 0 once the debugger disconnects.

Runs under user-mode emulation; the binary comes from VESK_STUB.  Exits
non-zero on failure.
"""

import re
import socket
import sys

from vesk_binary import STUB, Aarch64Server, recv_exactly

# (packet sent, bytes expected back: the acknowledgement and the reply).
EXCHANGES = [
    (b"$qNoSuchQuery#d7", b"+$#00"),
    (b"+$y0#a9", b"+$#00"),
]


def main():
    failures = []
    with Aarch64Server(STUB, ["--once", "--multi", "127.0.0.1:0"],
                       ready=rb"^Listening on port (\d+)\n") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
            for packet, want in EXCHANGES:
                sock.sendall(packet)
                got = recv_exactly(sock, len(want))
                if got != want:
                    failures.append("%r: expected %r, got %r" % (packet, want, got))
            sock.sendall(b"+")
        output = server.read_rest(timeout=30).decode()
        status = server.proc.returncode
    if status != 0:
        failures.append("exit code: expected 0, got %d" % status)
    if not re.fullmatch(r"Listening on port \d+\nRemote debugging from host 127\.0\.0\.1, port \d+\n",
                        output):
        failures.append("output: got %r" % output)
    for failure in failures:
        print("FAIL " + failure)
    print("session: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
