"""The non-stop session whose record veskmimic replays, notifications included.

The debugger's side is one function, play(), run both against veskstub in
the guest (which records the session itself with --record) and against
veskmimic replaying that record: every packet it sends follows from what it
received, so the two runs send the same bytes.  The program stops on a
SIGTRAP and then exits; each stop reaches the debugger as a "%Stop:"
notification, acknowledged with "vStopped", in acknowledgement mode, where
replies are acknowledged and notifications are not.

non-stop-session.log is such a record, made by record_non_stop_session.py.
"""

from __future__ import annotations

import os
import socket
from dataclasses import dataclass

from vesk_binary import RspClient, parse_stop_reply

HERE = os.path.dirname(os.path.abspath(__file__))
LOG = os.path.join(HERE, "non-stop-session.log")
TIMEOUT = 60
# vesk-inferior's steps: a SIGTRAP, then the exit.
PROGRAM_SCRIPT = ["trap", "exit", "3"]
SIGTRAP_NUMBER = 0x05       # the protocol's numbering


class TappedSocket:
    """A socket that keeps every byte sent and received through it."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.sent = b""
        self.received = b""

    def fileno(self) -> int:
        return self.sock.fileno()

    def sendall(self, data: bytes) -> None:
        self.sock.sendall(data)
        self.sent += data

    def recv(self, size: int) -> bytes:
        data = self.sock.recv(size)
        self.received += data
        return data

    def close(self) -> None:
        self.sock.close()


@dataclass
class Session:
    sent: bytes
    received: bytes
    notifications: list[bytes]


def expect(reply: bytes, wanted: bytes, packet: bytes) -> None:
    if reply != wanted:
        raise AssertionError(f"{packet!r} got {reply!r}, not {wanted!r}")


def play(sock: socket.socket) -> Session:
    """The debugger's side of the session over SOCK; what crossed it."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tap = TappedSocket(sock)
    c = RspClient(tap, timeout=TIMEOUT)
    c.request(b"qSupported:multiprocess+")
    expect(c.request(b"QNonStop:1"), b"OK", b"QNonStop:1")
    # The program's first stop is queued by "?" and handed out as its reply.
    c.stop_reply(c.request(b"?"))
    expect(c.request(b"vStopped"), b"OK", b"vStopped")
    notes = []
    for _ in ("trap", "exit"):
        expect(c.request(b"vCont;c"), b"OK", b"vCont;c")
        notes.append(c.wait_notification())
        expect(c.request(b"vStopped"), b"OK", b"vStopped")
    return Session(tap.sent, tap.received, notes)


def check_notifications(test, notes: list[bytes]) -> None:
    """The two stops of the session, as notifications: the SIGTRAP, then
    the exit with status 3."""
    test.assertEqual(len(notes), 2, notes)
    trap, end = notes
    test.assertTrue(trap.startswith(b"Stop:T"), trap)
    stop = parse_stop_reply(trap[len(b"Stop:"):])
    test.assertEqual(stop.signal, SIGTRAP_NUMBER, trap)
    test.assertTrue(end.startswith(b"Stop:W03;process:"), end)
    test.assertEqual(int(end.split(b":")[-1], 16), stop.thread[0], end)


def record(vm, stub: str, inferior: str) -> tuple[Session, bytes]:
    """play() against STUB (a file here, copied into the guest) debugging
    INFERIOR (a path in the guest); the live session and the server's
    record of it."""
    from vesk_client import stub_server  # needs the VM helpers

    path = f"/tmp/vesk-non-stop-record-{os.getpid()}.log"
    try:
        with stub_server(vm, [f"--record={path}", ":0", inferior, *PROGRAM_SCRIPT],
                         stub=stub) as srv:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=TIMEOUT) as sock:
                live = play(sock)
            # Without extended mode the server ends once its debugger has
            # gone and nothing is left to debug; its record is complete then.
            ended = srv.wait(TIMEOUT)
            if not ended.ok:
                raise AssertionError(f"veskstub ended with {ended.status}\n{srv.describe()}")
        res = vm.run(["cat", path], timeout=TIMEOUT)
        if not res.ok:
            raise AssertionError(f"cannot read the record: {res}")
        return live, res.stdout
    finally:
        vm.run(["rm", "-f", path], timeout=TIMEOUT)


def replay(log_path: str) -> tuple[Session, dict]:
    """play() against veskmimic replaying LOG_PATH; the session and
    veskmimic's exit status and standard error."""
    from replay_peer import connect, mimic

    with mimic(log_path) as (port, result):
        with connect(port) as sock:
            session = play(sock)
    return session, result
