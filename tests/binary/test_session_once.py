#!/usr/bin/env python3
"""A whole session against the real veskstub: with --once --multi on port 0
it announces the port, answers packets it does not support with the empty
reply, and exits 0 once the debugger disconnects.

The binary comes from VESK_STUB (default build/debug/bin/veskstub under the
repository root); it runs under user-mode emulation.  Exits non-zero on
failure.
"""

import os
import re
import socket
import subprocess
import sys

from vesk_binary import recv_exactly

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VESKSTUB = os.environ.get("VESK_STUB", os.path.join(ROOT, "build/debug/bin/veskstub"))
EMULATOR = ["qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"]

# (packet sent, bytes expected back: the acknowledgement and the reply).
EXCHANGES = [
    (b"$qSupported#37", b"+$#00"),
    (b"+$p0#a0", b"+$#00"),
]


def main():
    proc = subprocess.Popen(EMULATOR + [VESKSTUB, "--once", "--multi", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    failures = []
    try:
        first = proc.stderr.readline().decode()
        match = re.fullmatch(r"Listening on port (\d+)\n", first)
        if not match:
            print("FAIL announce: expected 'Listening on port N', got %r" % first)
            return 1
        with socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=30) as sock:
            for packet, want in EXCHANGES:
                sock.sendall(packet)
                got = recv_exactly(sock, len(want))
                if got != want:
                    failures.append("%r: expected %r, got %r" % (packet, want, got))
            sock.sendall(b"+")
        out, err = proc.communicate(timeout=30)
        if proc.returncode != 0:
            failures.append("exit code: expected 0, got %d" % proc.returncode)
        if not re.fullmatch(r"Remote debugging from host 127\.0\.0\.1, port \d+\n", err.decode()):
            failures.append("stderr after the announcement: got %r" % err.decode())
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for failure in failures:
        print("FAIL " + failure)
    print("session: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
