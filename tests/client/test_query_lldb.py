#!/usr/bin/env python3
"""LLDB against the real veskstub in the guest, with a program the server
started: LLDB's "qSupported" gets the server's feature list and the
features it announced take effect (thread ids in the multi-process form),
every monitor command works through `process plugin packet monitor`, with
its console text on LLDB's side, and "monitor exit" ends the server with
status 0.  A whole session (break, continue to the exit) is checked too,
once the server offers the auxiliary vector and the library list: LLDB
learns where the program was loaded only through them.

LLDB reaches the server through a recording relay (rsp_relay.py), which
checks that every packet got exactly one well-formed reply.
"""

import contextlib
import re
import socket
import unittest

from rsp_relay import CLIENT, SERVER, Relay, SocketUpstream, check_exchange, describe, tokens_of
from vesk_client import STUB, Vm, guest_server, program, run_lldb

TIMEOUT = 120
IDLE = 10

HELP = ("The following monitor commands are supported:\n"
        "  set debug <0|1>\n"
        "    Enable general debugging messages\n"
        "  set debug-hw-points <0|1>\n"
        "    Enable h/w breakpoint/watchpoint debugging messages\n"
        "  set remote-debug <0|1>\n"
        "    Enable remote protocol debugging messages\n"
        "  set event-loop-debug <0|1>\n"
        "    Enable event loop debugging messages\n"
        "  set debug-format option1[,option2,...]\n"
        "    Add additional information to debugging messages\n"
        "    Options: all, none, timestamp\n"
        "  exit\n"
        "    Quit Veskstub\n")

# (monitor command, console text LLDB shows, reply).
MONITOR = [
    ("help", HELP, "OK"),
    ("set debug 1", "Debug output enabled.\n", "OK"),
    ("set debug 0", "Debug output disabled.\n", "OK"),
    ("set debug-hw-points 1", "H/W point debugging output enabled.\n", "OK"),
    ("set debug-hw-points 0", "H/W point debugging output disabled.\n", "OK"),
    ("set remote-debug 1", "Protocol debug output enabled.\n", "OK"),
    ("set remote-debug 0", "Protocol debug output disabled.\n", "OK"),
    ("set event-loop-debug 1", "Event loop debug output enabled.\n", "OK"),
    ("set event-loop-debug 0", "Event loop debug output disabled.\n", "OK"),
    ("set debug-format timestamp", "Timestamps will be added to debug output.\n", "OK"),
    ("set debug-format none", "All extra debug format options disabled.\n", "OK"),
    ("set debug-format bogus", 'Unknown debug-format argument: "bogus"\n' + HELP, "E01"),
    ("set debug-file /tmp/vesk-query-lldb.log", "", "OK"),
    ("set debug-file", "", "OK"),
    ("frobnicate", "Unknown monitor command.\n\n" + HELP, "E01"),
]

SUPPORTED_HEAD = (b"PacketSize=47ff;QPassSignals+;QProgramSignals+;QStartupWithShell+;"
                  b"QEnvironmentHexEncoded+;QEnvironmentReset+;QEnvironmentUnset+;"
                  b"QSetWorkingDir+")


# A console-output frame: "O" and hex text ("OK" is a reply).
CONSOLE_FRAME = re.compile(rb"\$O(?:[0-9a-f]{2})+#[0-9a-f]{2}")


def without_console_output(log):
    """LOG with the console output the server sends ahead of a monitor
    command's reply taken out, so that each packet shows its one reply.
    Consecutive chunks of one direction are joined first, so that no frame
    is split between chunks."""
    joined = []
    for direction, data in log:
        if joined and joined[-1][0] == direction:
            joined[-1] = (direction, joined[-1][1] + data)
        else:
            joined.append((direction, data))
    return [(d, CONSOLE_FRAME.sub(b"", data) if d == SERVER else data) for d, data in joined]


def replies_to(log, body, prefix=False):
    """The server's reply frames to each debugger packet BODY (or, with
    prefix, each packet beginning with BODY)."""
    tokens, _ = tokens_of(log)
    out, waiting = [], False
    for t in tokens:
        if t.direction == CLIENT and t.kind == "packet":
            waiting = t.body.startswith(body) if prefix else t.body == body
        elif waiting and t.direction == SERVER and t.kind == "packet":
            out.append(t.body)
            waiting = False
    return out


