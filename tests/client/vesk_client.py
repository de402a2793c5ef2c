"""Helpers for the real-client lane: host-side tests that talk to programs in
the VM, with our own socket code or with LLDB.

CTest (vesk_client_test in tests/CMakeLists.txt) boots the VM first and sets
VESK_VM_STATE, VESK_STUB, VESK_BUILD_DIR and VESK_PROGRAM_<NAME> for the
guest programs a test asks for, and VESK_TEST_TIMEOUT, by which importing
this module arms vesk_watchdog (tracebacks of a hung test, before CTest
kills it).  Everything here bounds its waits and cleans
up in context managers: leaving a with-block ends the guest program (its
connection to vesk-guestd closes, and the guest kills its process group) and
removes the port forward.

A later LLDB scenario against the server in the guest looks like this:

    vm = Vm.load()
    with guest_server(vm, VESK_STUB, ["--multi", "0.0.0.0:0"],
                      ready=rb"Listening on port (\\d+)") as (proc, port):
        res = run_lldb([f"gdb-remote 127.0.0.1:{port}", "process status"])
        assert b"..." in res.stdout, res.stdout
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import vesk_watchdog  # noqa: F401  tests/binary: a hung test dumps its tracebacks
from vesk_vm import GuestProcess, Vm, VmError  # tools/vm, on PYTHONPATH

STUB = os.environ.get("VESK_STUB", "")


def program(name: str) -> str:
    """The host path of a guest program a test declared in PROGRAMS."""
    var = "VESK_PROGRAM_" + name.upper().replace("-", "_")
    path = os.environ.get(var)
    if not path:
        raise RuntimeError(f"{var} is not set; list {name} in the test's PROGRAMS")
    return path


def lldb_command() -> tuple[list[str], dict[str, str]]:
    """argv prefix and environment for running Debian's LLDB.

    Debian 12's LLDB 14 looks for its Python module in the wrong folder; the
    right one is the dist-packages folder beside its real binary.
    """
    lldb = shutil.which("lldb")
    if not lldb:
        raise RuntimeError("lldb is not installed; run tools/setup")
    real = Path(os.path.realpath(lldb))
    lib = real.parent.parent / "lib"
    candidates = sorted(lib.glob("python3*/dist-packages"))
    env = dict(os.environ)
    # LLDB's embedded Python follows the first python3 on PATH; a pyenv
    # interpreter there hides the system's modules (six) that LLDB imports.
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep)
                                  if ".pyenv" not in p)
    for c in candidates:
        if (c / "lldb" / "__init__.py").exists():
            env["PYTHONPATH"] = str(c) + os.pathsep + env.get("PYTHONPATH", "")
            break
    return [str(real), "--no-lldbinit", "-b"], env


def run_lldb(commands: list[str], *, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs LLDB in batch mode with one -o per command; output as bytes.

    With -b, LLDB stops at the first failing command and exits non-zero.
    """
    argv, env = lldb_command()
    for c in commands:
        argv += ["-o", c]
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, check=False, start_new_session=True)


@contextlib.contextmanager
def guest_server(vm: Vm, host_program: str, args: list[str], *, ready: bytes,
                 ready_timeout: float = 120, copy: bool = True):
    """Runs a TCP server program in the guest and forwards a host port to it.

    ready is a regular expression the program prints (stdout or stderr) once
    it listens; its first group is the guest port (so the program may pick
    one itself, e.g. with port 0).  Big programs are copied into the guest's
    tmpfs first (copy=True) rather than run from the slow shared folder.
    Yields (GuestProcess, host port on 127.0.0.1).
    """
    path = host_program
    if copy:
        path = f"/tmp/vesk-client/{os.getpid()}/{os.path.basename(host_program)}"
        vm.put(host_program, path)
    try:
        with vm.spawn([path, *args]) as proc:
            pattern = re.compile(ready)
            deadline = time.monotonic() + ready_timeout
            while not (m := pattern.search(bytes(proc.stdout) + bytes(proc.stderr))):
                left = deadline - time.monotonic()
                if proc.status is not None or left <= 0:
                    raise VmError(f"{host_program} not ready ({proc.status or 'timeout'}): "
                                  f"{bytes(proc.stdout + proc.stderr)!r}")
                proc.pump(min(left, 1.0))
            with vm.forwarded(int(m.group(1))) as port:
                yield proc, port
    finally:
        if copy:
            with contextlib.suppress(Exception):
                vm.run(["rm", "-rf", os.path.dirname(path)], timeout=30)


@contextlib.contextmanager
def serial_connection(vm: Vm, name: str = "vesk.serial0", timeout: float = 30):
    """Connects to the host end of a virtio-serial port (a UNIX socket).

    Connect before the guest program opens /dev/virtio-ports/NAME: the port
    reads as closed in the guest until the host end is connected.
    """
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(vm.serial_socket(name))
        yield s
    finally:
        s.close()


def exchange(sock: socket.socket, data: bytes, timeout: float = 60) -> bytes:
    """Sends data and reads back as many bytes, within timeout."""
    sock.settimeout(timeout)
    sock.sendall(data)
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < len(data):
        if time.monotonic() > deadline:
            break
        chunk = sock.recv(len(data) - len(got))
        if not chunk:
            break
        got += chunk
    return got


__all__ = ["GuestProcess", "Vm", "VmError", "STUB", "program", "lldb_command", "run_lldb",
           "guest_server", "serial_connection", "exchange"]
