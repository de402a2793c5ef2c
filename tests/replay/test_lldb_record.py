#!/usr/bin/env python3
"""LLDB against the real veskstub in the guest, which records the session
itself (--record, no relay in between); then LLDB against veskmimic
replaying that record on the host: LLDB prints exactly what it printed live,
and veskmimic consumes the whole record.
"""

import os
import tempfile
import time
import unittest

import lldb_session
from replay_peer import mimic
from vesk_client import STUB, Vm, guest_server


class LldbReplaysTheServersRecord(unittest.TestCase):
    def test_lldb_sees_the_recorded_session_again(self):
        vm = Vm.load()
        record = f"/tmp/vesk-record-{os.getpid()}.log"
        try:
            with guest_server(vm, STUB, ["--multi", f"--record={record}", "0.0.0.0:0"],
                              ready=rb"Listening on port (\d+)") as (proc, port):
                live = lldb_session.transcript(port)
                # The record is complete once the server has seen LLDB leave:
                # it then listens again, or ends when nothing is left to serve.
                deadline = time.monotonic() + 60
                while (b"will reopen the connection" not in bytes(proc.stderr)
                       and proc.status is None and time.monotonic() < deadline):
                    proc.pump(1.0)
                res = vm.run(["cat", record], timeout=60)
            self.assertTrue(res.ok, str(res))
        finally:
            vm.run(["rm", "-f", record], timeout=60)

        with tempfile.NamedTemporaryFile(suffix=".log") as log:
            log.write(res.stdout)
            log.flush()
            with mimic(log.name) as (port, result):
                replayed = lldb_session.transcript(port)
        self.assertEqual(replayed, live)
        self.assertEqual(result["status"], 0, result["stderr"])
        # The live session really reached the server.
        self.assertIn(b" Connected: yes", live)


if __name__ == "__main__":
    unittest.main(verbosity=2)
