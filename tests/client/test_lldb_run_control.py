#!/usr/bin/env python3
"""LLDB on the host drives the real veskstub in the guest through whole
run-control sessions with the test program vesk-inferior:

- "process connect" to a server started with a program shows the program's
  first stop, and "process kill" ends the program: the server exits and
  leaves nothing in the guest's process table;
- "continue" runs a program to its exit, and LLDB shows its exit code;
- "process connect" to a server attached to a running program shows it
  stopped, and "process detach" lets it run on to a normal exit.

LLDB 14's own "process attach" cannot go through a --multi server: it takes
the "W00" with which the server answers "?" while nothing runs as the end of
the process, sends "k" and drops the connection (lldb-server answers "?"
with an error there, and attaches through its platform mode instead).  So the
server attaches ("--attach PID") and LLDB connects to it.
"""

from __future__ import annotations

import re
import unittest

from vesk_client import RunControlCase, program, run_lldb, stub_server

TIMEOUT = 240
PACKET_TIMEOUT = "settings set plugin.process.gdb-remote.packet-timeout 60"


def output(res) -> str:
    return (f"LLDB exit {res.returncode}\n--- stdout ---\n{res.stdout.decode(errors='replace')}"
            f"--- stderr ---\n{res.stderr.decode(errors='replace')}")


class LldbRunControl(RunControlCase):
    def test_connect_shows_the_first_stop_and_kill_ends_the_program(self):
        self.need("run")
        with stub_server(self.vm, [":0", self.inferior, "threads", "2", "block-read",
                                   "exit", "0"]) as srv:
            res = run_lldb([PACKET_TIMEOUT,
                            f"process connect -p gdb-remote connect://127.0.0.1:{srv.port}",
                            "process status", "process kill"], timeout=TIMEOUT)
            text = res.stdout.decode(errors="replace")
            # LLDB shows its own idea of the pid (1 while the server does
            # not tell it the process's); the server's is in its stderr.
            m = re.search(r"Process (\d+) stopped", text)
            self.assertIsNotNone(m, output(res) + srv.describe())
            self.assertRegex(text, rf"Process {m.group(1)} exited", output(res))
            # Killed before it printed anything: it never ran.
            self.assertNotIn(b"vesk-inferior", srv.stdout)
            self.assertEqual(srv.wait(TIMEOUT).status, "exit 0", srv.describe())
            self.assertEqual(srv.leftovers(), [], srv.describe())

    def test_continue_to_the_exit_shows_the_exit_code(self):
        self.need("run")
        with stub_server(self.vm, [":0", self.inferior, "exit", "7"]) as srv:
            res = run_lldb([PACKET_TIMEOUT,
                            f"process connect -p gdb-remote connect://127.0.0.1:{srv.port}",
                            "continue"], timeout=TIMEOUT)
            self.assertRegex(res.stdout.decode(errors="replace"),
                             r"Process \d+ exited with status = 7 ", output(res) + srv.describe())
            self.assertEqual(srv.wait(TIMEOUT).status, "exit 0", srv.describe())

    def test_attach_stops_a_running_program_and_detach_lets_it_finish(self):
        self.need("attach")
        with self.vm.spawn([self.inferior, "threads", "2", "block-read", "print", "after",
                            "exit", "0"], timeout=TIMEOUT * 2) as prog:
            prog.wait_for_output(b": block-read\n", TIMEOUT)
            with stub_server(self.vm, ["--attach", ":0", str(prog.pid)]) as srv:
                # The program's file tells LLDB the architecture.
                res = run_lldb([PACKET_TIMEOUT, f"target create {program('vesk-inferior')}",
                                f"process connect -p gdb-remote connect://127.0.0.1:{srv.port}",
                                "process status", "process detach"], timeout=TIMEOUT)
                text = res.stdout.decode(errors="replace")
                self.assertRegex(text, r"Process \d+ stopped", output(res) + srv.describe())
                self.assertRegex(text, r"Process \d+ detached", output(res))
                self.assertIn(f"Attached; pid = {prog.pid}\n".encode(), srv.stderr)
                # Detached from its only process, the server ends.
                self.assertEqual(srv.wait(TIMEOUT).status, "exit 0", srv.describe())
            prog.write(b"\n")
            done = prog.wait(TIMEOUT)
            self.assertEqual(done.status, "exit 0", str(done))
            self.assertIn(b": print after\n", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
