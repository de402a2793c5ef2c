#!/usr/bin/env python3
"""LLDB on the host sets, hits, disables and deletes breakpoints in
vesk-inferior, built dynamically and statically, through the real veskstub
in the guest, finding where the program lies on its own:

- a breakpoint on a function with a condition ("breakpoint set -c") stops
  only where the condition holds; disassembly there shows the program's
  own instruction, not the breakpoint's; deleted, the program runs to its
  exit;
- a breakpoint on a source line with an ignore count stops at the right
  hit; disabled, the program runs to its exit;
- a hardware breakpoint ("breakpoint set -H") stops at a function;
- a watchpoint on a global ("watchpoint set variable") stops at each write
  and shows the old and the new value, which needs LLDB to step over the
  store (the hardware reports it before the store completes);
- stepping from a breakpoint: "next" goes to the following line and over
  a call, "step" into the called function, "finish" back out of it, and
  the program then runs to its exit.

LLDB evaluates its conditions and ignore counts itself, with the server's
breakpoints underneath; server-side conditions are tested through packets
(test_breakpoints.py).
"""

from __future__ import annotations

import re
import unittest
from pathlib import Path

from vesk_client import RunControlCase, program, run_lldb, staged, stub_server

TIMEOUT = 300
PACKET_TIMEOUT = "settings set plugin.process.gdb-remote.packet-timeout 60"
SOURCE = Path(__file__).resolve().parents[1] / "programs" / "vesk-inferior.cc"


def source_line(statement: str) -> int:
    """The number of the first source line of vesk-inferior.cc that holds
    the statement."""
    for number, text in enumerate(SOURCE.read_text().splitlines(), 1):
        if statement in text:
            return number
    raise RuntimeError(f"{statement!r} is not in vesk-inferior.cc")


def marker_store_line() -> int:
    """The source line in vesk_inferior_count that stores the iteration."""
    return source_line("vesk_inferior_marker = static_cast<uint64_t> (iteration);")


