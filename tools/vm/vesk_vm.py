#!/usr/bin/env python3
"""The AArch64 VM of the target lane, driven from the host.

One QEMU system VM serves a whole test run: `boot` starts it and returns once
the guest answers, writing a state file (JSON) that every later command and
test reads; `stop` ends it.  Inside the guest, vesk-guestd (tools/vm/guestd.cc)
runs commands on request; it is reached through a QEMU user-network port
forward on 127.0.0.1.  The guest never initiates traffic: its network is
restricted and has no route out.

The build tree and the source tree are shared into the guest over virtio-9p
at the same absolute paths as on the host, so a test can name a built program
by its host path.  9p is slow (about 1 MB/s), so `put` copies a file into the
guest's tmpfs over the command channel instead; do that for anything big.

Used as a module by host-side tests (tests/client, tests/target) and as a
command by CTest and the tools/ scripts:

  vesk_vm.py boot  --state FILE [--owner-pid PID] [--forward HOSTPORT:GUESTPORT]...
  vesk_vm.py stop  --state FILE
  vesk_vm.py run   --state FILE [--timeout S] [--cwd DIR] [--env K=V]... [--copy] -- ARGV...
  vesk_vm.py put   --state FILE LOCAL GUESTPATH
  vesk_vm.py forward --state FILE GUESTPORT      (prints the host port)
  vesk_vm.py shell [--state FILE]                (interactive; boots a VM if none runs)

Only the Python standard library is used.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import json
import lzma
import gzip
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

TOOLS_VM = Path(__file__).resolve().parent
SOURCE_DIR = TOOLS_VM.parent.parent
SYSROOT = Path("/usr/aarch64-linux-gnu")
BUSYBOX = Path("/bin/busybox")  # busybox-static:arm64 installs it here
GUESTD_PORT = 7000
GUEST_ADDR = "10.0.2.15"

# Modules the guest needs: MMIO transport, serial ports, 9p over virtio, and
# the network device for port forwards.  Whatever the kernel has built in is
# skipped; the rest is loaded with its dependencies first.
WANTED_MODULES = ["virtio_mmio", "virtio_console", "9pnet_virtio", "9p", "virtio_net"]

# The runtime the cross toolchain links against: enough for our programs, the
# in-process agent and thread debugging.  Absent ones are skipped (libdl and
# libpthread are stubs in newer glibc).
RUNTIME_LIBS = [
    "ld-linux-aarch64.so.1", "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
    "librt.so.1", "libutil.so.1", "libresolv.so.2", "libstdc++.so.6", "libgcc_s.so.1",
    "libthread_db.so.1",
]

SERIAL_PORTS = ["vesk.serial0", "vesk.serial1"]

# Generous bounds: the machine is shared and the guest is fully emulated.
BOOT_TIMEOUT = float(os.environ.get("VESK_VM_BOOT_TIMEOUT", "240"))
MAX_LIFETIME = float(os.environ.get("VESK_VM_MAX_LIFETIME", str(3 * 3600)))


class VmError(Exception):
    pass


def log(msg: str) -> None:
    print(f"[vesk-vm] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- kernel

def cache_dir() -> Path:
    if os.environ.get("VESK_CACHE"):
        return Path(os.environ["VESK_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vesk"


def kernel_dir() -> Path:
    if os.environ.get("VESK_KERNEL_DIR"):
        return Path(os.environ["VESK_KERNEL_DIR"])
    out = subprocess.run([str(TOOLS_VM / "fetch-kernel"), "--offline"], check=False,
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise VmError(out.stderr.strip() or "no kernel cached; run tools/setup")
    return Path(out.stdout.strip())


def kernel_image(kdir: Path) -> Path:
    images = sorted((kdir / "boot").glob("vmlinuz-*"))
    if not images:
        raise VmError(f"no vmlinuz in {kdir}/boot")
    return images[-1]


def modules_root(kdir: Path) -> Path:
    roots = sorted((kdir / "lib" / "modules").iterdir())
    if not roots:
        raise VmError(f"no lib/modules in {kdir}")
    return roots[-1]


def module_name(path_or_name: str) -> str:
    name = os.path.basename(path_or_name)
    for suffix in (".xz", ".zst", ".gz"):
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    if name.endswith(".ko"):
        name = name[:-3]
    return name.replace("-", "_")


def read_module(path: Path) -> bytes:
    data = path.read_bytes()
    if path.suffix == ".xz":
        return lzma.decompress(data)
    if path.suffix == ".gz":
        return gzip.decompress(data)
    if path.suffix == ".zst":
        # No zstd in the standard library; the zstd tool is a setup package.
        return subprocess.run(["zstd", "-dc", str(path)], check=True,
                              capture_output=True, timeout=60).stdout
    return data


def elf_section(data: bytes, wanted: str) -> bytes:
    """Returns one section of a 64-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise VmError("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i: int):
        # name, type, flags, addr, offset, size
        return struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)

    strtab = header(shstrndx)
    names = data[strtab[4]: strtab[4] + strtab[5]]
    for i in range(shnum):
        h = header(i)
        end = names.index(b"\0", h[0])
        if names[h[0]:end].decode() == wanted:
            return data[h[4]: h[4] + h[5]]
    raise VmError(f"no {wanted} section")


