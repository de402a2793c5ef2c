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

import atexit
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

import vesk_watchdog  # noqa: F401  tests/binary: a hung test dumps its tracebacks
from vesk_binary import RspClient, vrun_packet  # tests/binary, on PYTHONPATH
from vesk_vm import GuestProcess, Result, Vm, VmError  # tools/vm, on PYTHONPATH

STUB = os.environ.get("VESK_STUB", "")


def program(name: str) -> str:
    """The host path of a guest program a test declared in PROGRAMS."""
    var = "VESK_PROGRAM_" + name.upper().replace("-", "_")
    path = os.environ.get(var)
    if not path:
        raise RuntimeError(f"{var} is not set; list {name} in the test's PROGRAMS")
    return path


def elf_symbols(path: str, dynamic: bool = True) -> dict[str, int]:
    """Name (without its version) -> value, from readelf's symbol table."""
    text = subprocess.run(["readelf", "-W", "--dyn-syms" if dynamic else "--syms", path],
                          check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[0][:-1].isdigit() and parts[6] != "UND":
            symbols.setdefault(parts[7].split("@")[0], int(parts[1], 16))
    return symbols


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
                 ready_timeout: float = 120, copy: bool = True,
                 env: dict[str, str] | None = None):
    """Runs a TCP server program in the guest and forwards a host port to it.

    ready is a regular expression the program prints (stdout or stderr) once
    it listens; its first group is the guest port (so the program may pick
    one itself, e.g. with port 0).  Big programs are copied into the guest's
    tmpfs first (copy=True) rather than run from the slow shared folder.
    env adds to the program's environment.
    Yields (GuestProcess, host port on 127.0.0.1).
    """
    path = host_program
    if copy:
        path = f"/tmp/vesk-client/{os.getpid()}/{os.path.basename(host_program)}"
        vm.put(host_program, path)
    try:
        with vm.spawn([path, *args], env=env) as proc:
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


# ------------------------------------------------------------ veskstub in the guest

_staged: dict[tuple[str, str], str] = {}


def staged(vm: Vm, host_path: str) -> str:
    """The guest path of a copy of host_path in the guest's tmpfs (the shared
    folder is slow), copied once per test process and removed at its exit."""
    key = (str(vm.state_file), os.path.realpath(host_path))
    if key not in _staged:
        folder = f"/tmp/vesk-staged/{os.getpid()}"
        if not _staged:
            atexit.register(lambda: vm.run(["rm", "-rf", folder], timeout=30))
        _staged[key] = f"{folder}/{os.path.basename(host_path)}"
        vm.put(host_path, _staged[key])
    return _staged[key]


@dataclass
class GuestProc:
    """One entry of the guest's process table (from /proc/PID/stat)."""
    pid: int
    comm: str
    state: str          # R, S, D, T (stopped), t (traced), Z (zombie), ...
    ppid: int
    pgrp: int
    session: int


@dataclass
class GuestThread:
    tid: int
    state: str
    tracer: int         # TracerPid: 0 when not traced


def _stat_fields(line: str) -> tuple[int, str, list[str]]:
    pid, _, rest = line.partition(" (")
    comm, _, rest = rest.rpartition(") ")
    return int(pid), comm, rest.split()


# All shell builtins: no process is started per entry, which matters in
# the emulated guest.
_PROCESSES = 'for d in /proc/[0-9]*; do read -r s < "$d/stat" && echo "$s"; done 2>/dev/null'
_THREADS = ('for t in /proc/"$1"/task/*; do tp=; read -r s < "$t/stat" || continue; '
            'while read -r k v; do [ "$k" = TracerPid: ] && tp=$v; done < "$t/status"; '
            'echo "$tp $s"; done 2>/dev/null')


def guest_processes(vm: Vm) -> list[GuestProc]:
    """The guest's process table."""
    res = vm.run(["sh", "-c", _PROCESSES], timeout=60)
    procs = []
    for line in res.stdout.decode(errors="replace").splitlines():
        with contextlib.suppress(ValueError, IndexError):
            pid, comm, f = _stat_fields(line)
            procs.append(GuestProc(pid, comm, f[0], int(f[1]), int(f[2]), int(f[3])))
    return procs


def guest_threads(vm: Vm, pid: int) -> list[GuestThread]:
    """The threads of process pid in the guest, with their state and tracer;
    empty when the process is gone."""
    res = vm.run(["sh", "-c", _THREADS, "sh", str(pid)], timeout=60)
    threads = []
    for line in res.stdout.decode(errors="replace").splitlines():
        tracer, _, stat = line.partition(" ")
        with contextlib.suppress(ValueError, IndexError):
            tid, _, f = _stat_fields(stat)
            threads.append(GuestThread(tid, f[0], int(tracer or 0)))
    return threads


