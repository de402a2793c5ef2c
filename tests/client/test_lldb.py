#!/usr/bin/env python3
"""LLDB, as the real client of later scenarios, runs with its Python module
and reaches a program in the guest through a forwarded port: the guest peer
receives LLDB's first remote-protocol packet with a correct checksum.
"""

import unittest

from vesk_client import Vm, guest_server, program, run_lldb


class LldbReachesTheGuest(unittest.TestCase):
    def test_python_module_loads(self):
        res = run_lldb(["script import lldb; print('lldb-python', lldb.SBDebugger.GetVersionString())"],
                       timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        self.assertIn(b"lldb-python lldb version", res.stdout)

    def test_gdb_remote_packet_arrives_in_the_guest(self):
        vm = Vm.load()
        with guest_server(vm, program("echo-peer"), ["packet", "0"],
                          ready=rb"listening on port (\d+)", copy=False) as (proc, port):
            lldb = run_lldb(["settings set plugin.process.gdb-remote.packet-timeout 10",
                             f"gdb-remote 127.0.0.1:{port}"], timeout=180)
            res = proc.wait(timeout=60)
        # The peer checked the checksum and closed; LLDB then gives up, which
        # is expected: there is no server behind the port.
        self.assertEqual(res.status, "exit 0", f"{res}\nLLDB said:\n{lldb.stdout!r}\n{lldb.stderr!r}")
        self.assertRegex(res.stdout, rb'echo-peer: packet "[^"]+"')


if __name__ == "__main__":
    unittest.main(verbosity=2)