def module_depends(ko: bytes) -> list[str]:
    for entry in elf_section(ko, ".modinfo").split(b"\0"):
        if entry.startswith(b"depends="):
            value = entry[len(b"depends="):].decode()
            return [module_name(d) for d in value.split(",") if d]
    return []


def resolve_modules(kdir: Path, wanted: list[str]) -> list[tuple[str, bytes]]:
    """The modules to insmod, dependencies first, as (name, uncompressed .ko)."""
    root = modules_root(kdir)
    builtin = set()
    builtin_list = root / "modules.builtin"
    if builtin_list.exists():
        builtin = {module_name(line) for line in builtin_list.read_text().split()}
    available = {}
    for path in (root / "kernel").rglob("*.ko*"):
        available[module_name(path.name)] = path

    order: list[tuple[str, bytes]] = []
    done: set[str] = set()

    def visit(name: str, chain: tuple[str, ...]) -> None:
        if name in done or name in builtin:
            return
        if name in chain:
            raise VmError(f"module dependency cycle: {' -> '.join(chain + (name,))}")
        if name not in available:
            raise VmError(f"kernel has no module {name} and does not build it in")
        ko = read_module(available[name])
        for dep in module_depends(ko):
            visit(dep, chain + (name,))
        done.add(name)
        order.append((name, ko))

    for name in wanted:
        visit(name, ())
    return order


# ---------------------------------------------------------------- initramfs

class Cpio:
    """Writes a newc cpio archive, the format the kernel unpacks."""

    def __init__(self) -> None:
        self.parts: list[bytes] = []
        self.ino = 1
        self.dirs: set[str] = set()

    def _entry(self, name: str, mode: int, data: bytes = b"", rdev: tuple[int, int] = (0, 0)) -> None:
        self.ino += 1
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(name) + 1, 0]
        head = b"070701" + b"".join(b"%08X" % f for f in fields)
        rec = head + name.encode() + b"\0"
        rec += b"\0" * (-len(rec) % 4)
        rec += data + b"\0" * (-len(data) % 4)
        self.parts.append(rec)

    def dir(self, name: str) -> None:
        name = name.strip("/")
        parts = name.split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, stat.S_IFDIR | 0o755)

    def file(self, name: str, data: bytes, mode: int = 0o644) -> None:
        name = name.strip("/")
        self.dir(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name: str, target: str) -> None:
        name = name.strip("/")
        self.dir(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, name: str, major: int, minor: int) -> None:
        name = name.strip("/")
        self.dir(os.path.dirname(name))
        self._entry(name, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def bytes(self) -> bytes:
        trailer = Cpio()
        trailer.ino = 0
        trailer._entry("TRAILER!!!", 0)
        out = b"".join(self.parts) + trailer.parts[0]
        return out + b"\0" * (-len(out) % 512)


def build_initramfs(kdir: Path, guestd: Path, out: Path) -> None:
    cpio = Cpio()
    for d in ("proc", "sys", "dev", "tmp", "run", "mnt", "root", "etc", "bin", "sbin",
              "usr/bin", "usr/sbin", "lib/modules"):
        cpio.dir(d)
    # The kernel opens /dev/console before devtmpfs is mounted.
    cpio.chardev("dev/console", 5, 1)
    cpio.file("bin/busybox", BUSYBOX.read_bytes(), 0o755)
    cpio.symlink("bin/sh", "busybox")
    cpio.file("bin/vesk-guestd", guestd.read_bytes(), 0o755)
    for lib in RUNTIME_LIBS:
        src = SYSROOT / "lib" / lib
        if src.exists():
            cpio.file(f"lib/{lib}", src.resolve().read_bytes(), 0o755)
    cpio.symlink("lib64", "lib")
    modules = resolve_modules(kdir, WANTED_MODULES)
    for name, ko in modules:
        cpio.file(f"lib/modules/{name}.ko", ko)
    cpio.file("etc/vesk-modules", "".join(f"{n}\n" for n, _ in modules).encode())
    cpio.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    cpio.file("etc/group", b"root:x:0:\n")
    cpio.file("etc/hostname", b"vesk-guest\n")
    cpio.file("init", (TOOLS_VM / "guest-init.sh").read_bytes(), 0o755)
    tmp = out.with_suffix(".tmp")
    tmp.write_bytes(cpio.bytes())
    tmp.replace(out)


def ensure_initramfs(build_dir: Path, kdir: Path) -> Path:
    """Rebuilds the initramfs when any of its inputs is newer than it."""
    guestd = build_dir / "vm" / "vesk-guestd"
    if not guestd.exists():
        raise VmError(f"{guestd} is missing; build the tree first")
    out = build_dir / "vm" / "initramfs.cpio"
    stamp = build_dir / "vm" / "initramfs.kernel"
    inputs = [guestd, TOOLS_VM / "guest-init.sh", Path(__file__), BUSYBOX]
    # The one-CPU and the two-CPU guests boot at the same time: one builds,
    # the other waits for it instead of writing the same files.
    with open(build_dir / "vm" / "initramfs.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fresh = (out.exists() and stamp.exists() and stamp.read_text() == str(kdir)
                 and all(out.stat().st_mtime >= p.stat().st_mtime for p in inputs))
        if not fresh:
            build_initramfs(kdir, guestd, out)
            stamp.write_text(str(kdir))
    return out


# ---------------------------------------------------------------- processes

def process_start_time(pid: int) -> str | None:
    """The start time of a process, to tell it from a later one with its pid."""
    try:
        stat_line = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat_line.rsplit(")", 1)[1].split()[19]


def alive(pid: int, start_time: str | None = None) -> bool:
    now = process_start_time(pid)
    if now is None:
        return False
    if start_time is not None and now != start_time:
        return False
    with contextlib.suppress(OSError):
        # A zombie has exited already.
        if Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
            return False
    return True


def kill_and_wait(pid: int, start_time: str | None, grace: float = 5.0) -> None:
    if not alive(pid, start_time):
        return
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10.0)):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, sig)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)
            if not alive(pid, start_time):
                return
            time.sleep(0.05)
    raise VmError(f"process {pid} survived SIGKILL")


