#!/usr/bin/env python3
"""Run control end to end: the real veskstub in the guest, driven through
real packets by our own client (vesk_binary.RspClient), debugging the
scriptable test program vesk-inferior.

- A program started from the command line or with "vRun", through the shell
  or directly, first stops at the dynamic loader's first instruction, before
  any of its own code has run; continued, it runs to its exit code.
- 64 threads created, blocked and exiting are all stopped at a trap and
  listed by the server, and cause no stop of their own.
- fork, vfork and exec are reported when the debugger asks for them (and
  only then), and both processes can be followed or the child detached.
- Attaching to a running multi-threaded process and to a stopped one traces
  every thread and gives one stop; after detaching, no thread is traced and
  the process runs on to a normal exit.
- An interrupt after attaching stops the attached program, never the server;
  detaching then does not deliver the interrupt to it.
- Killing reaps every thread and leaves nothing in the guest's process table.
- "vRun" of a missing or non-executable file and "vAttach" of a missing pid,
  of the server itself, of a traced process and of a zombie get an error
  reply, the cause is named on stderr, and the session goes on.

A probe at class set-up tries starting and attaching to a program; a test
that needs either fails with what the server answered when the probe could
not.
"""

from __future__ import annotations

import contextlib
import re
import signal
import time
import unittest
from pathlib import Path

from vesk_binary import StopReply, vrun_packet
from vesk_client import (FEATURES_ASKED, RunControlCase, guest_processes, guest_threads,
                         stub_server)

TIMEOUT = 120
# The register numbers of the AArch64 core registers in the target
# description: x0..x30, sp, then pc.
PC = 32
SIGINT_NUMBER, SIGTRAP_NUMBER, SIGCHLD_NUMBER = 0x02, 0x05, 0x14   # the protocol's numbering
# The runtime the guest's initramfs copies in (tools/vm/vesk_vm.py).
LOADER = Path("/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1")
AT_BASE = 7


def elf_entry(path: Path) -> int:
    return int.from_bytes(path.resolve().read_bytes()[0x18:0x20], "little")


def inferior_lines(text: bytes, pid: int | None = None) -> list[str]:
    """The inferior's output lines (of one process if pid is given)."""
    who = rb"\d+" if pid is None else str(pid).encode()
    return [m.group(1).decode() for m in
            re.finditer(rb"^vesk-inferior " + who + rb": (.*)$", text, re.M)]


