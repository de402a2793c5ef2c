#!/usr/bin/env python3
"""Breakpoints end to end through real packets: the real veskstub in the
guest, our own packet client, and vesk-inferior's counting loop
(vesk_inferior_count gets the iteration in x0 and stores it in the marker).

- A condition evaluated in the server (agent bytecode on "Z0") that is false
  for 1000 iterations stops once, at iteration 1000, and nothing earlier.
- Commands run at every hit without a stop reaching the debugger.
- Memory reads over a planted breakpoint show the program's bytes; a write
  over it is kept (and the breakpoint stays planted).
- A program detached while breakpoints are planted runs to its normal exit;
  a forked child that inherits them does not trap, whether or not the
  debugger follows forks.
- Two threads hitting one breakpoint at once are both reported, one after
  the other, and neither skips it; with a condition that never holds, the
  server steps both over it every time and the program's count is exact.
- Signals the debugger passes are delivered in the order it passed them.
- Bad breakpoint requests get "E01", plant nothing, and the session goes on.
"""

from __future__ import annotations

import contextlib
import re
import struct
import unittest

from vesk_binary import StopReply
from vesk_client import FEATURES_ASKED, RunControlCase

TIMEOUT = 120
PC = 32
SIGTRAP_NUMBER = 0x05
# Features without fork events: the server must deal with forks alone.
FEATURES_NO_FORKS = b"qSupported:multiprocess+;swbreak+;hwbreak+"


def agent_expr(code: bytes) -> bytes:
    """The text form of a bytecode: X, length, ",", hex bytes."""
    return b"X%x,%s" % (len(code), code.hex().encode())


def x0_equals(value: int) -> bytes:
    # reg 0; const16 value; equal; end
    return agent_expr(bytes([0x26, 0, 0, 0x23]) + struct.pack(">H", value)
                      + bytes([0x13, 0x27]))


def printf_x0(fmt: bytes) -> bytes:
    # reg 0 (the argument); const8 0 (channel); const8 0 (function);
    # printf 1 argument; then 0 as the command's value
    text = fmt + b"\0"
    return agent_expr(bytes([0x26, 0, 0, 0x22, 0, 0x22, 0, 0x34, 1])
                      + struct.pack(">H", len(text)) + text + bytes([0x22, 0, 0x27]))


def lines_of(text: bytes, pid: int) -> list[str]:
    return [m.group(1).decode() for m in
            re.finditer(rb"^vesk-inferior %d: (.*)$" % pid, text, re.M)]