def free_port() -> int:
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- guest commands

@dataclass
class Result:
    status: str          # "exit N", "signal N", "timeout" or "error MESSAGE"
    stdout: bytes = b""
    stderr: bytes = b""

    @property
    def exit_code(self) -> int | None:
        return int(self.status.split()[1]) if self.status.startswith("exit ") else None

    @property
    def ok(self) -> bool:
        return self.status == "exit 0"

    def shell_code(self) -> int:
        """The status a shell would report: signals as 128+N, timeout 124."""
        kind, _, rest = self.status.partition(" ")
        if kind == "exit":
            return int(rest)
        if kind == "signal":
            return 128 + int(rest)
        if kind == "timeout":
            return 124
        return 125

    def __str__(self) -> str:
        return (f"{self.status}\n--- stdout ---\n{self.stdout.decode(errors='replace')}"
                f"--- stderr ---\n{self.stderr.decode(errors='replace')}")


def _send(sock: socket.socket, tag: bytes, payload: bytes | str = b"") -> None:
    if isinstance(payload, str):
        payload = payload.encode()
    sock.sendall(tag + struct.pack(">I", len(payload)) + payload)


def _recv_exact(sock: socket.socket, n: int) -> bytes:
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise VmError("guest closed the command connection")
        buf += chunk
    return buf


def _recv(sock: socket.socket) -> tuple[bytes, bytes]:
    head = _recv_exact(sock, 5)
    (length,) = struct.unpack(">I", head[1:])
    return head[:1], _recv_exact(sock, length)


class GuestProcess:
    """A command running in the guest for as long as this object is open.

    Closing it (or the test process dying) closes the connection, and
    vesk-guestd then kills the command's whole process group.
    """

    def __init__(self, sock: socket.socket, pid: int) -> None:
        self.sock = sock
        self.pid = pid
        self.stdout = bytearray()
        self.stderr = bytearray()
        self.status: str | None = None

    def __enter__(self) -> "GuestProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.sock.close()

    def write(self, data: bytes) -> None:
        _send(self.sock, b"I", data)

    def close_stdin(self) -> None:
        _send(self.sock, b"C")

    def signal(self, sig: int) -> None:
        _send(self.sock, b"K", str(int(sig)))

    def pump(self, timeout: float) -> bool:
        """Reads one frame if one comes within timeout; False if none did."""
        if self.status is not None:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return False
        tag, payload = _recv(self.sock)
        if tag == b"o":
            self.stdout += payload
        elif tag == b"e":
            self.stderr += payload
        elif tag == b"x":
            self.status = payload.decode()
        return True

    def wait_for_output(self, needle: bytes, timeout: float, stream: str = "any") -> None:
        """Waits until needle shows up in stdout/stderr ("any") or one of them."""
        deadline = time.monotonic() + timeout

        def seen() -> bool:
            if stream in ("any", "stdout") and needle in self.stdout:
                return True
            return stream in ("any", "stderr") and needle in self.stderr

        while not seen():
            if self.status is not None:
                raise VmError(f"command ended ({self.status}) before printing {needle!r}:\n"
                              f"{bytes(self.stdout).decode(errors='replace')}"
                              f"{bytes(self.stderr).decode(errors='replace')}")
            left = deadline - time.monotonic()
            if left <= 0:
                raise VmError(f"no {needle!r} within {timeout} s; output so far:\n"
                              f"{bytes(self.stdout).decode(errors='replace')}"
                              f"{bytes(self.stderr).decode(errors='replace')}")
            self.pump(min(left, 1.0))

    def wait(self, timeout: float) -> Result:
        deadline = time.monotonic() + timeout
        while self.status is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise VmError(f"guest command {self.pid} still running after {timeout} s")
            self.pump(min(left, 1.0))
        return Result(self.status, bytes(self.stdout), bytes(self.stderr))