class QueryLldb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vm = Vm.load()
        cls.program = program("vesk-inferior")

    @contextlib.contextmanager
    def session(self):
        """The server in the guest, with the program stopped at its first
        instruction, and a relay for LLDB; yields (server, relay)."""
        with guest_server(self.vm, STUB, ["--no-startup-with-shell", ":0", self.program,
                                          "call-function", "exit", "7"],
                          ready=rb"Listening on port (\d+)\n") as (proc, port):
            def upstream():
                return SocketUpstream(socket.create_connection(("127.0.0.1", port), timeout=30))

            with Relay(upstream, timeout=TIMEOUT, idle=IDLE) as relay:
                yield proc, relay

    def lldb(self, relay, commands):
        res = run_lldb(["settings set plugin.process.gdb-remote.packet-timeout 30",
                        f"target create {self.program}",
                        f"gdb-remote 127.0.0.1:{relay.port}"] + commands, timeout=TIMEOUT * 2)
        return res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace")

    def test_negotiation_and_monitor_commands(self):
        with self.session() as (proc, relay):
            out = self.lldb(relay, [f"process plugin packet monitor {c}" for c, _, _ in MONITOR])
            relay.wait()
            # LLDB kills the program as it leaves, and the server, not in
            # extended mode, then has nothing left to debug.
            res = proc.wait(TIMEOUT)
        what = f"\nLLDB said:\n{out}\nexchange:\n{describe(relay.log, 200)}"
        self.assertEqual(res.status, "exit 0", f"{res}{what}")
        self.assertEqual(check_exchange(without_console_output(relay.log)), [], what)

        supported = replies_to(relay.log, b"qSupported", prefix=True)
        self.assertEqual(len(supported), 1, what)
        features = supported[0].split(b";")
        self.assertTrue(supported[0].startswith(SUPPORTED_HEAD), what)
        for feature in (b"QStartNoAckMode+", b"multiprocess+", b"qXfer:features:read+",
                        b"BreakpointCommands+", b"vContSupported+", b"QThreadEvents+",
                        b"no-resumed+"):
            self.assertIn(feature, features, what)
        # LLDB announced multiprocess+: thread ids now carry the process.
        # (It learns the process from qProcessInfo, so it asks no qC.)
        self.assertRegex(replies_to(relay.log, b"qfThreadInfo")[0],
                         rb"^mp[0-9a-f]+\.[0-9a-f]+$", what)

        for command, console, reply in MONITOR:
            text = f"{console}  packet: qRcmd,{command.encode().hex()}\nresponse: {reply}\n"
            self.assertIn(text, out, f"monitor {command}{what}")

    def test_monitor_exit_ends_the_server(self):
        with self.session() as (proc, relay):
            out = self.lldb(relay, ["process plugin packet monitor exit"])
            res = proc.wait(TIMEOUT)
        what = f"\nLLDB said:\n{out}\nexchange:\n{describe(relay.log, 200)}"
        self.assertIn(f"packet: qRcmd,{b'exit'.hex()}\nresponse: OK\n", out, what)
        self.assertEqual(res.status, "exit 0", f"{res}{what}")
        # The program the server started goes with it.
        self.assertIn(b"Killing process(es):", bytes(proc.stderr), what)

    def test_whole_session(self):
        with self.session() as (proc, relay):
            out = self.lldb(relay, ["breakpoint set -n vesk_inferior_function", "continue",
                                    "register read pc", "continue"])
            proc.wait(TIMEOUT)
        what = f"\nLLDB said:\n{out}\nexchange:\n{describe(relay.log, 400)}"
        # LLDB finds where a dynamic program was loaded only through the
        # auxiliary vector and the dynamic linker's library list.
        features = replies_to(relay.log, b"qSupported", prefix=True)[0].split(b";")
        for needed in (b"qXfer:auxv:read+", b"qXfer:libraries-svr4:read+"):
            self.assertIn(needed, features, what)
        self.assertRegex(out, r"stop reason = breakpoint 1\.1", what)
        self.assertRegex(out, r"Process \d+ exited with status = 7 ", what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
