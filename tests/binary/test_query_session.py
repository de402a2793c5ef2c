#!/usr/bin/env python3
"""Query and set packets against the real veskstub, started with --multi and
no program: the "qSupported" reply and its order, the monitor commands with
their console output (help, a debug switch, an unknown command, a bad
debug-format word), settings that are refused whole when malformed, and
the monitor command "exit", which is answered "OK" before the server ends
with status 0.

The binary comes from VESK_STUB (default build/debug/bin/veskstub under the
repository root).  Exits non-zero on failure.
"""

import socket
import sys

import vesk_binary
from vesk_binary import Aarch64Server, frame

STUB = vesk_binary.SESSION_STUB
TIMEOUT = 30

HELP = [
    b"The following monitor commands are supported:\n",
    b"  set debug <0|1>\n",
    b"    Enable general debugging messages\n",
    b"  set debug-hw-points <0|1>\n",
    b"    Enable h/w breakpoint/watchpoint debugging messages\n",
    b"  set remote-debug <0|1>\n",
    b"    Enable remote protocol debugging messages\n",
    b"  set event-loop-debug <0|1>\n",
    b"    Enable event loop debugging messages\n",
    b"  set debug-format option1[,option2,...]\n",
    b"    Add additional information to debugging messages\n",
    b"    Options: all, none",
    b", timestamp",
    b"\n",
    b"  exit\n",
    b"    Quit Veskstub\n",
]

# Whatever the target serves, these come first, and these end the list
# (memory tagging only where the processor has it).
SUPPORTED_HEAD = (b"PacketSize=47ff;QPassSignals+;QProgramSignals+;QStartupWithShell+;"
                  b"QEnvironmentHexEncoded+;QEnvironmentReset+;QEnvironmentUnset+;"
                  b"QSetWorkingDir+")
SUPPORTED_ALWAYS = [b"qXfer:features:read+", b"QStartNoAckMode+", b"qXfer:threads:read+",
                    b"BreakpointCommands+", b"Qbtrace:bts+", b"qXfer:btrace-conf:read+",
                    b"vContSupported+", b"QThreadEvents+", b"no-resumed+"]


class Peer:
    """Our end of the connection: frames out, frame bodies in."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def _byte(self):
        if not self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.pending = chunk
        b, self.pending = self.pending[:1], self.pending[1:]
        return b

    def body(self):
        """The next frame's body, run-length expanded; acknowledgements
        before it are skipped.  The checksum is checked."""
        while self._byte() != b"$":
            pass
        raw = b""
        while (c := self._byte()) != b"#":
            raw += c
        digits = self._byte() + self._byte()
        if int(digits, 16) != sum(raw) & 0xFF:
            raise ValueError(f"bad checksum on {raw!r}")
        out = b""
        i = 0
        while i < len(raw):
            if raw[i:i + 1] == b"*" and out:
                out += out[-1:] * (raw[i + 1] - 29)
                i += 2
            else:
                out += raw[i:i + 1]
                i += 1
        return out

    def send(self, body, ack):
        self.sock.sendall(frame(body))
        reply = self.body()
        if ack:
            self.sock.sendall(b"+")
        return reply

    def monitor(self, command):
        """Console texts and the final reply of a monitor command (no-ack
        mode)."""
        self.sock.sendall(frame(b"qRcmd," + command.hex().encode()))
        console = []
        while (reply := self.body()).startswith(b"O") and reply != b"OK":
            console.append(bytes.fromhex(reply[1:].decode()))
        return console, reply


def check(failures, name, got, want):
    if got != want:
        failures.append(f"{name}: expected {want!r}, got {got!r}")


def check_supported(failures, reply):
    if not reply.startswith(SUPPORTED_HEAD):
        failures.append(f"qSupported: does not begin with the fixed part: {reply!r}")
    features = reply.split(b";")
    positions = []
    for feature in SUPPORTED_ALWAYS:
        if feature not in features:
            failures.append(f"qSupported: {feature!r} missing from {reply!r}")
        else:
            positions.append(features.index(feature))
    if positions != sorted(positions):
        failures.append(f"qSupported: features out of order: {reply!r}")


def session(peer, failures):
    check_supported(failures, peer.send(b"qSupported:multiprocess+;swbreak+;xmlRegisters=i386",
                                        True))
    check(failures, "thread list with nothing debugged", peer.send(b"qfThreadInfo", True), b"E01")
    check(failures, "no-ack mode", peer.send(b"QStartNoAckMode", True), b"OK")

    check(failures, "monitor help", peer.monitor(b"help"), (HELP, b"OK"))
    check(failures, "monitor set debug", peer.monitor(b"set debug 0"),
          ([b"Debug output disabled.\n"], b"OK"))
    check(failures, "unknown monitor command", peer.monitor(b"frobnicate"),
          ([b"Unknown monitor command.\n\n"] + HELP, b"E01"))
    check(failures, "bad debug-format word", peer.monitor(b"set debug-format bogus"),
          ([b"Unknown debug-format argument: \"bogus\"\n"] + HELP, b"E01"))

    refused = [
        ("signal list that is not hex", b"QPassSignals:3;zz", b"E01"),
        ("working directory of an unknown user",
         b"QSetWorkingDir:" + b"~no-such-vesk-user/x".hex().encode(), b"E01"),
        ("environment entry without '='",
         b"QEnvironmentHexEncoded:" + b"NOEQ".hex().encode(), b"E01"),
        ("unknown thread-events mode", b"QThreadEvents:2",
         b"E.Unknown thread-events mode requested: 2\n"),
    ]
    for name, body, want in refused:
        check(failures, name, peer.send(body, False), want)
    accepted = [
        ("signals", b"QPassSignals:e;f"),
        ("environment entry", b"QEnvironmentHexEncoded:" + b"VESK_T=1".hex().encode()),
        ("working directory", b"QSetWorkingDir:" + b"/tmp".hex().encode()),
    ]
    for name, body in accepted:
        check(failures, name, peer.send(body, False), b"OK")

    check(failures, "monitor exit", peer.monitor(b"exit"), ([], b"OK"))


def main():
    failures = []
    with Aarch64Server(STUB, ["--multi", "127.0.0.1:0"],
                       ready=rb"Listening on port (\d+)") as server:
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                session(Peer(sock), failures)
        except (OSError, ValueError) as err:
            failures.append(f"connection lost: {err!r}")
        try:
            output = server.read_rest(TIMEOUT)
            if server.proc.returncode != 0:
                failures.append(f"after 'exit' the server ended with status "
                                f"{server.proc.returncode}: {output!r}")
            bad_user = b"veskstub: Could not find a match for '~no-such-vesk-user'.\n"
            if bad_user not in output:
                failures.append(f"output: no {bad_user!r} in {output!r}")
        except Exception as err:  # the server did not end
            failures.append(f"after 'exit' the server did not end: {err!r}")

    return vesk_binary.report_failures("query session", failures)


if __name__ == "__main__":
    sys.exit(main())