@dataclass
class Vm:
    """A running VM, as its state file describes it."""

    state_file: Path
    state: dict = field(default_factory=dict)

    @classmethod
    def load(cls, state_file: str | os.PathLike | None = None) -> "Vm":
        path = state_file or os.environ.get("VESK_VM_STATE")
        if not path:
            raise VmError("no VM state file given (set VESK_VM_STATE)")
        path = Path(path)
        try:
            state = json.loads(path.read_text())
        except (OSError, ValueError) as e:
            raise VmError(f"no running VM described by {path}: {e}") from None
        return cls(path, state)

    def running(self) -> bool:
        return alive(self.state["qemu_pid"], self.state.get("qemu_start"))

    # -- commands

    def _connect(self, timeout: float = 30.0) -> socket.socket:
        try:
            sock = socket.create_connection(("127.0.0.1", self.state["guestd_port"]),
                                            timeout=timeout)
        except OSError as e:
            if not self.running():
                raise VmError(f"the VM of {self.state_file} is not running") from None
            raise VmError(f"cannot reach the guest's command server: {e}") from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(None)
        return sock

    def spawn(self, argv: list[str], *, env: dict[str, str] | None = None, cwd: str | None = None,
              timeout: float = 0, start_timeout: float = 60) -> GuestProcess:
        """Starts a command in the guest and returns at once (see GuestProcess).

        timeout, if not 0, is enforced by the guest: the command is killed
        when it runs out and the status becomes "timeout".
        """
        sock = self._connect(start_timeout)
        try:
            for a in argv:
                _send(sock, b"A", a)
            for k, v in (env or {}).items():
                _send(sock, b"E", f"{k}={v}")
            if cwd:
                _send(sock, b"D", cwd)
            _send(sock, b"T", str(timeout))
            _send(sock, b"R")
            sock.settimeout(start_timeout)
            tag, payload = _recv(sock)
            sock.settimeout(None)
            if tag == b"x":
                raise VmError(f"guest could not start {argv[0]}: {payload.decode()}")
            if tag != b"p":
                raise VmError(f"unexpected frame {tag!r} from the guest")
            return GuestProcess(sock, int(payload))
        except BaseException:
            sock.close()
            raise

    def run(self, argv: list[str], *, timeout: float = 120, env: dict[str, str] | None = None,
            cwd: str | None = None, input: bytes | None = None,
            start_timeout: float = 60) -> Result:
        """Runs a command in the guest to completion, bounded by timeout."""
        with self.spawn(argv, env=env, cwd=cwd, timeout=timeout,
                        start_timeout=start_timeout) as proc:
            def feed() -> None:
                # From a thread: the guest may send output before it takes
                # all the input, and both directions must keep moving.
                with contextlib.suppress(OSError):
                    for i in range(0, len(input or b""), 1 << 20):
                        proc.write(input[i:i + (1 << 20)])
                    proc.close_stdin()
            feeder = threading.Thread(target=feed, daemon=True)
            feeder.start()
            # The guest enforces the timeout; the margin covers a lost guest.
            return proc.wait(timeout + 30 if timeout else 24 * 3600)

    def put(self, local: str | os.PathLike, guest_path: str, mode: int | None = None) -> None:
        """Copies a host file into the guest (e.g. into tmpfs under /tmp)."""
        local = Path(local)
        if mode is None:
            mode = stat.S_IMODE(local.stat().st_mode)
        with self._connect() as sock:
            _send(sock, b"N", guest_path)
            _send(sock, b"M", f"{mode:o}")
            _send(sock, b"F")
            with local.open("rb") as f:
                while chunk := f.read(1 << 20):
                    _send(sock, b"B", chunk)
            _send(sock, b"C")
            sock.settimeout(120)
            tag, payload = _recv(sock)
            if tag != b"x" or payload != b"exit 0":
                raise VmError(f"copying {local} to the guest failed: {payload.decode()}")

    # -- ports

    def qmp(self, command: str, arguments: dict | None = None) -> dict:
        """One QMP command; a lock keeps parallel tests from interleaving."""
        lock_path = Path(self.state["runtime_dir"]) / "qmp.lock"
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(30)
                s.connect(self.state["qmp"])
                f = s.makefile("rwb")

                def call(cmd: str, args: dict | None) -> dict:
                    msg = {"execute": cmd}
                    if args:
                        msg["arguments"] = args
                    f.write(json.dumps(msg).encode() + b"\n")
                    f.flush()
                    while True:
                        line = f.readline()
                        if not line:
                            raise VmError("QEMU closed the QMP socket")
                        reply = json.loads(line)
                        if "return" in reply or "error" in reply:
                            return reply

                json.loads(f.readline())  # greeting
                call("qmp_capabilities", None)
                reply = call(command, arguments)
        if "error" in reply:
            raise VmError(f"QMP {command}: {reply['error']}")
        return reply["return"]

    def hmp(self, command_line: str) -> str:
        return self.qmp("human-monitor-command", {"command-line": command_line})

    def forward(self, guest_port: int, host_port: int | None = None) -> int:
        """Forwards 127.0.0.1:host_port on the host to guest_port in the guest.

        Returns the host port.  Without host_port a free one is chosen; a
        port taken between choosing and binding is retried.
        """
        for _ in range(10):
            port = host_port or free_port()
            out = self.hmp(f"hostfwd_add net0 tcp:127.0.0.1:{port}-:{guest_port}")
            if not out.strip():
                return port
            if host_port:
                break
        raise VmError(f"could not forward guest port {guest_port}: {out.strip()}")

    def unforward(self, host_port: int) -> None:
        self.hmp(f"hostfwd_remove net0 tcp:127.0.0.1:{host_port}")

    @contextlib.contextmanager
    def forwarded(self, guest_port: int):
        port = self.forward(guest_port)
        try:
            yield port
        finally:
            with contextlib.suppress(Exception):
                self.unforward(port)

    def serial_socket(self, name: str = SERIAL_PORTS[0]) -> str:
        """The host end (a UNIX socket) of a virtio-serial port.

        In the guest the port is /dev/virtio-ports/NAME.
        """
        return self.state["serial"][name]


