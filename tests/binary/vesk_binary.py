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
from dataclasses import dataclass
from pathlib import Path

import vesk_watchdog  # noqa: F401  (a hung test dumps its tracebacks)

QEMU_USER = os.environ.get("VESK_QEMU_USER", "qemu-aarch64-static")
SYSROOT = os.environ.get("VESK_SYSROOT", "/usr/aarch64-linux-gnu")
STUB = os.environ.get("VESK_STUB", "")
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
    return ElfInfo(elf_class, endian, e_machine, e_type, interp, needed, soname)
