#!/usr/bin/env python3
"""The main job as a user runs it: tools/run-server boots its own VM, starts
the server on the bundled example and prints the LLDB command line to
connect.  That line, run as printed and followed by a few commands of the
user's, must stop the example at its first instruction, set the
breakpoint, run to it, and show the libraries where the guest's
/proc/PID/maps has them.  Ctrl-C then ends the server and the VM.
"""

from __future__ import annotations

import os
import re
import select
import shlex
import signal
import socket
import subprocess
import time
import unittest
from pathlib import Path

from vesk_client import lldb_command

SOURCE = Path(os.environ["VESK_SOURCE_DIR"])
BUILD = Path(os.environ["VESK_BUILD_DIR"])
TIMEOUT = 600
MAPS_START, MAPS_END = "<<maps", "maps>>"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until(proc: subprocess.Popen, pattern: str, timeout: float) -> tuple[re.Match, str]:
    """Reads the process's standard error until PATTERN matches all read."""
    text, deadline = "", time.monotonic() + timeout
    while (m := re.search(pattern, text, re.M)) is None:
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None:
            raise AssertionError(f"no {pattern!r} from tools/run-server:\n{text}")
        ready, _, _ = select.select([proc.stderr], [], [], min(left, 1.0))
        if ready:
            chunk = os.read(proc.stderr.fileno(), 65536)
            text += chunk.decode(errors="replace")
    return m, text


def first_mapping(maps: str, path: str) -> int | None:
    for line in maps.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[5] == path:
            return int(fields[0].split("-")[0], 16)
    return None


class RunServer(unittest.TestCase):
    def test_the_printed_lldb_line_debugs_the_example(self):
        preset = BUILD.name
        state = BUILD / "vm" / "server.json"
        argv = [str(SOURCE / "tools" / "run-server"), f"--{preset}", "--port", str(free_port())]
        server = subprocess.Popen(argv, cwd=SOURCE, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  start_new_session=True)
        try:
            # The line comes before the server in the guest listens.
            _, printed = read_until(server, r"^Listening on port \d+$", TIMEOUT)
            line = re.search(r"^\s*((?:\S+=\S+ )*lldb .*)$", printed, re.M)
            self.assertIsNotNone(line, printed)
            qemu = Path(f"/proc/{self.qemu_pid(state)}")
            text = self.run_printed_line(line.group(1), state)
        finally:
            os.killpg(server.pid, signal.SIGINT)
            try:
                status = server.wait(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(server.pid, signal.SIGKILL)
                raise
            finally:
                server.stderr.close()
        self.assertIn(status, (130, -signal.SIGINT), "tools/run-server did not end on Ctrl-C")
        deadline = time.monotonic() + 60
        while qemu.exists() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertFalse(qemu.exists(), "the VM still runs")

        first = text[text.index("(lldb) gdb-remote"):text.index("(lldb) breakpoint set")]
        self.assertRegex(first, r"Process \d+ stopped\n\* thread #1, stop reason = signal SIGTRAP",
                         text)
        self.assertRegex(text, r"Breakpoint 1: where = vesk-inferior`\S*vesk_inferior_args", text)
        self.assertRegex(text, r"stop reason = breakpoint 1\.1", text)
        maps = text[text.index(MAPS_START) + len(MAPS_START):text.index(MAPS_END)]
        for lib in ("libc.so.6", "ld-linux-aarch64.so.1"):
            base = first_mapping(maps, "/lib/" + lib)
            self.assertIsNotNone(base, f"{lib} not in maps:\n{maps}")
            self.assertRegex(text, rf"{base:#018x} \S*/{re.escape(lib)}", f"{lib} at {base:#x}:\n{text}")
        self.assertRegex(text, r"Process \d+ exited with status = 0", text)

    @staticmethod
    def qemu_pid(state: Path) -> int:
        return int(re.search(r'"qemu_pid":\s*(\d+)', state.read_text()).group(1))

    def run_printed_line(self, line: str, state: Path) -> str:
        """Runs LLDB as the printed line says (its variable assignments in
        the environment), then the user's commands; the program's maps are
        read from the guest while LLDB holds it at the breakpoint."""
        words = shlex.split(line)
        _, env = lldb_command()
        while "=" in words[0]:
            name, value = words.pop(0).split("=", 1)
            env[name] = value
        # The markers are put together by the script, so that LLDB's echo
        # of the command does not hold them.
        read_maps = (
            "script import subprocess, lldb; print(%r + %r + subprocess.run(['/usr/bin/python3', "
            "%r, 'run', '--state', %r, '--', 'cat', '/proc/%%d/maps' %% "
            "lldb.process.GetProcessID()], capture_output=True, text=True).stdout + %r + %r)"
            % (MAPS_START[:2], MAPS_START[2:], str(SOURCE / "tools" / "vm" / "vesk_vm.py"),
               str(state), MAPS_END[:-2], MAPS_END[-2:]))
        words += ["-b", "-o", "continue", "-o", "image list", "-o", read_maps, "-o", "continue"]
        res = subprocess.run(words, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=TIMEOUT, check=False, start_new_session=True)
        text = res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace")
        self.assertEqual(res.returncode, 0, text)
        return text


if __name__ == "__main__":
    unittest.main(verbosity=2)