# ---------------------------------------------------------------- boot and stop

@dataclass(frozen=True)
class Cpus:
    """The guest's processors and how the emulator runs them: "multi" gives
    each guest CPU a host thread, "single" runs them all, interleaved, on one
    host thread (the guest still sees them run at the same time)."""
    count: int = 1
    tcg_thread: str = "multi"

    @classmethod
    def default(cls) -> "Cpus":
        return cls(int(os.environ.get("VESK_VM_SMP", "1")),
                   os.environ.get("VESK_VM_TCG_THREAD", "multi"))

    def qemu_args(self) -> list[str]:
        return ["-accel", f"tcg,thread={self.tcg_thread}", "-smp", str(self.count)]


def qemu_command(kernel: Path, initramfs: Path, run_dir: Path, console: str,
                 shares: list[tuple[str, Path, bool]], forwards: list[tuple[int, int]],
                 extra_append: str = "", cpus: Cpus = Cpus()) -> list[str]:
    mounts = ",".join(f"{tag}:{path}:{'ro' if ro else 'rw'}" for tag, path, ro in shares)
    # VESK_VM_APPEND adds kernel arguments for diagnosis (e.g. loglevel=7
    # to see the stacks of a lockup in the console log).
    extra_append = f"{extra_append} {os.environ.get('VESK_VM_APPEND', '')}"
    # loglevel=5 and every CPU's backtrace: a guest kernel lockup shows its
    # stacks in the console log (warnings are rare otherwise).
    append = (f"console=ttyAMA0 panic=-1 loglevel=5 softlockup_all_cpu_backtrace=1 "
              f"vesk_port={GUESTD_PORT} "
              f"vesk_mounts={mounts} {extra_append}").strip()
    cmd = [
        "qemu-system-aarch64",
        "-M", "virt,mte=on", "-cpu", "max,pauth-impdef=on", *cpus.qemu_args(), "-m", "1024",
        "-nographic", "-no-reboot",
        "-kernel", str(kernel), "-initrd", str(initramfs), "-append", append,
        "-qmp", f"unix:{run_dir}/qmp.sock,server=on,wait=off",
    ]
    if console == "stdio":
        cmd += ["-serial", "mon:stdio"]
    else:
        cmd += ["-serial", f"file:{console}", "-monitor", "none"]
    for i, (tag, path, ro) in enumerate(shares):
        cmd += ["-fsdev", f"local,id=fs{i},path={path},security_model=none"
                + (",readonly=on" if ro else ""),
                "-device", f"virtio-9p-device,fsdev=fs{i},mount_tag={tag}"]
    cmd += ["-device", "virtio-serial-device",
            "-chardev", f"socket,id=shell,path={run_dir}/shell.sock,server=on,wait=off",
            "-device", "virtconsole,chardev=shell,name=vesk.shell"]
    for i, name in enumerate(SERIAL_PORTS):
        cmd += ["-chardev", f"socket,id=ser{i},path={run_dir}/serial{i}.sock,server=on,wait=off",
                "-device", f"virtserialport,chardev=ser{i},name={name}"]
    # restrict=on: the guest reaches nothing; only the forwards below (all
    # bound to 127.0.0.1) reach the guest.
    netdev = "user,id=net0,restrict=on,ipv6=off,net=10.0.2.0/24"
    for host_port, guest_port in forwards:
        netdev += f",hostfwd=tcp:127.0.0.1:{host_port}-:{guest_port}"
    cmd += ["-netdev", netdev, "-device", "virtio-net-device,netdev=net0"]
    return cmd


def shares_for(build_dir: Path) -> list[tuple[str, Path, bool]]:
    for d in (SOURCE_DIR, build_dir):
        # The paths travel on the kernel command line, split at these.
        if any(c in str(d) for c in " \t,:"):
            raise VmError(f"{d}: the shared trees' paths may not contain blanks, ',' or ':'")
    shares = [("vesk_src", SOURCE_DIR, True)]
    # A build tree inside the source tree is mounted over it, writable.
    shares.append(("vesk_build", build_dir, False))
    return shares