class StubServer:
    """veskstub running in the guest for one test (see stub_server)."""

    def __init__(self, vm: Vm, proc: GuestProcess, port: int) -> None:
        self.vm = vm
        self.proc = proc
        self.port = port        # on 127.0.0.1, forwarded to the server's port

    @property
    def pid(self) -> int:
        """The server's pid in the guest; also the session of every process
        it starts (vesk-guestd starts each command in a session of its own)."""
        return self.proc.pid

    def connect(self, *, timeout: float = 60) -> RspClient:
        return RspClient.connect(self.port, timeout=timeout)

    def pump(self, seconds: float = 0.0) -> None:
        """Collects the output that has arrived (waiting up to seconds)."""
        deadline = time.monotonic() + seconds
        while self.proc.pump(max(0.0, deadline - time.monotonic())):
            pass

    @property
    def stdout(self) -> bytes:
        """What the server and the programs it started printed so far."""
        self.pump()
        return bytes(self.proc.stdout)

    @property
    def stderr(self) -> bytes:
        self.pump()
        return bytes(self.proc.stderr)

    def wait_output(self, pattern: bytes, *, timeout: float = 60, stream: str = "stdout",
                    start: int = 0) -> re.Match:
        """Waits until the regular expression matches the server's stdout
        (where its programs print) or stderr from offset start on."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = bytes(self.proc.stdout if stream == "stdout" else self.proc.stderr)
            m = regex.search(text, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or (self.proc.status is not None and not self.proc.pump(0)):
                raise VmError(f"no {pattern!r} on the server's {stream} "
                              f"({self.proc.status or f'{timeout} s'}):\n"
                              f"--- stdout ---\n{self.stdout.decode(errors='replace')}"
                              f"--- stderr ---\n{self.stderr.decode(errors='replace')}")
            self.proc.pump(min(left, 1.0))

    @property
    def running(self) -> bool:
        self.pump()
        return self.proc.status is None

    def wait(self, timeout: float = 60) -> Result:
        return self.proc.wait(timeout)

    def stop(self, *, grace: float = 10) -> Result:
        """Ends the server if it still runs (SIGTERM, then SIGKILL) and
        returns how it ended."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if not self.running:
                break
            self.proc.signal(sig)
            with contextlib.suppress(VmError):
                self.proc.wait(grace)
        return self.proc.wait(grace)

    def leftovers(self, *, settle: float = 10) -> list[GuestProc]:
        """Processes of the server's session other than the server itself --
        the programs it started that are still in the process table, zombies
        included -- once settle seconds have given the kernel time to reap."""
        deadline = time.monotonic() + settle
        while True:
            left = [p for p in guest_processes(self.vm)
                    if p.session == self.pid and p.pid != self.pid]
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.5)

    def describe(self) -> str:
        """Its output so far, for failure messages."""
        return (f"--- veskstub stdout ---\n{self.stdout.decode(errors='replace')}"
                f"--- veskstub stderr ---\n{self.stderr.decode(errors='replace')}")


@contextlib.contextmanager
def stub_server(vm: Vm, args: list[str], *, stub: str | None = None,
                ready_timeout: float = 120):
    """Runs veskstub in the guest with args (whose connection argument should
    be ":0", any free port) from a copy in the guest's tmpfs, waits until it
    listens, forwards a host port to it, and yields a StubServer.  Leaving the
    block ends the server if it still runs.

        with stub_server(vm, [":0", program("vesk-inferior"), "exit", "3"]) as srv:
            with srv.connect() as c:
                ...
            assert srv.leftovers() == []
    """
    path = staged(vm, stub or STUB)
    # The server starts programs through $SHELL, else through the shell it
    # expects under its installation prefix, which the guest does not have.
    with guest_server(vm, path, args, ready=rb"Listening on port (\d+)\n",
                      ready_timeout=ready_timeout, copy=False,
                      env={"SHELL": "/bin/sh"}) as (proc, port):
        srv = StubServer(vm, proc, port)
        try:
            yield srv
        finally:
            with contextlib.suppress(VmError, OSError):
                srv.stop()


# The protocol's number of SIGTRAP, in stop replies.
SIGTRAP_NUMBER = 0x05

# What a debugger asks for before it starts anything; the server's answer
# says which of these it serves.
FEATURES_ASKED = (b"qSupported:multiprocess+;fork-events+;vfork-events+;exec-events+;"
                  b"swbreak+;hwbreak+")


@dataclass
class TargetCapabilities:
    """What the server in the guest does with real programs, found by trying."""
    run: bool           # "vRun" of a program gives a stop reply
    attach: bool        # "vAttach" of a running program gives a stop reply
    features: bytes     # its reply to FEATURES_ASKED
    seen: str           # the replies and the server's stderr, for failure messages

    def serves(self, feature: str) -> bool:
        return f"{feature}+".encode() in self.features.split(b";")


