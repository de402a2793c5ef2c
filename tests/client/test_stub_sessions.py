#!/usr/bin/env python3
"""LLDB on the host talks to the real veskstub in the guest over each kind of
connection -- TCP through a forwarded port, the server's own standard input
and output, and a virtio-serial device -- and every packet LLDB sends is
answered by exactly one well-formed frame.  Over TCP with --multi in
extended mode, the server listens again after LLDB leaves and a second LLDB
session is served the same way.

LLDB reaches the server through a recording relay on 127.0.0.1
(rsp_relay.py), which checks the exchange afterwards.  LLDB has no command
that turns on extended mode before it connects, so over TCP the relay sends
"!" on LLDB's behalf first, as a debugger using extended-remote does.
"""

import contextlib
import os
import signal
import socket
import subprocess
import unittest

from rsp_relay import GuestStdio, Relay, SocketUpstream, check_exchange, client_packets, describe
from vesk_client import STUB, Vm, guest_server, lldb_command, serial_connection

SERIAL = "vesk.serial0"
TIMEOUT = 120
# How long the exchange may stand still before the relay ends the session,
# and how long LLDB then has to exit by itself.
IDLE = 10
LLDB_GRACE = 5
# LLDB's first packets: it asks for them whatever the server answers.
HANDSHAKE = [b"QStartNoAckMode", b"qSupported"]


def lldb_session(relay):
    """LLDB connects through the relay, runs its handshake and leaves.

    The session is over when LLDB disconnects or the relay finds the
    exchange idle; LLDB then gets a few seconds to exit before it is killed
    (LLDB 14 can hang on a server that reports no process).  Returns LLDB's
    output for failure messages.
    """
    argv, env = lldb_command()
    argv += ["-o", "settings set plugin.process.gdb-remote.packet-timeout 30",
             "-o", f"gdb-remote 127.0.0.1:{relay.port}"]
    lldb = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    note = ""
    try:
        relay.thread.join(TIMEOUT)
        try:
            out, err = lldb.communicate(timeout=LLDB_GRACE)
        except subprocess.TimeoutExpired:
            os.killpg(lldb.pid, signal.SIGKILL)
            out, err = lldb.communicate()
            note = " (killed after the session ended)"
    finally:
        if lldb.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(lldb.pid, signal.SIGKILL)
            lldb.wait()
    return (f"LLDB exit {lldb.returncode}{note}\n{out.decode(errors='replace')}"
            f"{err.decode(errors='replace')}")


class StubSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vm = Vm.load()
        cls.guest_dir = f"/tmp/vesk-stub-sessions/{os.getpid()}"
        cls.stub = f"{cls.guest_dir}/veskstub"
        cls.vm.put(STUB, cls.stub)

    @classmethod
    def tearDownClass(cls):
        with contextlib.suppress(Exception):
            cls.vm.run(["rm", "-rf", cls.guest_dir], timeout=30)

    def assert_well_formed(self, relay, lldb_output):
        relay.wait()
        packets = client_packets(relay.log)
        what = f"\n{lldb_output}\nexchange:\n{describe(relay.log)}"
        for expected in HANDSHAKE:
            self.assertTrue(any(p.startswith(expected) for p in packets),
                            f"LLDB never sent {expected!r}{what}")
        problems = check_exchange(relay.log)
        self.assertEqual(problems, [], what)

    def test_tcp_sessions_one_after_another(self):
        with guest_server(self.vm, self.stub, ["--multi", ":0"],
                          ready=rb"Listening on port (\d+)\n", copy=False) as (proc, port):
            def upstream():
                return SocketUpstream(socket.create_connection(("127.0.0.1", port), timeout=30))

            with Relay(upstream, preamble=b"!", timeout=TIMEOUT, idle=IDLE) as relay:
                out = lldb_session(relay)
            self.assert_well_formed(relay, out)
            # Extended mode keeps the server for the next session.
            self.assertEqual(relay.preamble_reply, b"OK")
            proc.wait_for_output(b"Remote side has terminated connection.  "
                                 b"Veskstub will reopen the connection.\n", TIMEOUT)
            with Relay(upstream, timeout=TIMEOUT, idle=IDLE) as relay:
                out = lldb_session(relay)
            self.assert_well_formed(relay, out)
            self.assertIsNone(proc.status, f"the --multi server ended: {proc.status}")

    def test_stdio(self):
        for comm in ("-", "stdio"):
            with self.subTest(comm), self.vm.spawn([self.stub, "--multi", comm],
                                                   timeout=TIMEOUT) as proc:
                proc.wait_for_output(b"Remote debugging using stdio\n", TIMEOUT)
                with Relay(lambda: GuestStdio(proc), timeout=TIMEOUT, idle=IDLE) as relay:
                    out = lldb_session(relay)
                self.assert_well_formed(relay, out)
                # LLDB has gone and standard input is at its end: nothing is
                # left to debug, and the server ends cleanly.
                res = proc.wait(TIMEOUT)
                self.assertEqual(res.status, "exit 0", str(res))

    def test_virtio_serial_device(self):
        device = f"/dev/virtio-ports/{SERIAL}"
        # The port reads as closed in the guest until its host end is connected.
        with serial_connection(self.vm, SERIAL, timeout=TIMEOUT) as host_end, \
                self.vm.spawn([self.stub, "--multi", device], timeout=TIMEOUT) as proc:
            proc.wait_for_output(f"Remote debugging using {device}\n".encode(), TIMEOUT)
            with Relay(lambda: SocketUpstream(host_end), timeout=TIMEOUT, idle=IDLE) as relay:
                out = lldb_session(relay)
            self.assert_well_formed(relay, out)
            res = proc.wait(TIMEOUT)
            self.assertEqual(res.status, "exit 0", str(res))


if __name__ == "__main__":
    unittest.main(verbosity=2)