def boot(state_file: Path, build_dir: Path, owner_pid: int, forwards: list[tuple[int, int]],
         cpus: Cpus | None = None) -> Vm:
    """Boots the VM in the background and returns once the guest answers."""
    state_file = state_file.resolve()
    build_dir = build_dir.resolve()
    with contextlib.suppress(VmError):
        stale = Vm.load(state_file)
        log(f"stopping the VM left by an earlier run ({state_file})")
        stop(stale)
    cpus = cpus or Cpus.default()
    kdir = kernel_dir()
    initramfs = ensure_initramfs(build_dir, kdir)
    state_file.parent.mkdir(parents=True, exist_ok=True)
    console_log = state_file.with_suffix(".console.log")
    # A stale log would be read as this boot's (a "ready" or a panic).
    console_log.unlink(missing_ok=True)

    # UNIX socket paths must stay short, so the sockets live under /tmp.
    run_dir = Path(tempfile.mkdtemp(prefix="vesk-vm-"))
    qemu = None
    try:
        for attempt in range(5):
            guestd_port = free_port()
            cmd = qemu_command(kernel_image(kdir), initramfs, run_dir, str(console_log),
                               shares_for(build_dir), [(guestd_port, GUESTD_PORT)] + forwards,
                               cpus=cpus)
            qemu_log = run_dir / "qemu.log"
            started = time.monotonic()
            with open(qemu_log, "wb") as qlog:
                # Its own session: Ctrl-C on the terminal goes to the scripts,
                # which stop QEMU in order.
                qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qlog,
                                        stderr=subprocess.STDOUT, start_new_session=True)
            time.sleep(0.3)
            if qemu.poll() is not None and b"forwarding" in qemu_log.read_bytes():
                continue  # the port was taken after we chose it
            break
        state = {
            "qemu_pid": qemu.pid,
            "qemu_start": process_start_time(qemu.pid),
            "guestd_port": guestd_port,
            "runtime_dir": str(run_dir),
            "qmp": str(run_dir / "qmp.sock"),
            "shell": str(run_dir / "shell.sock"),
            "serial": {name: str(run_dir / f"serial{i}.sock") for i, name in enumerate(SERIAL_PORTS)},
            "forwards": {str(h): g for h, g in forwards},
            "console_log": str(console_log),
            "qemu_log": str(qemu_log),
            "kernel": str(kdir),
            "build_dir": str(build_dir),
            "source_dir": str(SOURCE_DIR),
        }
        vm = Vm(state_file, state)
        state["watchdog_pid"] = start_watchdog(qemu.pid, state["qemu_start"], owner_pid, run_dir)
        state["watchdog_start"] = process_start_time(state["watchdog_pid"])
        tmp = state_file.with_suffix(".tmp")
        tmp.write_text(json.dumps(state, indent=2) + "\n")
        tmp.replace(state_file)

        release = wait_ready(vm, qemu, started)
        state["cpus"] = check_online_cpus(vm, cpus)
        state["tcg_thread"] = cpus.tcg_thread
        state["boot_seconds"] = round(time.monotonic() - started, 2)
        state["guest_kernel"] = release
        tmp.write_text(json.dumps(state, indent=2) + "\n")
        tmp.replace(state_file)
        log(f"guest up in {state['boot_seconds']} s (kernel {release}, {cpus.count} CPU(s), "
            f"tcg thread={cpus.tcg_thread}); "
            f"commands on 127.0.0.1:{guestd_port}; state {state_file}")
        return vm
    except BaseException:
        if qemu is not None and qemu.poll() is None:
            qemu.kill()
            qemu.wait(timeout=30)
        with contextlib.suppress(OSError):
            state_file.unlink()
        shutil.rmtree(run_dir, ignore_errors=True)
        raise


def wait_ready(vm: Vm, qemu: subprocess.Popen, started: float) -> str:
    console = Path(vm.state["console_log"])
    last_error = "no answer yet"
    while True:
        if qemu.poll() is not None:
            raise VmError(f"QEMU exited with status {qemu.returncode} during boot\n"
                          f"{tail(Path(vm.state['qemu_log']))}{tail(console)}")
        text = console.read_bytes() if console.exists() else b""
        if b"Kernel panic" in text or b"vesk-init: FAILED" in text:
            raise VmError(f"the guest failed to start:\n{tail(console)}")
        if time.monotonic() - started > BOOT_TIMEOUT:
            raise VmError(f"guest not ready after {BOOT_TIMEOUT} s ({last_error})\n{tail(console)}")
        if b"vesk-init: ready" not in text:
            # Until init says so, the guest's network is down and a probe
            # would sit in TCP retransmission backoff; the console is cheap.
            time.sleep(0.1)
            continue
        try:
            res = vm.run(["cat", "/run/vesk-ready"], timeout=10, start_timeout=5)
            if res.ok:
                return res.stdout.decode().strip()
            last_error = str(res)
        except (OSError, VmError) as e:
            last_error = str(e)
        time.sleep(0.25)


def count_cpu_list(text: str) -> int:
    """The number of CPUs in a kernel CPU list such as "0-1,3"."""
    count = 0
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def check_online_cpus(vm: Vm, cpus: Cpus) -> int:
    """The guest's online CPUs, which must be the ones asked for: a test meant
    for two CPUs proves nothing on one."""
    res = vm.run(["cat", "/sys/devices/system/cpu/online"], timeout=30)
    online = count_cpu_list(res.stdout.decode().strip()) if res.ok else -1
    if online != cpus.count:
        raise VmError(f"the guest has {online} CPU(s) online, {cpus.count} asked for ({res})")
    return online


# What the guest kernel prints when it hangs or breaks; a test run that saw
# one of these failed, whatever its tests said.
KERNEL_TROUBLE = re.compile(r"soft lockup|hard LOCKUP|rcu: INFO|self-detected stall|"
                            r"blocked for more than|Kernel panic|BUG: |Oops")