class LldbBreakpoints(RunControlCase):
    # The program as built; LLDB finds where it lies on its own.
    program_name = "vesk-inferior"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inferior = staged(cls.vm, program(cls.program_name))

    def session(self, commands: list[str],
                script: tuple[str, ...] = ("count-calls", "10")) -> tuple[str, bytes]:
        """LLDB connected to a server running the script (count-calls 10 by
        default) and exit 0; returns LLDB's output and the program's."""
        self.need("run")
        with stub_server(self.vm, [":0", self.inferior, *script, "exit", "0"]) as srv:
            res = run_lldb([PACKET_TIMEOUT, f"target create {program(self.program_name)}",
                            f"process connect -p gdb-remote connect://127.0.0.1:{srv.port}",
                            *commands], timeout=TIMEOUT)
            text = res.stdout.decode(errors="replace")
            self.assertEqual(res.returncode, 0,
                             f"{text}\n{res.stderr.decode(errors='replace')}\n{srv.describe()}")
            srv.wait_output(rb"vesk-inferior \d+: exit 0\n", timeout=TIMEOUT)
            return text, srv.stdout

    def x0_values(self, text: str) -> list[int]:
        return [int(v, 16) for v in re.findall(r"x0 = (0x[0-9a-f]+)", text)]

    def test_conditional_function_breakpoint_and_disassembly(self):
        text, out = self.session([
            "breakpoint set -n vesk_inferior_count -c '$x0 == 3'",
            "continue", "register read x0", "disassemble -s $pc -c 1",
            "breakpoint delete 1", "continue"])
        self.assertRegex(text, r"stop reason = breakpoint 1\.1", text)
        self.assertEqual(self.x0_values(text), [3], text)
        disassembly = text[text.index("disassemble -s $pc"):text.index("breakpoint delete")]
        self.assertRegex(disassembly, r"->\s+0x[0-9a-f]+ <\+\d+>:\s+\w+", disassembly)
        self.assertNotIn("brk", disassembly)
        self.assertRegex(text, r"exited with status = 0", text)
        self.assertIn(b"count-calls 10 9", out)

    def test_line_breakpoint_with_an_ignore_count(self):
        line = marker_store_line()
        text, out = self.session([
            f"breakpoint set -f vesk-inferior.cc -l {line} -i 4",
            "continue", "register read x0", "breakpoint disable 1", "continue"])
        self.assertRegex(text, rf"Breakpoint 1: where = .*vesk-inferior.cc:{line}", text)
        self.assertRegex(text, r"stop reason = breakpoint 1\.1", text)
        # Four hits ignored: the fifth call, iteration 4.
        self.assertEqual(self.x0_values(text), [4], text)
        self.assertRegex(text, r"exited with status = 0", text)
        self.assertIn(b"count-calls 10 9", out)

    def test_hardware_breakpoint_on_a_function(self):
        text, out = self.session([
            "breakpoint set -H -n vesk_inferior_function", "continue",
            "breakpoint delete 1", "continue"], script=("call-function",))
        self.assertRegex(text, r"stop reason = breakpoint 1\.1", text)
        self.assertRegex(text, rf"frame #0: 0x[0-9a-f]+ {self.program_name}`(::)?vesk_inferior_function", text)
        self.assertRegex(text, r"exited with status = 0", text)
        self.assertIn(b"call-function 1", out)

    def test_watchpoint_on_a_global_shows_old_and_new_values(self):
        text, out = self.session([
            "watchpoint set variable vesk_inferior_marker", "continue", "continue",
            "watchpoint delete 1", "continue"],
            script=("write-marker", "7", "write-marker", "9", "write-marker", "11"))
        self.assertRegex(text, r"Watchpoint created: Watchpoint 1: addr = 0x[0-9a-f]+ size = 8", text)
        hits = re.findall(r"Watchpoint 1 hit:\s+old value: (\d+)\s+new value: (\d+)", text)
        self.assertEqual(hits, [("0", "7"), ("7", "9")], text)
        self.assertRegex(text, r"stop reason = watchpoint 1", text)
        self.assertRegex(text, r"exited with status = 0", text)
        self.assertIn(b"write-marker 11", out)

    def test_step_next_and_finish_through_the_program(self):
        first = source_line("vesk_inferior_marker = 1;")
        text, out = self.session([
            f"breakpoint set -f vesk-inferior.cc -l {first}", "continue", "breakpoint delete 1",
            "thread step-over", "thread step-in", "thread step-out", "thread step-over",
            "continue"], script=("step-lines",))
        # Where each stop left the thread, in order: the breakpoint, then one
        # stop per stepping command.
        stops = re.findall(r"stop reason = ([^\n]+)\n\s+frame #0: 0x[0-9a-f]+ "
                           rf"{self.program_name}`(?:::)?(\w+)[^\n]* at vesk-inferior\.cc:(\d+)",
                           text)
        where = [(reason.strip(), function, int(line)) for reason, function, line in stops]
        self.assertEqual(len(where), 5, text)
        # Into the callee: which of its first lines LLDB shows there depends
        # on how it skips an optimised prologue, not on the server.
        where[2] = where[2][:2]
        self.assertEqual(where, [
            ("breakpoint 1.1", "vesk_inferior_lines", first),
            ("step over", "vesk_inferior_lines", first + 1),
            ("step in", "vesk_inferior_function"),
            # The call returns to the first instruction of the next line.
            ("step out", "vesk_inferior_lines", first + 2),
            ("step over", "vesk_inferior_lines", first + 3),
        ], text)
        self.assertRegex(text, r"exited with status = 0", text)
        # The function ran once, whole, under the steps.
        self.assertIn(b"step-lines 2", out)


class LldbBreakpointsStatic(LldbBreakpoints):
    """The same with the program linked statically."""
    program_name = "vesk-inferior-static"


if __name__ == "__main__":
    unittest.main(verbosity=2)
