#!/usr/bin/env python3
"""LLDB, as a new user drives it, against the real veskstub in the guest,
with the test program built both ways: dynamic and static.  Each scenario
runs once per program (a subTest each):

- connecting shows the program stopped at its first instruction: a static
  program stands at its entry point, where LLDB plants its own entry
  breakpoint, and must not be taken for a hit of it and run to its end;
  a breakpoint, a backtrace, variables, registers and memory follow;
- a library function (puts) stops in the C library; for the dynamic
  program "image list" shows the C library and the dynamic loader where the
  guest's /proc/PID/maps has them, and a library loaded with dlopen appears;
- threads, a fork and an exec; "process kill" ends the program and the
  server leaves nothing behind in the guest;
- the SVE registers after the program changes its vector length;
- the packets LLDB asks about the process (qProcessInfo,
  qMemoryRegionInfo, qShlibInfoAddr) get answers that agree with the
  guest's /proc, and no packet of a whole session is answered wrongly.

The guest's libraries are the cross toolchain's (tools/vm builds the
guest's /lib from them), so LLDB finds their files through a search path.
"""

from __future__ import annotations

import re
import socket
import subprocess
import unittest

from vesk_client import RunControlCase, lldb_command, program, run_lldb, staged, stub_server
from rsp_relay import (CLIENT, SERVER, Relay, SocketUpstream, check_exchange, describe,
                       tokens_of)

TIMEOUT = 300
PACKET_TIMEOUT = "settings set plugin.process.gdb-remote.packet-timeout 60"
GUEST_LIBS = "target modules search-paths add /lib /usr/aarch64-linux-gnu/lib"
PROGRAMS = ("vesk-inferior", "vesk-inferior-static")


def text_of(res) -> str:
    return res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace")