class RunControl(RunControlCase):
    # ------------------------------------------------------------ helpers

    @contextlib.contextmanager
    def session(self, args: list[str], features: bytes | None = FEATURES_ASKED):
        """A server with args and a connected client (no-ack mode, features
        asked); yields (server, client)."""
        with stub_server(self.vm, args) as srv, srv.connect(timeout=TIMEOUT) as c:
            self.srv = srv
            c.start_noack()
            if features is not None:
                c.request(features)
            yield srv, c

    def fail_with(self, msg: str) -> None:
        self.fail(f"{msg}\n{self.srv.describe()}")

    def check(self, ok: bool, msg: str) -> None:
        if not ok:
            self.fail_with(msg)

    def resume(self, c, body: bytes = b"c") -> StopReply:
        """Resumes and returns the next stop, passing SIGCHLD stops (which a
        parent gets whenever a child ends) back to the program."""
        stop = c.resume(body, timeout=TIMEOUT)
        while stop.kind == "T" and stop.signal == SIGCHLD_NUMBER and not stop.reason:
            stop = c.resume(b"C%02x" % SIGCHLD_NUMBER, timeout=TIMEOUT)
        return stop

    def attach(self, c, pid: int) -> StopReply:
        """Attaches in extended mode, as a debugger that may go on to other
        processes does; without it, detaching from the last process would
        end the server."""
        self.assertEqual(c.request(b"!"), b"OK")
        return c.stop_reply(c.request(b"vAttach;%x" % pid, timeout=TIMEOUT))

    def output_of(self, pid: int, last: str) -> list[str]:
        """The lines process pid printed, once its line last has arrived (the
        output travels apart from the packets and may come after the stop)."""
        self.srv.wait_output(rb"(?m)^vesk-inferior %d: %s$" % (pid, re.escape(last.encode())),
                             timeout=TIMEOUT)
        return inferior_lines(self.srv.stdout, pid)

    def detach(self, c, pid: int) -> None:
        """Detaches from process pid, named as multi-process debugging does."""
        self.need("multiprocess")
        self.assertEqual(c.request(b"D;%x" % pid), b"OK")

    def expect_exit(self, stop: StopReply, code: int, pid: int | None = None) -> None:
        self.check(stop.kind == "W" and stop.exit_code == code
                   and (pid is None or stop.process in (None, pid)),
                   f"expected exit {code} of {pid}, got {stop.body!r}")

    def wait_traced(self, pid: int, tracer: int, count: int) -> list:
        """The threads of pid once count of them are all in a ptrace stop of tracer."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            threads = guest_threads(self.vm, pid)
            if len(threads) == count and all(t.tracer == tracer and t.state == "t"
                                             for t in threads):
                return threads
            if time.monotonic() > deadline:
                self.fail_with(f"threads of {pid} not all stopped by {tracer}: {threads}")
            time.sleep(0.5)

    def wait_untraced(self, pid: int) -> None:
        deadline = time.monotonic() + TIMEOUT
        while True:
            threads = guest_threads(self.vm, pid)
            if all(t.tracer == 0 for t in threads):
                return
            if time.monotonic() > deadline:
                self.fail_with(f"threads of {pid} still traced after the detach: {threads}")
            time.sleep(0.5)

    def server_threads(self, c) -> set[int] | None:
        """The thread ids that qfThreadInfo/qsThreadInfo list; None if not served."""
        tids = set()
        reply = c.request(b"qfThreadInfo")
        if reply == b"":
            return None
        while reply.startswith(b"m"):
            for t in reply[1:].split(b","):
                tids.add(int(t.rpartition(b".")[2], 16))
            reply = c.request(b"qsThreadInfo")
        self.check(reply == b"l", f"thread list ended with {reply!r}")
        return tids

    # ------------------------------------------------------------ starting

    def test_first_stop_of_a_started_program(self):
        self.need("run")
        script = ["print", "first", "exit", "7"]
        cases = [
            ("command line, through the shell", [":0", self.inferior, *script], False),
            ("command line, directly", ["--no-startup-with-shell", ":0", self.inferior, *script],
             False),
            ("vRun, through the shell", ["--multi", ":0"], True),
            ("vRun, directly", ["--multi", "--no-startup-with-shell", ":0"], True),
        ]
        loader_entry = elf_entry(LOADER)
        for name, args, with_vrun in cases:
            with self.subTest(name), self.session(args) as (srv, c):
                if with_vrun:
                    first = c.stop_reply(c.request(vrun_packet([self.inferior, *script]),
                                                   timeout=TIMEOUT))
                else:
                    first = c.stop_reply(c.request(b"?"))
                self.check(first.kind == "T" and first.signal == SIGTRAP_NUMBER
                           and first.thread is not None, f"first stop: {first.body!r}")
                pid = first.thread[1]
                # Nothing of the program has run: it printed nothing, and
                # the PC is the loader's entry in this process.
                self.check(inferior_lines(srv.stdout) == [],
                           "the program ran before its first stop")
                auxv = self.vm.run(["cat", f"/proc/{pid}/auxv"], timeout=60).stdout
                pairs = {int.from_bytes(auxv[i:i + 8], "little"):
                         int.from_bytes(auxv[i + 8:i + 16], "little")
                         for i in range(0, len(auxv) - 15, 16)}
                self.check(PC in first.registers, f"no PC in {first.body!r}")
                self.assertEqual(hex(first.register(PC)), hex(pairs[AT_BASE] + loader_entry),
                                 f"{name}: not stopped at the loader's entry")

                self.expect_exit(self.resume(c), 7, pid)
                self.assertEqual(self.output_of(pid, "exit 7"),
                                 ["start", "print first", "exit 7"])
                c.close()
                if not with_vrun:
                    # Nothing left to debug and no extended mode: the server ends.
                    self.assertEqual(srv.wait(TIMEOUT).status, "exit 0", srv.describe())
                self.assertEqual(srv.leftovers(), [], srv.describe())

    def test_threads_come_and_go_without_stray_stops(self):
        self.need("run")
        with self.session(["--multi", ":0"]) as (srv, c):
            script = ["threads", "64", "trap", "join", "exit", "0"]
            pid = c.stop_reply(c.request(vrun_packet([self.inferior, *script]),
                                         timeout=TIMEOUT)).thread[1]
            stop = self.resume(c)
            self.check(stop.kind == "T" and stop.signal == SIGTRAP_NUMBER
                       and stop.thread[1] == pid, f"expected the trap of {pid}, got {stop.body!r}")
            # All-stop: every thread is held, and the server knows them all.
            threads = self.wait_traced(pid, srv.pid, 65)
            listed = self.server_threads(c)
            if listed is not None:
                self.assertEqual(listed, {t.tid for t in threads})
            # The 64 threads end: nothing is reported but the exit.
            self.expect_exit(self.resume(c), 0, pid)
            self.assertIn("join 64", self.output_of(pid, "exit 0"))
            self.assertEqual(srv.leftovers(), [], srv.describe())

    # ------------------------------------------------------------ fork, vfork, exec

    def start(self, c, script: list[str]) -> int:
        stop = c.stop_reply(c.request(vrun_packet([self.inferior, *script]), timeout=TIMEOUT))
        self.check(stop.kind == "T", f"vRun gave {stop.body!r}")
        return stop.thread[1]

    def child_of(self, stop: StopReply, reason: str, pid: int) -> int:
        self.check(stop.reason == reason and stop.thread == (pid, pid),
                   f"expected a {reason} event of {pid}, got {stop.body!r}")
        child_pid, child_lwp = stop.reason_value[1:].split(b".")
        self.assertEqual(child_pid, child_lwp)
        return int(child_pid, 16)

    def test_fork_events_detach_or_follow_the_child(self):
        self.need("run", "multiprocess", "fork-events")
        script = ["fork", "print", "child", "exit", "3", "end", "exit", "0"]
        for follow in (False, True):
            with self.subTest(follow=follow), self.session(["--multi", ":0"]) as (srv, c):
                c.request(b"!")
                pid = self.start(c, script)
                child = self.child_of(self.resume(c), "fork", pid)
                # The child is born traced and stopped.
                self.wait_traced(child, srv.pid, 1)
                if follow:
                    self.expect_exit(self.resume(c), 3, child)
                else:
                    self.assertEqual(c.request(b"D;%x" % child), b"OK")
                self.expect_exit(self.resume(c), 0, pid)
                self.assertIn(f"fork {child} exit 3", self.output_of(pid, "exit 0"))
                self.assertEqual(self.output_of(child, "exit 3"),
                                 ["start", "print child", "exit 3"])
                self.assertEqual(srv.leftovers(), [], srv.describe())

    def test_vfork_events_with_the_child_detached(self):
        self.need("run", "multiprocess", "vfork-events")
        with self.session(["--multi", ":0"]) as (srv, c):
            pid = self.start(c, ["vfork", "exit", "4", "end", "exit", "0"])
            child = self.child_of(self.resume(c), "vfork", pid)
            self.assertEqual(c.request(b"D;%x" % child), b"OK")
            done = self.resume(c)
            self.check(done.reason == "vforkdone" and done.thread == (pid, pid),
                       f"expected vforkdone of {pid}, got {done.body!r}")
            self.expect_exit(self.resume(c), 0, pid)
            self.assertIn(f"vfork {child} exit 4", self.output_of(pid, "exit 0"))
            self.assertEqual(srv.leftovers(), [], srv.describe())

    def test_exec_event(self):
        self.need("run", "multiprocess", "exec-events")
        with self.session(["--multi", ":0"]) as (srv, c):
            pid = self.start(c, ["exec-self", "print", "after", "exit", "5", "end"])
            stop = self.resume(c)
            self.check(stop.reason == "exec" and stop.thread == (pid, pid),
                       f"expected an exec event of {pid}, got {stop.body!r}")
            self.assertEqual(bytes.fromhex(stop.reason_value.decode()).decode(), self.inferior)
            self.expect_exit(self.resume(c), 5, pid)
            self.assertEqual(self.output_of(pid, "exit 5"),
                             ["start", "exec-self", "start", "print after", "exit 5"])

    def test_events_not_asked_for_are_not_reported(self):
        self.need("run")
        cases = [
            ("fork", ["fork", "exit", "3", "end", "exit", "0"], 0),
            ("vfork", ["vfork", "exit", "4", "end", "exit", "0"], 0),
        ]
        for name, script, code in cases:
            with self.subTest(name), self.session(["--multi", ":0"], features=None) as (srv, c):
                pid = self.start(c, script)
                # The child runs untraced; the parent just exits.
                self.expect_exit(self.resume(c), code, pid)
                self.assertEqual(srv.leftovers(), [], srv.describe())
        with self.subTest("exec"), self.session(["--multi", ":0"], features=None) as (srv, c):
            pid = self.start(c, ["exec-self", "exit", "5", "end"])
            # Without the exec event, the kernel's plain SIGTRAP after exec.
            stop = self.resume(c)
            self.check(stop.kind == "T" and stop.signal == SIGTRAP_NUMBER and stop.reason is None,
                       f"expected a plain SIGTRAP after the exec, got {stop.body!r}")
            self.expect_exit(self.resume(c), 5)

    # ------------------------------------------------------------ attach, detach, interrupt

    @contextlib.contextmanager
    def running_program(self, script: list[str], ready: bytes):
        """The inferior started in the guest outside any debugger; yields
        (GuestProcess, pid) once it printed ready."""
        with self.vm.spawn([self.inferior, *script], timeout=TIMEOUT * 3) as prog:
            prog.wait_for_output(ready, TIMEOUT)
            yield prog, prog.pid

    def finish_program(self, prog) -> None:
        """Lets the program past its block-read; it must exit normally."""
        prog.write(b"\n")
        res = prog.wait(TIMEOUT)
        self.check(res.status == "exit 0", f"the program did not exit normally: {res}")

    def wait_state(self, pid: int, state: str) -> None:
        deadline = time.monotonic() + TIMEOUT
        while not any(p.pid == pid and p.state == state for p in guest_processes(self.vm)):
            if time.monotonic() > deadline:
                self.fail(f"process {pid} never reached state {state}")
            time.sleep(0.5)

    def test_attach_and_detach(self):
        self.need("attach")
        cases = [
            ("running, 5 threads", ["threads", "4", "block-read", "exit", "0"], b": block-read\n",
             5),
            ("stopped by job control", ["stop", "block-read", "exit", "0"], b": stop\n", 1),
        ]
        for name, script, ready, count in cases:
            with self.subTest(name), self.running_program(script, ready) as (prog, pid), \
                    self.session(["--multi", ":0"]) as (srv, c):
                if count == 1:
                    self.wait_state(pid, "T")
                stop = self.attach(c, pid)
                self.check(stop.kind == "T" and stop.thread[1] == pid,
                           f"attach gave {stop.body!r}")
                self.wait_traced(pid, srv.pid, count)
                self.detach(c, pid)
                self.wait_untraced(pid)
                # A job-control stop outlives the debugger, as it would in a
                # shell; SIGCONT ends it.
                prog.signal(signal.SIGCONT)
                self.finish_program(prog)
                self.check(srv.running, "the --multi server ended after the detach")

    def test_attach_to_a_stopped_process_gives_one_stop(self):
        self.need("attach")
        script = ["stop", "block-read", "exit", "0"]
        with self.running_program(script, b": stop\n") as (prog, pid), \
                self.session(["--multi", ":0"]) as (srv, c):
            self.wait_state(pid, "T")
            self.attach(c, pid)
            c.send(b"c")
            prog.wait_for_output(b": block-read\n", TIMEOUT)
            prog.write(b"\n")
            # A second SIGSTOP would be reported here instead of the exit.
            self.expect_exit(c.wait_stop(timeout=TIMEOUT), 0, pid)

    def test_interrupt_after_attach_stops_the_program_not_the_server(self):
        self.need("attach")
        with self.running_program(["spinners", "2", "block-read", "exit", "0"],
                                  b": block-read\n") as (prog, pid), \
                self.session(["--multi", ":0"]) as (srv, c):
            self.attach(c, pid)
            c.send(b"c")
            self.assertTrue(c.no_reply_within(2.0), "the resumed program stopped by itself")
            c.interrupt()
            stop = c.wait_stop(timeout=TIMEOUT)
            self.check(stop.kind == "T" and stop.thread[0] in (None, pid),
                       f"the interrupt gave {stop.body!r}")
            self.check(srv.running, "the interrupt ended the server")
            self.wait_traced(pid, srv.pid, 3)
            self.detach(c, pid)
            # The interrupt is not delivered on detach: the program ends normally.
            self.finish_program(prog)
            self.check(srv.running, "the server ended")

    # ------------------------------------------------------------ kill

    def test_kill_reaps_every_thread(self):
        self.need("run")
        script = [self.inferior, "threads", "8", "block-read", "exit", "0"]
        cases = [
            ("vKill in extended mode", ["--multi", ":0"], True, b"vKill;%x"),
            ("k in extended mode", ["--multi", ":0"], True, b"k"),
            ("k without extended mode", [":0", *script], False, b"k"),
        ]
        for name, args, extended, kill in cases:
            with self.subTest(name), self.session(args) as (srv, c):
                if extended:
                    self.assertEqual(c.request(b"!"), b"OK")
                    pid = self.start(c, script[1:])
                else:
                    pid = c.stop_reply(c.request(b"?")).thread[1]
                c.send(b"c")
                srv.wait_output(rb"vesk-inferior %d: block-read\n" % pid, timeout=TIMEOUT)
                c.interrupt()
                c.wait_stop(timeout=TIMEOUT)
                self.assertEqual(len(guest_threads(self.vm, pid)), 9)
                if b"%x" in kill:
                    self.assertEqual(c.request(kill % pid), b"OK")
                else:
                    c.send(kill)
                    self.assertTrue(c.no_reply_within(2.0), "k got a reply")
                if extended:
                    # The session goes on, with nothing left to debug.
                    self.assertTrue(c.request(b"?").startswith((b"W", b"X")))
                else:
                    self.assertEqual(srv.wait(TIMEOUT).status, "exit 0", srv.describe())
                self.assertEqual(srv.leftovers(), [], srv.describe())
                self.assertEqual(guest_threads(self.vm, pid), [])

    # ------------------------------------------------------------ bad input

    def free_pid(self) -> int:
        taken = {p.pid for p in guest_processes(self.vm)}
        return next(p for p in range(32000, 1, -1) if p not in taken)

    def test_bad_input_is_answered_and_the_session_goes_on(self):
        script = ["traced-child", "zombie-child", "block-read", "exit", "0"]
        with self.vm.spawn([self.inferior, *script], timeout=TIMEOUT * 3) as helper, \
                self.session(["--multi", ":0"]) as (srv, c):
            helper.wait_for_output(b": block-read\n", TIMEOUT)
            out = bytes(helper.stdout)
            traced = int(re.search(rb"traced-child (\d+)", out).group(1))
            zombie = int(re.search(rb"zombie-child (\d+)", out).group(1))
            cases = [
                ("vRun of a missing file", "run", vrun_packet(["/nonexistent/vesk-program"]),
                 rb"not found|No such file"),
                ("vRun of a file that is not executable", "run", vrun_packet(["/etc/passwd"]),
                 rb"Permission denied"),
                ("vAttach of a missing pid", "attach", b"vAttach;%x" % self.free_pid(),
                 rb"No such process"),
                ("vAttach of the server itself", "attach", b"vAttach;%x" % srv.pid,
                 rb"Operation not permitted"),
                ("vAttach of a traced process", "attach", b"vAttach;%x" % traced,
                 rb"process %d is already traced by process %d" % (traced, helper.pid)),
                ("vAttach of a zombie", "attach", b"vAttach;%x" % zombie, rb"is a zombie"),
            ]
            for name, needs, packet, cause in cases:
                with self.subTest(name):
                    self.need(needs)
                    before = len(srv.stderr)
                    reply = c.request(packet, timeout=TIMEOUT)
                    self.check(reply.startswith(b"E"), f"{name}: {reply!r}")
                    srv.wait_output(cause, stream="stderr", start=before, timeout=30)
                    self.check(srv.running, f"the server ended after {name}")
                    self.assertNotEqual(c.request(b"?"), b"")
            self.assertEqual(srv.leftovers(), [], srv.describe())
            helper.write(b"\n")
            self.assertEqual(helper.wait(TIMEOUT).status, "exit 0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