class Breakpoints(RunControlCase):
    @contextlib.contextmanager
    def session(self, script: list[str], features: bytes = FEATURES_ASKED):
        """A --multi server running the inferior with script, stopped at the
        script's "trap" (after "print-addr count"); yields (server, client,
        pid, address of the counting function)."""
        self.need("run")
        with self.at_first_trap(script, features, TIMEOUT) as (srv, c, pid):
            m = srv.wait_output(rb"vesk-inferior %d: print-addr count (0x[0-9a-f]+)\n" % pid,
                                timeout=TIMEOUT)
            marker = re.search(rb"vesk-inferior %d: print-addr marker (0x[0-9a-f]+)\n" % pid,
                               srv.stdout)
            self.marker = int(marker.group(1), 16) if marker else None
            yield srv, c, pid, int(m.group(1), 16)

    def output_of(self, pid: int, last: str) -> list[str]:
        self.srv.wait_output(rb"(?m)^vesk-inferior %d: %s$" % (pid, re.escape(last.encode())),
                             timeout=TIMEOUT)
        return lines_of(self.srv.stdout, pid)

    def insert(self, c, addr: int, options: bytes = b"") -> bytes:
        return c.request(b"Z0,%x,4%s" % (addr, options))

    def x0(self, c, stop: StopReply) -> int:
        """x0 of the thread that stopped."""
        self.assertEqual(c.request(b"Hgp%x.%x" % stop.thread), b"OK")
        regs = c.request(b"g")
        return int.from_bytes(bytes.fromhex(regs[:16].decode()), "little")

    def expect_hit(self, stop: StopReply, addr: int) -> None:
        self.check(stop.kind == "T" and stop.signal == SIGTRAP_NUMBER
                   and stop.reason == "swbreak" and stop.register(PC) == addr,
                   f"expected a breakpoint hit at {addr:#x}, got {stop.body!r}")

    def expect_exit(self, stop: StopReply, code: int) -> None:
        self.check(stop.kind == "W" and stop.exit_code == code,
                   f"expected exit {code}, got {stop.body!r}")

    # ------------------------------------------------------------ conditions

    def test_condition_false_a_thousand_times_stops_once_at_the_right_iteration(self):
        script = ["print-addr", "marker", "print-addr", "count", "trap",
                  "count-calls", "2000", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            self.assertEqual(self.insert(c, count, b";" + x0_equals(1000)), b"OK")
            stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_hit(stop, count)
            self.assertEqual(self.x0(c, stop), 1000)
            # The marker holds the previous call's iteration: 999 ran before.
            marker = c.request(b"m%x,8" % self.marker)
            self.assertEqual(int.from_bytes(bytes.fromhex(marker.decode()), "little"), 999)
            self.assertEqual(c.request(b"z0,%x,4" % count), b"OK")
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)
            self.assertIn("count-calls 2000 1999", self.output_of(pid, "exit 0"))

    def test_commands_run_at_every_hit_without_a_stop(self):
        script = ["print-addr", "count", "trap", "count-calls", "10", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            self.assertEqual(self.insert(c, count, b";cmds:0," + printf_x0(b"hit %ld\n")),
                             b"OK")
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)
            self.output_of(pid, "exit 0")
            hits = re.findall(rb"^hit (\d+)$", srv.stdout, re.M)
            self.assertEqual([int(h) for h in hits], list(range(10)))

    # ------------------------------------------------------------ memory

    def test_memory_over_a_breakpoint_shows_and_keeps_the_programs_bytes(self):
        script = ["print-addr", "count", "trap", "count-calls", "3", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            before = c.request(b"m%x,10" % (count - 4))
            self.assertEqual(self.insert(c, count), b"OK")
            self.assertEqual(c.request(b"m%x,10" % (count - 4)), before)
            # A read that starts or ends inside the breakpoint.
            self.assertEqual(c.request(b"m%x,2" % (count + 2)), before[12:16])
            self.assertEqual(c.request(b"m%x,6" % (count - 4)), before[:12])
            # Rewrite the first instruction with itself plus a nop after it
            # is unchanged: the write goes under the breakpoint, which stays.
            nop = bytes.fromhex("1f2003d5").hex().encode()
            original = before[8:16]
            self.assertEqual(c.request(b"M%x,4:%s" % (count, nop)), b"OK")
            self.assertEqual(c.request(b"m%x,4" % count), nop)
            self.assertEqual(c.request(b"M%x,4:%s" % (count, original)), b"OK")
            self.assertEqual(c.request(b"m%x,10" % (count - 4)), before)
            # Still planted: the program stops there.
            stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_hit(stop, count)
            self.assertEqual(c.request(b"z0,%x,4" % count), b"OK")
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)
            self.assertIn("count-calls 3 2", self.output_of(pid, "exit 0"))

    # ------------------------------------------------------------ leaving

    def test_detached_program_with_breakpoints_runs_to_its_exit(self):
        script = ["print-addr", "count", "trap", "count-calls", "50", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            self.assertEqual(self.insert(c, count), b"OK")
            self.expect_hit(c.resume(b"vCont;c", timeout=TIMEOUT), count)
            # Stopped on the breakpoint, another planted elsewhere in its path.
            self.assertEqual(c.request(b"D;%x" % pid), b"OK")
            self.assertEqual(self.output_of(pid, "exit 0")[-2:], ["count-calls 50 49", "exit 0"])

    def test_forked_child_with_inherited_breakpoints_does_not_trap(self):
        script = ["print-addr", "count", "trap", "fork", "count-calls", "3", "exit", "0",
                  "end", "exit", "0"]
        for name, features in (("fork events", FEATURES_ASKED),
                               ("no fork events", FEATURES_NO_FORKS)):
            with self.subTest(name), self.session(script, features) as (srv, c, pid, count):
                self.assertEqual(self.insert(c, count), b"OK")
                stop = c.resume(b"vCont;c", timeout=TIMEOUT)
                if stop.reason == "fork":
                    child = int(stop.reason_value[1:].split(b".")[0], 16)
                    self.assertEqual(c.request(b"D;%x" % child), b"OK")
                    stop = c.resume(b"vCont;c", timeout=TIMEOUT)
                else:
                    self.assertEqual(name, "no fork events", stop.body)
                # SIGCHLD of the child's end comes back to the parent.
                while stop.kind == "T" and stop.signal == 0x14:
                    stop = c.resume(b"vCont;C14", timeout=TIMEOUT)
                self.expect_exit(stop, 0)
                out = self.output_of(pid, "exit 0")
                self.check(any(re.fullmatch(r"fork \d+ exit 0", line) for line in out),
                           f"the child did not exit normally: {out}")

    # ------------------------------------------------------------ threads

    def test_two_threads_at_one_breakpoint_are_both_reported(self):
        script = ["print-addr", "count", "trap", "racers", "3", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            self.assertEqual(self.insert(c, count), b"OK")
            hits: dict[int, list[int]] = {}
            stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            while stop.kind == "T" and stop.reason == "swbreak":
                self.expect_hit(stop, count)
                hits.setdefault(stop.thread[1], []).append(self.x0(c, stop))
                # As a debugger does: out of the way, one step, back in.
                self.assertEqual(c.request(b"z0,%x,4" % count), b"OK")
                step = c.resume(b"vCont;s:p%x.%x" % stop.thread, timeout=TIMEOUT)
                self.check(step.kind == "T" and step.thread == stop.thread,
                           f"the step ended with {step.body!r}")
                self.assertEqual(self.insert(c, count), b"OK")
                stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_exit(stop, 0)
            self.assertEqual(sorted(hits.values()), [[0, 1, 2], [0, 1, 2]], hits)
            self.assertIn("racers 3 6", self.output_of(pid, "exit 0"))

    def test_server_steps_threads_over_a_condition_that_never_holds(self):
        script = ["print-addr", "count", "trap", "racers", "300", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            self.assertEqual(self.insert(c, count, b";" + x0_equals(0xffff)), b"OK")
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)
            self.assertIn("racers 300 600", self.output_of(pid, "exit 0"))

    # ------------------------------------------------------------ signals

    def test_signals_are_delivered_in_order(self):
        script = ["print-addr", "count", "trap", "handle", "USR1", "handle", "USR2",
                  "raise", "USR1", "raise", "USR2", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            first = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.assertEqual(first.signal, 0x1e, first.body)      # SIGUSR1, protocol number
            second = c.resume(b"vCont;C1e", timeout=TIMEOUT)
            self.assertEqual(second.signal, 0x1f, second.body)    # SIGUSR2
            self.expect_exit(c.resume(b"vCont;C1f", timeout=TIMEOUT), 0)
            out = self.output_of(pid, "exit 0")
            caught = [line for line in out if line.startswith("caught")]
            self.assertEqual(caught, ["caught SIGUSR1", "caught SIGUSR2"])

    # ------------------------------------------------------------ range stepping

    def test_range_step_reports_only_leaving_the_range(self):
        script = ["print-addr", "count", "trap", "count-calls", "3", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            self.assertIn(b";r", c.request(b"vCont?"))
            self.assertEqual(self.insert(c, count), b"OK")
            hit = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_hit(hit, count)
            self.assertEqual(c.request(b"z0,%x,4" % count), b"OK")
            # The whole counting function and more: the thread steps through
            # it silently and stops once, back in its caller.
            end = count + 0x40
            stop = c.resume(b"vCont;r%x,%x:p%x.%x" % (count, end, *hit.thread),
                            timeout=TIMEOUT)
            self.check(stop.kind == "T" and stop.signal == SIGTRAP_NUMBER,
                       f"expected a step stop, got {stop.body!r}")
            self.assertEqual(stop.thread, hit.thread)
            pc = stop.register(PC)
            self.assertFalse(count <= pc < end, f"stopped inside the range at {pc:#x}")
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)
            self.assertIn("count-calls 3 2", self.output_of(pid, "exit 0"))

    # ------------------------------------------------------------ hardware points

    def expect_watch(self, stop: StopReply, reason: str, addr: int) -> None:
        self.check(stop.kind == "T" and stop.signal == SIGTRAP_NUMBER
                   and stop.reason == reason and int(stop.reason_value, 16) == addr,
                   f"expected {reason} at {addr:#x}, got {stop.body!r}")

    def step_off(self, c, stop: StopReply, remove: bytes, insert: bytes) -> None:
        """Moves the thread past the access that trapped, as a debugger does:
        the point out, one step, the point back."""
        self.assertEqual(c.request(remove), b"OK")
        step = c.resume(b"vCont;s:p%x.%x" % stop.thread, timeout=TIMEOUT)
        self.check(step.kind == "T", f"step gave {step.body!r}")
        self.assertEqual(c.request(insert), b"OK")

    def test_write_and_read_watchpoints_report_the_data_address(self):
        script = ["print-addr", "marker", "print-addr", "count", "trap",
                  "write-marker", "5", "count-calls", "1", "count-calls", "1",
                  "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            marker = self.marker
            # An odd 3-byte range inside the 8-byte variable catches its writes.
            z2 = b"Z2,%x,3" % (marker + 1)
            self.assertEqual(c.request(z2), b"OK")
            stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_watch(stop, "watch", marker + 1)
            # Stopped before the store: the old value is still there.
            self.assertEqual(c.request(b"m%x,8" % marker), b"00" * 8)
            self.step_off(c, stop, b"z2,%x,3" % (marker + 1), z2)
            self.assertEqual(c.request(b"m%x,1" % marker), b"05")
            self.assertEqual(c.request(b"z2,%x,3" % (marker + 1)), b"OK")
            # count-calls stores 0 into it (in the counting function), then
            # reads it to print it: only the read stops.  Every kind of
            # watchpoint is reported as "watch" with the data address.
            self.assertEqual(c.request(b"Z3,%x,8" % marker), b"OK")
            stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_watch(stop, "watch", marker)
            pc = stop.register(PC)
            self.assertFalse(count <= pc < count + 0x40, f"stopped at the store, {pc:#x}")
            self.assertEqual(c.request(b"m%x,8" % marker), b"00" * 8)
            # An access watchpoint stops at both: the store of the second
            # count-calls, then its read.  Put in after stepping off the
            # read, which would otherwise trap again at once.
            z4 = b"Z4,%x,8" % marker
            self.step_off(c, stop, b"z3,%x,8" % marker, z4)
            stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_watch(stop, "watch", marker)
            pc = stop.register(PC)
            self.assertTrue(count <= pc < count + 0x40, f"not stopped at the store, {pc:#x}")
            self.step_off(c, stop, b"z4,%x,8" % marker, z4)
            stop = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.expect_watch(stop, "watch", marker)
            pc = stop.register(PC)
            self.assertFalse(count <= pc < count + 0x40, f"stopped at the store again, {pc:#x}")
            self.assertEqual(c.request(b"z4,%x,8" % marker), b"OK")
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)
            self.assertEqual(self.output_of(pid, "exit 0").count("count-calls 1 0"), 2)

    def test_debug_registers_run_out_cleanly_and_are_freed(self):
        script = ["print-addr", "marker", "print-addr", "count", "trap", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            breaks = [b"Z1,%x,4" % (count + 4 * i) for i in range(7)]
            watches = [b"Z2,%x,8" % (self.marker + 0x10 * i) for i in range(5)]
            for points, free in ((breaks, 6), (watches, 4)):
                for p in points[:free]:
                    self.assertEqual(c.request(p), b"OK", p)
                # One more than the registers: refused, nothing half-inserted.
                self.assertTrue(c.request(points[free]).startswith(b"E"), points[free])
                for p in points[:free]:
                    self.assertEqual(c.request(b"z" + p[1:]), b"OK", p)
                # Every register free again.
                for p in points[1:free + 1]:
                    self.assertEqual(c.request(p), b"OK", p)
                for p in points[1:free + 1]:
                    self.assertEqual(c.request(b"z" + p[1:]), b"OK", p)
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)

    # ------------------------------------------------------------ bad input

    def test_bad_requests_plant_nothing_and_the_session_goes_on(self):
        script = ["print-addr", "count", "trap", "count-calls", "3", "exit", "0"]
        with self.session(script) as (srv, c, pid, count):
            before = c.request(b"m%x,4" % count)
            cases = [
                ("condition that does not parse", count, b";X3,zz"),
                ("length beyond the bytes", count, b";X9,2727"),
                ("unknown opcode", count, b";" + agent_expr(bytes([0xff, 0x27]))),
                ("operand cut short", count, b";" + agent_expr(bytes([0x26, 0x00]))),
                ("jump out of the expression", count,
                 b";" + agent_expr(bytes([0x21, 0x00, 0x40, 0x27]))),
                ("jump into an operand", count,
                 b";" + agent_expr(bytes([0x21, 0x00, 0x04, 0x23, 0x00, 0x01, 0x27]))),
                ("no end", count, b";" + agent_expr(bytes([0x22, 0x01]))),
                ("bad command", count, b";cmds:0," + agent_expr(bytes([0xff]))),
                ("good condition, bad command", count,
                 b";" + x0_equals(1) + b";cmds:1," + agent_expr(bytes([0x22]))),
                ("unmapped address", 0x8, b""),
            ]
            for name, addr, options in cases:
                with self.subTest(name):
                    self.assertEqual(self.insert(c, addr, options), b"E01")
                    # Nothing planted: there is nothing to remove.
                    self.assertEqual(c.request(b"z0,%x,4" % addr), b"E01")
            # A kind with no breakpoint instruction in this mode.
            for kind in (1, 3, 8):
                with self.subTest(f"kind {kind}"):
                    self.assertEqual(c.request(b"Z0,%x,%x" % (count, kind)), b"E01")
                    self.assertEqual(c.request(b"m%x,4" % count), before)
            self.assertEqual(c.request(b"m%x,4" % count), before)
            self.expect_exit(c.resume(b"vCont;c", timeout=TIMEOUT), 0)
            self.assertIn("count-calls 3 2", self.output_of(pid, "exit 0"))


if __name__ == "__main__":
    unittest.main()
