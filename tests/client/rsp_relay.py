"""A recording relay between a debugger on the host and a server it cannot
reach directly, and a checker of the recorded remote-protocol exchange.

The relay listens on 127.0.0.1, takes one debugger connection, and copies
bytes both ways between it and an upstream: a TCP socket (a forwarded port),
the host end of a virtio-serial port, or a program's standard input and
output in the guest (GuestStdio).  Every chunk is recorded in arrival order
with its direction, so that a test can check afterwards that each packet the
debugger sent was answered by exactly one well-formed frame.

    with Relay(lambda: socket.create_connection(("127.0.0.1", port))) as relay:
        run_lldb([f"gdb-remote 127.0.0.1:{relay.port}"])
    problems = check_exchange(relay.log)
"""

from __future__ import annotations

import select
import socket
import threading

from vesk_binary import StreamParser, Token, frame  # tests/binary, on PYTHONPATH
from vesk_vm import GuestProcess

CLIENT, SERVER = "client", "server"


class SocketUpstream:
    """A connected socket as the relay's upstream."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def fileno(self) -> int:
        return self.sock.fileno()

    def read(self) -> bytes | None:
        """The bytes available now; None at the end of the stream."""
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            return None
        return data or None

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        self.sock.close()


class GuestStdio:
    """A guest program's standard input and output as the relay's upstream.

    Closing it closes the program's standard input (the program reads end of
    file); the program itself stays under its GuestProcess handle.
    """

    def __init__(self, proc: GuestProcess) -> None:
        self.proc = proc
        self.taken = 0

    def fileno(self) -> int:
        return self.proc.sock.fileno()

    def read(self) -> bytes | None:
        self.proc.pump(0)
        data = bytes(self.proc.stdout[self.taken:])
        self.taken = len(self.proc.stdout)
        if not data and self.proc.status is not None:
            return None
        return data

    def send(self, data: bytes) -> None:
        self.proc.write(data)

    def close(self) -> None:
        try:
            self.proc.close_stdin()
        except OSError:
            pass


class Relay:
    """Relays one debugger connection to the upstream that open() returns.

    preamble, if given, is a packet body the relay itself sends upstream
    before the debugger's first byte (acknowledging the reply); its reply
    frame is kept in .preamble_reply.  When nothing moves either way for
    idle seconds the relay closes both sides, which ends the debugger's
    session.  The whole exchange, preamble included,
    is in .log as (direction, bytes) in arrival order.
    """

    def __init__(self, open_upstream, *, preamble: bytes | None = None,
                 timeout: float = 120, idle: float = 15) -> None:
        self.open_upstream = open_upstream
        self.preamble = preamble
        self.preamble_reply: bytes | None = None
        self.timeout = timeout
        self.idle = idle
        # The relay ended the session because nothing moved for idle seconds.
        self.went_idle = False
        self.log: list[tuple[str, bytes]] = []
        self.error: BaseException | None = None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(timeout)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "Relay":
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.listener.close()
        self.thread.join(self.timeout + 30)

    def wait(self) -> None:
        """Waits until the debugger has gone and the upstream is closed."""
        self.thread.join(self.timeout + 30)
        if self.thread.is_alive():
            raise TimeoutError("the relay is still copying")
        if self.error is not None:
            raise self.error

    def _run(self) -> None:
        try:
            client, _ = self.listener.accept()
        except OSError as e:
            self.error = e
            return
        upstream = None
        try:
            upstream = self.open_upstream()
            if self.preamble is not None:
                self._send_preamble(upstream)
            self._copy(client, upstream)
        except BaseException as e:  # reported by wait()
            self.error = e
        finally:
            client.close()
            if upstream is not None:
                upstream.close()

    def _send_preamble(self, upstream) -> None:
        packet = frame(self.preamble)
        self.log.append((CLIENT, packet))
        upstream.send(packet)
        got = b""
        while not (b"#" in got and len(got) >= got.index(b"#") + 3):
            r, _, _ = select.select([upstream], [], [], self.timeout)
            chunk = upstream.read() if r else None
            if not chunk:
                raise RuntimeError(f"no reply to the preamble {self.preamble!r}; got {got!r}")
            got += chunk
        self.log.append((SERVER, got))
        reply = got[got.index(b"$"):]
        self.preamble_reply = reply[1:reply.index(b"#")]
        self.log.append((CLIENT, b"+"))
        upstream.send(b"+")

    def _copy(self, client: socket.socket, upstream) -> None:
        while True:
            r, _, _ = select.select([client, upstream], [], [], self.idle)
            if not r:
                # Both sides wait for each other (a debugger may sit idle
                # after its handshake): end the session, which the
                # exchange check then judges -- a packet left unanswered
                # shows there.
                self.went_idle = True
                return
            if client in r:
                data = client.recv(65536)
                if not data:
                    return
                self.log.append((CLIENT, data))
                upstream.send(data)
            if upstream in r:
                data = upstream.read()
                if data is None:
                    return
                if data:
                    self.log.append((SERVER, data))
                    client.sendall(data)


# ------------------------------------------------------------ the exchange

def tokens_of(log: list[tuple[str, bytes]]) -> tuple[list[Token], dict[str, bytes]]:
    """The tokens of both directions in arrival order, and each direction's
    unfinished bytes at the end."""
    parsers = {CLIENT: StreamParser(CLIENT), SERVER: StreamParser(SERVER)}
    tokens = []
    for direction, data in log:
        tokens += parsers[direction].feed(data)
    return tokens, {d: p.leftover() for d, p in parsers.items()}


# Packets the server answers with no reply at all: the kill and restart
# packets end or replace the session instead.
NO_REPLY = (b"k", b"R")


def check_exchange(log: list[tuple[str, bytes]]) -> list[str]:
    """What is wrong with the recorded exchange, as readable lines.

    Every frame, both ways, has a correct checksum; the server sends no
    noise and never asks for a retransmission; each packet of the debugger
    is acknowledged once (until no-acknowledgement mode is agreed) and
    answered by exactly one reply frame before the debugger's next packet;
    a final kill or restart may go unanswered.
    """
    tokens, leftover = tokens_of(log)
    problems = [f"{d} stream ends in the middle of a frame: {rest!r}"
                for d, rest in leftover.items() if rest]
    problems += [f"{t.direction} frame with a bad checksum: {t.body!r}"
                 for t in tokens if t.kind in ("packet", "notification") and not t.checksum_ok]
    problems += [f"server sent {t.kind} {t.body!r}"
                 for t in tokens if t.direction == SERVER and t.kind in ("noise", "nak")]

    # Group the server's tokens by the debugger packet they follow.
    rounds: list[tuple[Token, list[Token]]] = []
    for t in tokens:
        if t.direction == CLIENT and t.kind == "packet":
            rounds.append((t, []))
        elif t.direction == SERVER:
            if not rounds:
                problems.append(f"server sent {t.kind} {t.body!r} before any packet")
            else:
                rounds[-1][1].append(t)

    noack = False
    for i, (packet, answer) in enumerate(rounds):
        replies = [t for t in answer if t.kind == "packet"]
        acks = [t for t in answer if t.kind == "ack"]
        last = i == len(rounds) - 1
        allowed = (0, 1) if last and packet.body in NO_REPLY else (1,)
        if len(replies) not in allowed:
            problems.append(f"packet {packet.body!r} got {len(replies)} reply frames: "
                            f"{[r.body for r in replies]!r}")
        if len(acks) != (0 if noack else 1):
            problems.append(f"packet {packet.body!r} got {len(acks)} acknowledgements "
                            f"({'no-ack' if noack else 'ack'} mode)")
        if packet.body == b"QStartNoAckMode" and replies and replies[0].body == b"OK":
            noack = True
    return problems


def client_packets(log: list[tuple[str, bytes]]) -> list[bytes]:
    tokens, _ = tokens_of(log)
    return [t.body for t in tokens if t.direction == CLIENT and t.kind == "packet"]


def describe(log: list[tuple[str, bytes]], limit: int = 60) -> str:
    """The exchange, one chunk a line, for failure messages."""
    lines = [f"{'->' if d == CLIENT else '<-'} {data[:200]!r}" for d, data in log[:limit]]
    if len(log) > limit:
        lines.append(f"... {len(log) - limit} more chunks")
    return "\n".join(lines)