def kernel_trouble(console: Path, lines: int = 150) -> str:
    """The console log from the first sign of guest kernel trouble (at most
    LINES lines), or "" when there was none."""
    try:
        text = console.read_text(errors="replace").splitlines()
    except OSError:
        return ""
    for i, line in enumerate(text):
        if KERNEL_TROUBLE.search(line):
            return (f"--- the guest kernel reported trouble ({console}) ---\n"
                    + "\n".join(text[i:i + lines]) + "\n")
    return ""


def tail(path: Path, lines: int = 40) -> str:
    try:
        text = path.read_text(errors="replace")
    except OSError:
        return ""
    return f"--- last lines of {path} ---\n" + "\n".join(text.splitlines()[-lines:]) + "\n"


def start_watchdog(qemu_pid: int, qemu_start: str, owner_pid: int, run_dir: Path) -> int:
    """Starts a detached process that kills QEMU once its owner is gone.

    The owner is the test run (CTest) or the script that booted the VM; if
    it dies without stopping the VM (killed, timed out), the watchdog ends
    QEMU within a second.  MAX_LIFETIME bounds a VM whose owner never ends.
    """
    cmd = [sys.executable, str(Path(__file__).resolve()), "watchdog",
           "--qemu-pid", str(qemu_pid), "--qemu-start", qemu_start,
           "--owner-pid", str(owner_pid), "--owner-start", process_start_time(owner_pid) or "",
           "--run-dir", str(run_dir)]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
    return proc.pid


def watchdog(qemu_pid: int, qemu_start: str, owner_pid: int, owner_start: str, run_dir: Path) -> None:
    deadline = time.monotonic() + MAX_LIFETIME
    while alive(qemu_pid, qemu_start):
        if not alive(owner_pid, owner_start or None) or time.monotonic() > deadline:
            with contextlib.suppress(VmError):
                kill_and_wait(qemu_pid, qemu_start, grace=2)
            break
        time.sleep(1)
    shutil.rmtree(run_dir, ignore_errors=True)


def stop(vm: Vm) -> None:
    """Shuts the VM down and makes sure QEMU and the watchdog are gone."""
    st = vm.state
    if vm.running():
        with contextlib.suppress(Exception):
            vm.qmp("quit")
        deadline = time.monotonic() + 10
        while vm.running() and time.monotonic() < deadline:
            time.sleep(0.05)
    kill_and_wait(st["qemu_pid"], st.get("qemu_start"))
    if "watchdog_pid" in st:
        kill_and_wait(st["watchdog_pid"], st.get("watchdog_start"), grace=2)
    shutil.rmtree(st["runtime_dir"], ignore_errors=True)
    with contextlib.suppress(OSError):
        vm.state_file.unlink()


# ---------------------------------------------------------------- interactive shell

def relay_terminal(sock: socket.socket, banner: str) -> None:
    """Connects the terminal to a socket until Ctrl-] or the socket closes."""
    import termios
    import tty

    print(banner, file=sys.stderr, flush=True)
    fd = sys.stdin.fileno()
    interactive = os.isatty(fd)
    saved = termios.tcgetattr(fd) if interactive else None
    try:
        if interactive:
            tty.setraw(fd)
        sock.sendall(b"\n")
        while True:
            ready, _, _ = select.select([fd, sock], [], [])
            if sock in ready:
                data = sock.recv(65536)
                if not data:
                    break
                os.write(sys.stdout.fileno(), data)
            if fd in ready:
                data = os.read(fd, 65536)
                if not data or b"\x1d" in data:
                    break
                sock.sendall(data)
    finally:
        if saved is not None:
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)
    print("", file=sys.stderr)


def shell(state_file: str | None, build_dir: Path) -> int:
    vm = None
    with contextlib.suppress(VmError):
        vm = Vm.load(state_file)
    if vm is not None and vm.running():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(vm.state["shell"])
            relay_terminal(s, "[vesk-vm] shell in the running guest; Ctrl-] leaves it")
        return 0
    # No VM running: boot one in the foreground with its console here.
    kdir = kernel_dir()
    initramfs = ensure_initramfs(build_dir.resolve(), kdir)
    run_dir = Path(tempfile.mkdtemp(prefix="vesk-vm-"))
    try:
        cmd = qemu_command(kernel_image(kdir), initramfs, run_dir, "stdio",
                           shares_for(build_dir.resolve()), [], "vesk_console_shell=1")
        print("[vesk-vm] booting; 'poweroff -f' or Ctrl-A X ends the VM", file=sys.stderr)
        return subprocess.call(cmd)
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)


# ---------------------------------------------------------------- command line