class LldbPrograms(RunControlCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.staged = {name: staged(cls.vm, program(name)) for name in PROGRAMS}

    def session(self, name: str, script: list[str], commands: list[str], *,
                exit_line: bytes | None = None, server_ends: bool = False
                ) -> tuple[str, object]:
        """LLDB connected to a server that started NAME with SCRIPT, running
        COMMANDS; returns LLDB's whole output and the server, once the
        program printed EXIT_LINE when given, and once the server ended
        by itself with SERVER_ENDS (leaving the block would stop it)."""
        self.need("run")
        with stub_server(self.vm, [":0", self.staged[name], *script]) as srv:
            res = run_lldb([PACKET_TIMEOUT, f"target create {program(name)}", GUEST_LIBS,
                            f"gdb-remote 127.0.0.1:{srv.port}", *commands], timeout=TIMEOUT)
            text = text_of(res)
            self.assertEqual(res.returncode, 0, f"{text}\n{srv.describe()}")
            if exit_line is not None:
                srv.wait_output(exit_line, timeout=TIMEOUT)
            if server_ends:
                srv.wait(TIMEOUT)
            return text, srv

    def test_first_stop_breakpoint_backtrace_variables_registers_memory(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                text, srv = self.session(name, ["write-marker", "5", "call-args", "33", "exit", "0"], [
                    "process status", "breakpoint set -n vesk_inferior_args", "continue",
                    "bt", "frame variable", "register read x0 x1",
                    "register write x1 0x40", "register read x1",
                    "memory read -s8 -fx -c1 &vesk_inferior_marker",
                    "disassemble -s $pc -c 1", "continue"],
                    exit_line=rb"exit 0\n")
                first = text[text.index("gdb-remote"):text.index("breakpoint set")]
                self.assertRegex(first, r"Process \d+ stopped\n\* thread #1, stop reason = "
                                 r"signal SIGTRAP", text)
                self.assertNotIn("exited", first, text)
                self.assertRegex(text, r"stop reason = breakpoint 1\.1", text)
                self.assertRegex(text, rf"frame #0: 0x[0-9a-f]+ {name}`(::)?vesk_inferior_args", text)
                self.assertRegex(text, r"frame #\d+: 0x[0-9a-f]+ \S+`main", text)
                self.assertRegex(text, r"\(long\) a = 33\s+\(long\) b = 34", text)
                self.assertRegex(text, r"x0 = 0x0000000000000021\s+x1 = 0x0000000000000022", text)
                self.assertRegex(text, r"register read x1\s+x1 = 0x0000000000000040", text)
                self.assertRegex(text, r"0x[0-9a-f]+: 0x0000000000000005", text)
                self.assertRegex(text, r"->\s+0x[0-9a-f]+ <\+\d+>:\s+\w+", text)
                self.assertRegex(text, r"exited with status = 0", text)
                # The register write reached the program: 33 + 0x40.
                self.assertIn(b": call-args 97\n", srv.stdout, text)

    def test_library_function_and_library_addresses(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                dynamic = name == "vesk-inferior"
                script = (["dlopen", "/lib/libresolv.so.2"] if dynamic else []) + [
                    "puts", "hello", "print", "loaded", "block-read", "exit", "0"]
                self.need("run")
                with stub_server(self.vm, [":0", self.staged[name], *script]) as srv:
                    # LLDB's last "continue" lasts while the program blocks in
                    # read: its maps are read then, and killing it ends LLDB.
                    argv, env = lldb_command()
                    for c in [PACKET_TIMEOUT, f"target create {program(name)}", GUEST_LIBS,
                              f"gdb-remote 127.0.0.1:{srv.port}", "breakpoint set -n puts",
                              "continue", "bt 1", "image list", "continue"]:
                        argv += ["-o", c]
                    lldb = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            start_new_session=True)
                    try:
                        srv.wait_output(rb": print loaded\n", timeout=TIMEOUT)
                        pid = int(re.search(rb"created; pid = (\d+)", srv.stderr).group(1))
                        maps = self.vm.run(["cat", f"/proc/{pid}/maps"], timeout=60).stdout
                        self.vm.run(["kill", "-9", str(pid)], timeout=60)
                        text = lldb.communicate(timeout=TIMEOUT)[0].decode(errors="replace")
                    finally:
                        if lldb.poll() is None:
                            lldb.kill()
                    self.assertRegex(text, r"stop reason = breakpoint 1\.\d+", text)
                    where = "libc.so.6" if dynamic else name
                    self.assertRegex(text, rf"frame #0: 0x[0-9a-f]+ {re.escape(where)}`\S*puts",
                                     text)
                    if not dynamic:
                        continue
                    for lib in ("libc.so.6", "ld-linux-aarch64.so.1", "libresolv.so.2"):
                        base = first_mapping(maps.decode(), "/lib/" + lib)
                        self.assertIsNotNone(base, f"{lib} not in maps:\n{maps.decode()}")
                        self.assertRegex(text, rf"{base:#018x} \S*/{re.escape(lib)}",
                                         f"{lib} at {base:#x}:\n{text}")

    def test_threads_fork_and_exec(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                # A signal stop would end LLDB's batch mode: the threads are
                # seen from a breakpoint.
                text, srv = self.session(name, [
                    "threads", "2", "call-args", "1", "join", "fork", "print", "child", "end",
                    "exec-self", "exit", "3", "end"], [
                    "breakpoint set -n vesk_inferior_args", "continue", "thread list",
                    "breakpoint delete 1", "continue", "continue"],
                    exit_line=rb"exit 3\n")
                threads = text[text.index("(lldb) thread list"):text.index("breakpoint delete")]
                self.assertEqual(len(re.findall(r"thread #\d+: tid = ", threads)), 3, text)
                self.assertRegex(text, r"stop reason = exec", text)
                self.assertRegex(text, r"exited with status = 3", text)
                # The child's line may come after the parent's last one.
                srv.wait_output(rb": print child\n", timeout=TIMEOUT)

    def test_kill_ends_the_program(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                text, srv = self.session(name, ["threads", "2", "block-read", "exit", "0"], [
                    "breakpoint set -n vesk_inferior_args", "process kill"], server_ends=True)
                self.assertRegex(text, r"Process \d+ exited", text)
                # Killed at its first instruction: it never ran.
                self.assertNotIn(b"vesk-inferior", srv.stdout, text)
                self.assertEqual(srv.wait(TIMEOUT).status, "exit 0", srv.describe())
                self.assertEqual(srv.leftovers(), [], srv.describe())

    def test_sve_registers_follow_a_vector_length_change(self):
        # LLDB 14 shows a scalable vector only up to 16 bytes, so the program
        # goes to 32 (predicates still show) and then to 16; LLDB lays its
        # registers out anew from the "vg" each stop carries.  The program
        # sets its own lengths: the guest's default is shared with the
        # tests that run beside this one.
        self.need_cpu("sve")
        for name in PROGRAMS:
            with self.subTest(program=name):
                text, srv = self.session(name, ["sve-vl", "32", "regs", "sve-vl", "16", "regs",
                                                "exit", "0"], [
                    "breakpoint set -n vesk_inferior_regs_trap", "continue",
                    "register read vg p2 x0", "register write pc `$pc+4`", "continue",
                    "register read vg z0 z2 p2 x0", "register write p2 0x7788",
                    "register read p2", "register write pc `$pc+4`", "continue"],
                    exit_line=rb"exit 0\n")
                at32, at16 = text.split("(lldb) register read vg ")[1:3]
                self.assertRegex(at32, r"vg = 0x0*4\n", text)
                self.assertRegex(at32, r"p2 = 0x44332211\n", text)
                self.assertRegex(at16, r"vg = 0x0*2\n", text)
                self.assertRegex(at16, r"z0 = 0xa7a6a5a4a3a2a1a0afaeadacabaaa9a8\n", text)
                self.assertRegex(at16, r"z2 = 0x1613100d0a0704012e2b2825221f1c19\n", text)
                self.assertRegex(at16, r"p2 = 0x2211\n", text)
                self.assertRegex(at16, r"x0 = 0x1111222233334444\n", text)
                self.assertRegex(text, r"\(lldb\) register read p2\n\s+p2 = 0x7788\n", text)
                after = srv.wait_output(rb": sve-vl 16\n").end()
                self.assertEqual(srv.wait_output(rb": regs-p2 (\S+)\n", start=after).group(1),
                                 b"8877", text)

    def test_process_queries_agree_with_proc(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.check_queries(name)

    def check_queries(self, name: str) -> None:
        self.need("run")
        with stub_server(self.vm, [":0", self.staged[name], "call-args", "1", "exit", "0"]) as srv:
            with Relay(lambda: SocketUpstream(socket.create_connection(
                    ("127.0.0.1", srv.port), timeout=30)), timeout=TIMEOUT, idle=5) as relay:
                res = run_lldb([PACKET_TIMEOUT, f"target create {program(name)}", GUEST_LIBS,
                                f"gdb-remote 127.0.0.1:{relay.port}",
                                "breakpoint set -n vesk_inferior_args", "continue",
                                # LLDB allocates memory for expressions by
                                # calling mmap in the program.  Once, under load,
                                # right after such calls LLDB 14 answered
                                # "qMemoryRegionInfo is not supported" without
                                # sending the packet; an expression of its own
                                # first has LLDB allocate before the question.
                                "print $sp",
                                "memory region $sp", "continue"], timeout=TIMEOUT)
                relay.wait()
            text = text_of(res)
            packets = describe(relay.log[-80:], limit=80)
            what = f"\n{text}\n{srv.describe()}\n--- the last packets ---\n{packets}"
            self.assertEqual(check_exchange(relay.log), [], what)
            replies = dict(question_replies(relay.log))
            info = replies.get(b"qProcessInfo")
            self.assertIsNotNone(info, what)
            fields = dict(f.split(b":", 1) for f in info.rstrip(b";").split(b";"))
            pid = int(re.search(rb"created; pid = (\d+)", srv.stderr).group(1))
            self.assertEqual(int(fields[b"pid"], 16), pid, info)
            self.assertEqual(bytes.fromhex(fields[b"triple"].decode()),
                             b"aarch64-unknown-linux-gnu", info)
            self.assertEqual(fields[b"ptrsize"], b"8", info)
            # Started by the server (no shell in between would make it the
            # server itself; with the shell, the shell exec'd into it).
            self.assertEqual(int(fields[b"parent-pid"], 16), srv.pid, info)
            # The stack region LLDB asked about is the guest's.
            self.assertRegex(text, r"\[0x[0-9a-f]+-0x[0-9a-f]+\) rw- \[stack\]", what)
            shlib = replies.get(b"qShlibInfoAddr")
            if name == "vesk-inferior":
                self.assertRegex(shlib or b"", rb"^[0-9a-f]+$", what)
            else:
                # A static program has no dynamic section to point into.
                self.assertEqual(shlib, b"E01", what)
            self.assertRegex(text, r"exited with status = 0", what)


def first_mapping(maps: str, path: str) -> int | None:
    for line in maps.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[5] == path:
            return int(fields[0].split("-")[0], 16)
    return None


def question_replies(log):
    """(question, reply) for every one of LLDB's process questions in a
    relay log, in order."""
    tokens, _ = tokens_of(log)
    pending = None
    for t in tokens:
        if t.kind != "packet":
            continue
        if t.direction == CLIENT:
            name = t.body.split(b":")[0]
            pending = name if name in (b"qProcessInfo", b"qShlibInfoAddr",
                                       b"qMemoryRegionInfo") else None
        elif t.direction == SERVER and pending is not None:
            yield pending, t.body
            pending = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
