"""Helpers for host-driven tests of our AArch64 programs (the binary lane).

The programs run on the host under qemu-user (user-mode emulation, with the
cross toolchain's runtime as the library root); no VM is involved, so these
tests suit command-line behaviour, output texts and protocol exchanges over
TCP on 127.0.0.1 -- but not ptrace, which qemu-user does not emulate.

CTest (vesk_binary_test in tests/CMakeLists.txt) sets:
  VESK_TEST_TIMEOUT       the test's timeout; importing this module arms
                          vesk_watchdog, which dumps every thread's traceback
                          shortly before it
  VESK_STUB, VESK_MIMIC   the built programs
  VESK_LIB_DIR            the build tree's lib/ (vesklib and the .o deliverables)
  VESK_QEMU_USER          qemu-aarch64-static
  VESK_SYSROOT            /usr/aarch64-linux-gnu

Example:
    res = run_aarch64(STUB, ["--help"])
    assert res.returncode == 0 and res.stdout.startswith(b"Usage:")

    with Aarch64Server(STUB, ["--once", "127.0.0.1:0"], ready=rb"Listening on port (\\d+)") as srv:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
            s.sendall(frame(b"qSupported"))
"""

from __future__ import annotations

import contextlib
import os
import re
import select
import signal
import socket
import struct
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import vesk_watchdog  # noqa: F401  (a hung test dumps its tracebacks)

QEMU_USER = os.environ.get("VESK_QEMU_USER", "qemu-aarch64-static")
SYSROOT = os.environ.get("VESK_SYSROOT", "/usr/aarch64-linux-gnu")
STUB = os.environ.get("VESK_STUB", "")
# The server the session scripts drive: VESK_STUB, else the debug build's.
SESSION_STUB = STUB or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "build/debug/bin/veskstub")
MIMIC = os.environ.get("VESK_MIMIC", "")
LIB_DIR = os.environ.get("VESK_LIB_DIR", "")


def aarch64_command(program: str, args: list[str] | tuple[str, ...] = ()) -> list[str]:
    return [QEMU_USER, "-L", SYSROOT, program, *args]