def default_build_dir() -> Path:
    return Path(os.environ.get("VESK_BUILD_DIR", SOURCE_DIR / "build" / "release"))


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(prog="vesk_vm.py", description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)

    def with_state(p, required=True):
        p.add_argument("--state", required=required and not os.environ.get("VESK_VM_STATE"),
                       default=os.environ.get("VESK_VM_STATE"), help="VM state file")

    p = sub.add_parser("boot", help="boot the VM in the background")
    with_state(p)
    p.add_argument("--build-dir", type=Path, default=None)
    p.add_argument("--owner-pid", type=int, default=os.getppid(),
                   help="the VM is killed when this process ends (default: our parent)")
    p.add_argument("--forward", action="append", default=[], metavar="HOSTPORT:GUESTPORT")
    p.add_argument("--cpus", type=int, default=None,
                   help="guest CPUs (default: VESK_VM_SMP, else 1)")
    p.add_argument("--tcg-thread", choices=("single", "multi"), default=None,
                   help="one host thread for all guest CPUs, or one each "
                        "(default: VESK_VM_TCG_THREAD, else multi)")

    p = sub.add_parser("stop", help="shut the VM down")
    with_state(p)

    p = sub.add_parser("run", help="run a command in the guest")
    with_state(p)
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--cwd")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--copy", action="store_true",
                   help="copy the program into the guest's tmpfs and run it from there")
    p.add_argument("argv", nargs=argparse.REMAINDER)

    p = sub.add_parser("put", help="copy a file into the guest")
    with_state(p)
    p.add_argument("local")
    p.add_argument("guest_path")

    p = sub.add_parser("forward", help="forward a new 127.0.0.1 port to a guest port")
    with_state(p)
    p.add_argument("guest_port", type=int)
    p.add_argument("--host-port", type=int)

    p = sub.add_parser("shell", help="interactive shell in the guest")
    with_state(p, required=False)
    p.add_argument("--build-dir", type=Path, default=None)

    p = sub.add_parser("initramfs", help="build the initramfs only")
    p.add_argument("--build-dir", type=Path, default=None)

    p = sub.add_parser("watchdog")
    p.add_argument("--qemu-pid", type=int, required=True)
    p.add_argument("--qemu-start", required=True)
    p.add_argument("--owner-pid", type=int, required=True)
    p.add_argument("--owner-start", default="")
    p.add_argument("--run-dir", type=Path, required=True)

    a = ap.parse_args(argv)
    try:
        if a.cmd == "boot":
            forwards = [tuple(int(x) for x in f.split(":")) for f in a.forward]
            default = Cpus.default()
            cpus = Cpus(a.cpus or default.count, a.tcg_thread or default.tcg_thread)
            boot(Path(a.state), a.build_dir or default_build_dir(), a.owner_pid, forwards, cpus)
        elif a.cmd == "stop":
            console = Path(a.state).with_suffix(".console.log")
            with contextlib.suppress(VmError):
                stop(Vm.load(a.state))
            trouble = kernel_trouble(console)
            if trouble:
                print(trouble, file=sys.stderr, end="")
                return 1
        elif a.cmd == "run":
            args = a.argv[1:] if a.argv[:1] == ["--"] else a.argv
            if not args:
                ap.error("run needs a command")
            vm = Vm.load(a.state)
            env = dict(e.split("=", 1) for e in a.env)
            # The shared trees have the same paths in the guest, so relative
            # paths work from inside them as they do here.
            here = Path.cwd().resolve()
            shared = [Path(vm.state["source_dir"]), Path(vm.state["build_dir"])]
            if "/" in args[0] and not os.path.isabs(args[0]):
                args[0] = str(here / args[0])
            if a.cwd is None and any(here == d or d in here.parents for d in shared):
                a.cwd = str(here)
            if a.copy:
                staged = f"/tmp/vesk-run/{os.getpid()}/{os.path.basename(args[0])}"
                vm.put(args[0], staged)
                args = [staged] + args[1:]
            try:
                try:
                    proc = vm.spawn(args, env=env, cwd=a.cwd, timeout=a.timeout)
                except VmError as e:
                    if "could not start" not in str(e):
                        raise
                    log(str(e))
                    return 127
                with proc:
                    proc.close_stdin()
                    out_done = err_done = 0
                    while proc.status is None:
                        proc.pump(1.0)
                        sys.stdout.buffer.write(proc.stdout[out_done:])
                        sys.stderr.buffer.write(proc.stderr[err_done:])
                        out_done, err_done = len(proc.stdout), len(proc.stderr)
                        sys.stdout.flush()
                        sys.stderr.flush()
                    res = Result(proc.status)
            finally:
                if a.copy:
                    with contextlib.suppress(Exception):
                        vm.run(["rm", "-rf", os.path.dirname(staged)], timeout=30)
            if not res.ok:
                log(f"{args[0]}: {res.status}")
            return res.shell_code()
        elif a.cmd == "put":
            Vm.load(a.state).put(a.local, a.guest_path)
        elif a.cmd == "forward":
            print(Vm.load(a.state).forward(a.guest_port, a.host_port))
        elif a.cmd == "shell":
            return shell(a.state, a.build_dir or default_build_dir())
        elif a.cmd == "initramfs":
            bd = (a.build_dir or default_build_dir()).resolve()
            print(ensure_initramfs(bd, kernel_dir()))
        elif a.cmd == "watchdog":
            watchdog(a.qemu_pid, a.qemu_start, a.owner_pid, a.owner_start, a.run_dir)
    except VmError as e:
        log(f"error: {e}")
        return 1
    except KeyboardInterrupt:
        return 130
    except OSError as e:
        log(f"error: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