def probe_target(vm: Vm, inferior: str, *, timeout: float = 120) -> TargetCapabilities:
    """Starts a program with "vRun" and attaches to one with "vAttach" in a
    --multi server, and records which qSupported features it serves.  Tests
    assert the capabilities they need (RunControlCase.need), with .seen in
    the message when one is missing."""
    with stub_server(vm, ["--multi", ":0"]) as srv, srv.connect(timeout=timeout) as c:
        features = c.request(FEATURES_ASKED)
        multi = b"multiprocess+" in features.split(b";")
        extended = c.request(b"!")
        ran = c.request(vrun_packet([inferior, "exit", "0"]))
        run = ran[:1] in (b"T", b"S")
        if run:
            c.send(b"k")
            c.no_reply_within(1.0)
        with vm.spawn([inferior, "block-read", "exit", "0"]) as prog:
            prog.wait_for_output(b": block-read\n", timeout)
            attached = c.request(b"vAttach;%x" % prog.pid)
            attach = attached[:1] in (b"T", b"S")
            if attach:
                c.request(b"D;%x" % prog.pid if multi else b"D")
            prog.close_stdin()
        seen = (f"qSupported: {features!r}; !: {extended!r}; vRun: {ran!r}; "
                f"vAttach: {attached!r}; "
                f"stderr: {srv.stderr.decode(errors='replace')!r}")
        return TargetCapabilities(run, attach, features, seen)


def guest_cpu_features(vm: Vm) -> frozenset[str]:
    """The guest CPU's features as its kernel lists them (the Features line
    of /proc/cpuinfo: "sve", "paca", "mte", ...)."""
    res = vm.run(["cat", "/proc/cpuinfo"], timeout=60)
    m = re.search(rb"^Features\s*:(.*)$", res.stdout, re.M)
    if not res.ok or not m:
        raise VmError(f"no Features line in the guest's /proc/cpuinfo: {res}")
    return frozenset(m.group(1).decode().split())


class RunControlCase(unittest.TestCase):
    """Base of the tests that debug vesk-inferior with the real server: the
    VM, the program's copy in the guest (.inferior) and what the target can
    do (.caps), found once per class."""

    cpu: frozenset[str] | None = None

    @classmethod
    def setUpClass(cls):
        cls.vm = Vm.load()
        cls.inferior = staged(cls.vm, program("vesk-inferior"))
        cls.caps = probe_target(cls.vm, cls.inferior)

    def need(self, *what: str) -> None:
        """Asserts that the server can do what the test needs: "run",
        "attach", or a qSupported feature such as "fork-events".  The server
        can, so a regression fails here, saying what the probe saw, rather
        than turning the tests that need it into skips."""
        for w in what:
            if w == "run":
                self.assertTrue(self.caps.run, f"the server cannot start programs: "
                                f"{self.caps.seen}")
            elif w == "attach":
                self.assertTrue(self.caps.attach, f"the server cannot attach to programs: "
                                f"{self.caps.seen}")
            else:
                self.assertTrue(self.caps.serves(w), f"qSupported does not offer {w}+: "
                                f"{self.caps.features!r}")

    @contextlib.contextmanager
    def at_first_trap(self, script: list[str], features: bytes = FEATURES_ASKED,
                      timeout: float = 120):
        """A --multi server running vesk-inferior's SCRIPT, continued to the
        script's first "trap"; yields (server, client, pid) with the program
        stopped there.  The server is also .srv, for check()."""
        with stub_server(self.vm, ["--multi", ":0"]) as srv, srv.connect(timeout=timeout) as c:
            self.srv = srv
            c.start_noack()
            c.request(features)
            c.request(b"!")
            first = c.stop_reply(c.request(vrun_packet([self.inferior, *script]),
                                           timeout=timeout))
            self.check(first.kind == "T", f"vRun gave {first.body!r}")
            pid = first.thread[1]
            trap = c.resume(b"vCont;c", timeout=timeout)
            self.check(trap.signal == SIGTRAP_NUMBER, f"expected the trap, got {trap.body!r}")
            yield srv, c, pid

    def check(self, ok: bool, msg: str) -> None:
        """Fails with MSG and what the server printed unless OK."""
        if not ok:
            self.fail(f"{msg}\n{self.srv.describe()}")

    def need_cpu(self, *features: str) -> None:
        """Skips unless the guest's CPU has every one of features ("sve",
        "paca", "mte", as its kernel lists them).  That is a fact of the
        machine, not of the server; the standard VM has them all, and the
        test command fails a VM test that skips there unless
        tests/allowed-skips.txt names it."""
        cls = type(self)
        if cls.cpu is None:
            cls.cpu = guest_cpu_features(self.vm)
        missing = [f for f in features if f not in cls.cpu]
        if missing:
            self.skipTest(f"the guest's CPU has no {', '.join(missing)} "
                          f"(its features: {' '.join(sorted(cls.cpu))})")


__all__ = ["GuestProcess", "Vm", "VmError", "STUB", "program", "lldb_command", "run_lldb",
           "guest_server", "serial_connection", "exchange", "staged", "GuestProc",
           "GuestThread", "guest_processes", "guest_threads", "StubServer", "stub_server",
           "FEATURES_ASKED", "TargetCapabilities", "probe_target", "guest_cpu_features",
           "RunControlCase"]