def run_aarch64(program: str, args: list[str] | tuple[str, ...] = (), *, input: bytes | None = None,
                timeout: float = 60, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs an AArch64 program to completion; stdout and stderr are captured as bytes."""
    return subprocess.run(aarch64_command(program, args), input=input, capture_output=True,
                          timeout=timeout, env=env, check=False)


class Aarch64Server:
    """An AArch64 program running in the background for the length of a with-block.

    With ready, a regular expression (bytes), waits until the program's
    stderr or stdout matches it; its first group, if any, becomes .port.
    Leaving the block kills the program's whole process group.
    """

    def __init__(self, program: str, args: list[str], *, ready: bytes | None = None,
                 ready_timeout: float = 60, env: dict[str, str] | None = None) -> None:
        self.cmd = aarch64_command(program, args)
        self.ready = re.compile(ready) if ready else None
        self.ready_timeout = ready_timeout
        self.env = env
        self.proc: subprocess.Popen | None = None
        self.output = b""
        self.port: int | None = None

    def __enter__(self) -> "Aarch64Server":
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self.env,
                                     start_new_session=True)
        if self.ready is not None:
            try:
                self._wait_ready()
            except BaseException:
                self.__exit__(None, None, None)
                raise
        return self

    def _wait_ready(self) -> None:
        m = self.wait_output(self.ready, self.ready_timeout)
        if m.groups():
            self.port = int(m.group(1))

    def wait_output(self, pattern: bytes | re.Pattern, timeout: float = 60,
                    start: int = 0) -> re.Match:
        """Reads the program's output until pattern matches it from offset start on.

        Returns the match; raises TimeoutError (with the output so far) if it
        does not come within timeout, RuntimeError if the program ends first.
        """
        if isinstance(pattern, bytes):
            pattern = re.compile(pattern)
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            m = pattern.search(self.output, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.cmd} printed no {pattern.pattern!r} in "
                                   f"{timeout} s; output: {self.output!r}")
            r, _, _ = select.select([fd], [], [], min(left, 1.0))
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise RuntimeError(f"{self.cmd} ended before printing {pattern.pattern!r} "
                                       f"(status {self.proc.wait(10)}); output: {self.output!r}")
                self.output += chunk

    def read_rest(self, timeout: float = 30) -> bytes:
        """Waits for the program to end and returns all it printed."""
        out, _ = self.proc.communicate(timeout=timeout)
        self.output += out or b""
        return self.output

    def __exit__(self, *exc) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.wait(timeout=30)
        if self.proc.stdout:
            self.proc.stdout.close()


def frame(body: bytes) -> bytes:
    """A remote-protocol packet: "$" body "#" and the checksum in two hex digits."""
    return b"$" + body + b"#%02x" % (sum(body) & 0xFF)


def recv_exactly(sock: socket.socket, count: int) -> bytes:
    """Reads COUNT bytes, or fewer if the peer closes first (the socket's
    own timeout bounds every wait)."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def listening_addresses(port: int) -> set[str]:
    """Local addresses listening on TCP port PORT, as /proc/net/tcp and tcp6
    show them (hexadecimal in the kernel's byte order: 127.0.0.1 is
    "0100007F", 0.0.0.0 "00000000")."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            addr, hexport = fields[1].split(":")
            if int(hexport, 16) == port and fields[3] == "0A":  # 0A: LISTEN
                found.add(addr)
    return found


LOOPBACK_ADDRESSES = {"0100007F", "00000000000000000000000001000000"}
WILDCARD_ADDRESSES = {"00000000", "00000000000000000000000000000000"}


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ELF header fields, enough to tell what kind of file the build produced.
EM_AARCH64 = 183
ET_REL, ET_EXEC, ET_DYN = 1, 2, 3
PT_INTERP, PT_DYNAMIC = 3, 2
DT_NEEDED, DT_STRTAB, DT_SONAME = 1, 5, 14


@dataclass
class ElfInfo:
    elf_class: int      # 2: 64-bit
    data: int           # 1: little-endian
    machine: int
    type: int
    interpreter: str | None
    needed: list[str]
    soname: str | None
    first_load: int = 0     # link-time address of the first PT_LOAD segment


def elf_info(path: str | os.PathLike) -> ElfInfo:
    """Parses the header, program headers and dynamic section of a 64-bit LE ELF file."""
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path}: not an ELF file")
    elf_class, endian = data[4], data[5]
    if elf_class != 2 or endian != 1:
        return ElfInfo(elf_class, endian, 0, 0, None, [], None)
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    e_phoff, = struct.unpack_from("<Q", data, 0x20)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 0x36)
    interp = None
    dynamic = None
    loads = []
    for i in range(e_phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from(
            "<IIQQQQ", data, e_phoff + i * e_phentsize)
        if p_type == PT_INTERP:
            interp = data[p_offset:p_offset + p_filesz].rstrip(b"\0").decode()
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
        elif p_type == 1:  # PT_LOAD
            loads.append((p_vaddr, p_offset, p_filesz))
    needed, soname = [], None
    if dynamic:
        entries = [struct.unpack_from("<qQ", data, dynamic[0] + j)
                   for j in range(0, dynamic[1], 16)]
        strtab_addr = next((v for t, v in entries if t == DT_STRTAB), None)
        strtab = None
        for vaddr, off, size in loads:
            if strtab_addr is not None and vaddr <= strtab_addr < vaddr + size:
                strtab = strtab_addr - vaddr + off

        def string_at(o: int) -> str:
            end = data.index(b"\0", strtab + o)
            return data[strtab + o:end].decode()

        if strtab is not None:
            needed = [string_at(v) for t, v in entries if t == DT_NEEDED]
            soname = next((string_at(v) for t, v in entries if t == DT_SONAME), None)
    first_load = min((vaddr for vaddr, _, _ in loads), default=0)
    return ElfInfo(elf_class, endian, e_machine, e_type, interp, needed, soname, first_load)


# ------------------------------------------------------------ remote protocol

def checksum(body: bytes) -> int:
    return sum(body) & 0xFF


@dataclass
class Token:
    direction: str
    kind: str           # "ack", "nak", "interrupt", "packet", "notification", "noise"
    body: bytes = b""
    checksum_ok: bool = True


class StreamParser:
    """Splits one direction's bytes into acknowledgements, frames and noise."""

    def __init__(self, direction: str) -> None:
        self.direction = direction
        self.pending = b""

    def feed(self, data: bytes) -> list[Token]:
        self.pending += data
        tokens = []
        while self.pending:
            c = self.pending[:1]
            if c in (b"$", b"%"):
                end = self.pending.find(b"#")
                if end < 0 or len(self.pending) < end + 3:
                    break  # the rest of the frame comes in a later chunk
                body = self.pending[1:end]
                digits = self.pending[end + 1:end + 3]
                try:
                    ok = int(digits, 16) == checksum(body)
                except ValueError:
                    ok = False
                kind = "packet" if c == b"$" else "notification"
                tokens.append(Token(self.direction, kind, body, ok))
                self.pending = self.pending[end + 3:]
                continue
            kind = {b"+": "ack", b"-": "nak", b"\x03": "interrupt"}.get(c, "noise")
            tokens.append(Token(self.direction, kind, c))
            self.pending = self.pending[1:]
        return tokens

    def leftover(self) -> bytes:
        return self.pending


def decode_rle(body: bytes) -> bytes:
    """A received body with its run-length encoding expanded: a byte, "*"
    and a count character c stand for the byte and c - 29 more copies."""
    out = bytearray()
    i = 0
    while i < len(body):
        if body[i:i + 1] == b"*" and out and i + 1 < len(body):
            out += out[-1:] * (body[i + 1] - 29)
            i += 2
        else:
            out.append(body[i])
            i += 1
    return bytes(out)


def escape_binary(data: bytes) -> bytes:
    """Binary data of a packet: "$", "#", "}" and "*" travel as "}" and the
    byte XORed with 0x20."""
    out = bytearray()
    for b in data:
        if b in b"$#}*":
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    return bytes(out)


def unescape_binary(data: bytes) -> bytes:
    """Binary data of a reply: "}" escapes the next byte, XORed with 0x20."""
    out = bytearray()
    it = iter(data)
    for b in it:
        out.append(next(it) ^ 0x20 if b == 0x7D else b)
    return bytes(out)


def hex_text(data: bytes | str) -> bytes:
    """Bytes as the protocol's lowercase hexadecimal text."""
    if isinstance(data, str):
        data = data.encode()
    return data.hex().encode()


def vrun_packet(argv: list[str] | tuple[str, ...]) -> bytes:
    """"vRun;" and the program and its arguments, each hex-encoded."""
    return b"vRun;" + b";".join(hex_text(a) for a in argv)


def parse_thread_id(text: bytes) -> tuple[int | None, int]:
    """A thread id as (process id or None, thread id): "p1f.20" gives
    (0x1f, 0x20), "20" gives (None, 0x20); "-1" stands for all."""
    def number(t: bytes) -> int:
        return -1 if t == b"-1" else int(t, 16)
    if text.startswith(b"p"):
        pid, dot, lwp = text[1:].partition(b".")
        if not dot:
            raise ValueError(f"thread id without '.': {text!r}")
        return number(pid), number(lwp)
    return None, number(text)


# Stop-reply keys that say why the thread stopped (the rest are registers,
# "thread", "core", "library" and the like).
STOP_REASONS = (b"watch", b"rwatch", b"awatch", b"swbreak", b"hwbreak", b"fork", b"vfork",
                b"vforkdone", b"exec", b"create", b"syscall_entry", b"syscall_return")


@dataclass
class StopReply:
    """A stop reply ("T", "S", "W", "X", "w" or "N") taken apart."""
    body: bytes
    kind: str
    signal: int | None = None          # T, S, X
    exit_code: int | None = None       # W, w
    process: int | None = None         # W, X with multi-process: ";process:PID"
    thread: tuple[int | None, int] | None = None
    reason: str | None = None          # "fork", "exec", "swbreak", ...
    reason_value: bytes = b""          # the child's thread id, the exec'd path (hex), ...
    registers: dict[int, bytes] = field(default_factory=dict)
    fields: dict[str, bytes] = field(default_factory=dict)

    def register(self, number: int) -> int:
        """An expedited register's value (little-endian target)."""
        return int.from_bytes(self.registers[number], "little")

    @property
    def exited(self) -> bool:
        return self.kind in ("W", "X")


def parse_stop_reply(body: bytes) -> StopReply:
    """Takes a stop reply apart; ValueError if body is none."""
    if not body or body[:1] not in b"TSWXwN":
        raise ValueError(f"not a stop reply: {body!r}")
    kind = chr(body[0])
    reply = StopReply(body, kind)
    if kind == "N":
        return reply
    head, _, rest = body[1:].partition(b";")
    if kind in "TS":
        reply.signal = int(body[1:3], 16)
        rest = body[3:] if kind == "T" else b""
    elif kind == "X":
        reply.signal = int(head, 16)
    elif kind == "W":
        reply.exit_code = int(head, 16)
    elif kind == "w":
        reply.exit_code = int(head, 16)
        reply.thread = parse_thread_id(rest)
        return reply
    for item in rest.split(b";"):
        if not item:
            continue
        key, _, value = item.partition(b":")
        reply.fields[key.decode(errors="replace")] = value
        if key == b"thread":
            reply.thread = parse_thread_id(value)
        elif key == b"process":
            reply.process = int(value, 16)
        elif key in STOP_REASONS:
            reply.reason, reply.reason_value = key.decode(), value
        elif all(c in b"0123456789abcdefABCDEF" for c in key):
            reply.registers[int(key, 16)] = bytes.fromhex(value.decode())
    return reply


class ProtocolError(Exception):
    pass


class RspClient:
    """The debugger's end of one remote-protocol connection, for tests.

    Sends packets with their checksum and waits for the acknowledgement
    (retransmitting after "-"), reads reply frames, checks their checksum,
    acknowledges them and expands their run-length encoding; in
    no-acknowledgement mode neither side acknowledges.  Notifications ("%")
    are kept in .notifications, console output ("O" packets) met while
    waiting for a stop in .console.  Every wait is bounded by .timeout (or
    the call's own), and a hung wait raises TimeoutError saying what it
    waited for and what it had read.

        with RspClient.connect(port) as c:
            c.start_noack()
            stop = c.stop_reply(c.request(vrun_packet([prog, "exit", "3"])))
            c.send(b"c")
            assert c.wait_stop().exit_code == 3
    """

    def __init__(self, sock: socket.socket, *, timeout: float = 60) -> None:
        self.sock = sock
        self.timeout = timeout
        self.noack = False
        self.parser = StreamParser("server")
        self.tokens: list[Token] = []
        self.notifications: list[bytes] = []
        self.console = b""
        self.received = b""   # everything read, for failure messages

    @classmethod
    def connect(cls, port: int, host: str = "127.0.0.1", *, timeout: float = 60) -> "RspClient":
        sock = socket.create_connection((host, port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return cls(sock, timeout=timeout)

    def __enter__(self) -> "RspClient":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.sock.close()

    def _token(self, deadline: float, waiting_for: str) -> Token:
        while not self.tokens:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {waiting_for} from the server; read so far: "
                                   f"{self.received[-400:]!r}")
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                raise ConnectionError(f"the server closed the connection while we waited for "
                                      f"{waiting_for}; read so far: {self.received[-400:]!r}")
            self.received += data
            self.tokens += self.parser.feed(data)
        return self.tokens.pop(0)

    def _deadline(self, timeout: float | None) -> float:
        return time.monotonic() + (self.timeout if timeout is None else timeout)

    def send(self, body: bytes, *, timeout: float | None = None) -> None:
        """Sends one packet; in acknowledgement mode, until it is acknowledged."""
        deadline = self._deadline(timeout)
        for _ in range(10):
            self.sock.sendall(frame(body))
            if self.noack:
                return
            t = self._token(deadline, f"acknowledgement of {body[:60]!r}")
            if t.kind == "ack":
                return
            if t.kind != "nak":
                raise ProtocolError(f"{t.kind} {t.body[:60]!r} where the acknowledgement of "
                                    f"{body[:60]!r} belonged")
        raise ProtocolError(f"{body[:60]!r} refused ten times")

    def receive(self, *, timeout: float | None = None, what: str = "reply") -> bytes:
        """The next reply's body, run-length encoding expanded."""
        deadline = self._deadline(timeout)
        while True:
            t = self._token(deadline, what)
            if t.kind == "notification":
                self.notifications.append(decode_rle(t.body))
                continue
            if t.kind != "packet":
                raise ProtocolError(f"server sent {t.kind} {t.body!r} while we waited for {what}")
            if not t.checksum_ok:
                if self.noack:
                    raise ProtocolError(f"reply with a bad checksum: {t.body!r}")
                self.sock.sendall(b"-")
                continue
            if not self.noack:
                self.sock.sendall(b"+")
            return decode_rle(t.body)

    def request(self, body: bytes, *, timeout: float | None = None) -> bytes:
        """Sends a packet and returns the body of its reply."""
        self.send(body, timeout=timeout)
        return self.receive(timeout=timeout, what=f"reply to {body[:60]!r}")

    def no_reply_within(self, seconds: float) -> bool:
        """True when nothing arrives within seconds (for packets that get
        none), the server closing the connection included."""
        try:
            t = self._token(time.monotonic() + seconds, "anything")
        except (TimeoutError, ConnectionError):
            return True
        self.tokens.insert(0, t)
        return False

    def wait_notification(self, *, timeout: float | None = None) -> bytes:
        """The body of the next notification ("Stop:T..."), kept or new."""
        deadline = self._deadline(timeout)
        while not self.notifications:
            t = self._token(deadline, "a notification")
            if t.kind != "notification":
                raise ProtocolError(f"server sent {t.kind} {t.body!r} while we waited "
                                    f"for a notification")
            self.notifications.append(decode_rle(t.body))
        return self.notifications.pop(0)

    def start_noack(self) -> bytes:
        reply = self.request(b"QStartNoAckMode")
        if reply == b"OK":
            self.noack = True
        return reply

    def interrupt(self) -> None:
        """The interrupt byte, sent outside any packet."""
        self.sock.sendall(b"\x03")

    @staticmethod
    def stop_reply(body: bytes) -> StopReply:
        try:
            return parse_stop_reply(body)
        except ValueError:
            raise ProtocolError(f"expected a stop reply, got {body!r}") from None

    def wait_stop(self, *, timeout: float | None = None) -> StopReply:
        """The next stop reply, after any console-output packets."""
        while True:
            body = self.receive(timeout=timeout, what="a stop reply")
            if body.startswith(b"O") and body != b"OK":
                self.console += bytes.fromhex(body[1:].decode())
                continue
            return self.stop_reply(body)

    def resume(self, body: bytes = b"c", *, timeout: float | None = None) -> StopReply:
        """Sends a resume packet and waits for the stop it ends with."""
        self.send(body, timeout=timeout)
        return self.wait_stop(timeout=timeout)


def report_failures(what, failures):
    """Prints each failure and the verdict of a session script; returns its
    exit status."""
    for failure in failures:
        print("FAIL " + failure)
    print("%s: %s" % (what, "failed" if failures else "passed"))
    return 1 if failures else 0
