#!/usr/bin/env python3
"""Transfer objects and the stop acknowledgement on the real veskstub,
started with --multi and no program: objects that need a process fail with
E01, the thread list is an empty document, unknown objects, writes to
read-only objects and malformed windows get their replies, and every case
is followed by a packet that shows the server still serves in step.

The binary comes from VESK_STUB (default build/debug/bin/veskstub under the
repository root).  Exits non-zero on failure.
"""

import socket
import sys

import vesk_binary
from test_dispatch_session import exchange
from vesk_binary import Aarch64Server, frame

STUB = vesk_binary.SESSION_STUB
TIMEOUT = 30

# (name, packet body, expected reply body).
CASES = [
    ("description without a process", b"qXfer:features:read:target.xml:0,fff", b"E01"),
    ("thread list without a process", b"qXfer:threads:read::0,fff",
     b"l<threads>\n</threads>\n"),
    ("thread list beyond its end", b"qXfer:threads:read::100,fff", b"l"),
    ("libraries without a process", b"qXfer:libraries:read::0,fff", b"E01"),
    ("unknown object", b"qXfer:nonesuch:read::0,10", b""),
    ("write to a read-only object", b"qXfer:features:write:target.xml:0:}]", b""),
    ("write to a load map", b"qXfer:fdpic:write::0:ab", b""),
    ("no annex", b"qXfer:features:read", b"E01"),
    ("offset beyond 64 bits", b"qXfer:threads:read::10000000000000000,10", b"E01"),
    ("length beyond 64 bits", b"qXfer:threads:read::0,10000000000000000", b"E01"),
    ("acknowledgement with nothing queued", b"vStopped", b"OK"),
    ("longer than the acknowledgement", b"vStoppedx", b""),
]


def main():
    failures = []
    with Aarch64Server(STUB, ["--multi", "127.0.0.1:0"],
                       ready=rb"Listening on port (\d+)") as server:
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                for name, body, want in CASES:
                    exchange(sock, name, body, b"+" + frame(want), True, failures)
                    exchange(sock, "served after " + name, b"?", b"+" + frame(b"W00"), True,
                             failures)
                # Asked while still connected: once the debugger leaves, a
                # server that debugs nothing outside extended mode ends.
                if server.proc.poll() is not None:
                    failures.append("server ended during the session, status %d"
                                    % server.proc.returncode)
        except OSError as err:
            failures.append("connection lost: %r" % err)

    return vesk_binary.report_failures("xfer session", failures)


if __name__ == "__main__":
    sys.exit(main())
