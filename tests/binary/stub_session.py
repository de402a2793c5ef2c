"""Helpers for tests that talk to the real veskstub over TCP: where the
binary is, starting it under user-mode emulation, reading the announced port,
framing packets and reading replies with bounded waits.

The binary comes from VESKSTUB (or VESK_STUB; default build/debug/bin/veskstub
under the repository root).
"""

import os
import re
import select
import socket
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VESKSTUB = os.environ.get("VESKSTUB") or os.environ.get(
    "VESK_STUB", os.path.join(ROOT, "build/debug/bin/veskstub"))
EMULATOR = ["qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"]
TIMEOUT = 30


def checksum(body):
    return sum(body) % 256


def frame(body):
    """The wire form of BODY (bytes): "$body#xx"."""
    return b"$" + body + b"#" + b"%02x" % checksum(body)


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_frame(sock):
    """Bytes up to and including the next frame's checksum (an
    acknowledgement before it included); empty when the peer closed."""
    data = b""
    while b"#" not in data:
        chunk = sock.recv(1)
        if not chunk:
            return data
        data += chunk
    return data + recv_exactly(sock, 2)


def nothing_arrives(sock, seconds):
    """True when no byte arrives within SECONDS."""
    ready, _, _ = select.select([sock], [], [], seconds)
    return not ready


class Server:
    """veskstub with ARGS, listening on a free port of 127.0.0.1; always
    killed on exit from the with-block."""

    def __init__(self, *args):
        self.args = list(args)
        self.proc = None
        self.port = None

    def __enter__(self):
        self.proc = subprocess.Popen(EMULATOR + [VESKSTUB] + self.args + ["127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self.proc.stderr.readline().decode()
        match = re.fullmatch(r"Listening on port (\d+)\n", first)
        if not match:
            self.kill()
            raise RuntimeError("expected 'Listening on port N', got %r" % first)
        self.port = int(match.group(1))
        return self

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)

    def finish(self):
        """Waits for the exit; returns (exit code, rest of stderr)."""
        out, err = self.proc.communicate(timeout=TIMEOUT)
        return self.proc.returncode, err.decode()

    def stop(self):
        """Kills the server; returns what it wrote to stderr."""
        self.kill()
        return self.proc.stderr.read().decode()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __exit__(self, *exc):
        self.kill()
        return False


def report(name, failures):
    for failure in failures:
        print("FAIL " + failure)
    print("%s: %s" % (name, "failed" if failures else "passed"))
    return 1 if failures else 0
