#!/usr/bin/env python3
"""LLDB reads the target description and the library list of a program
that the real veskstub in the guest started, through "qXfer:" windows:
LLDB's packet log shows the transfers, and its register, thread and image
listings show what they carried.

LLDB 14 lists threads with "qfThreadInfo"/"qsThreadInfo" and never asks
for "qXfer:threads"; the thread listing is checked all the same.
"""

from __future__ import annotations

import os
import tempfile
import unittest

from vesk_client import RunControlCase, program, run_lldb, stub_server

TIMEOUT = 240


class XferWithLldb(RunControlCase):
    def test_lldb_reads_description_and_libraries(self):
        self.need("run", "qXfer:features:read")
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "packets.log")
            with stub_server(self.vm, [":0", self.inferior, "threads", "2", "block-read",
                                       "exit", "0"]) as srv:
                res = run_lldb([f"log enable -f {log} gdb-remote packets",
                                "settings set plugin.process.gdb-remote.packet-timeout 60",
                                f"target create {program('vesk-inferior')}",
                                f"process connect -p gdb-remote connect://127.0.0.1:{srv.port}",
                                "register read pc x0 sp cpsr", "thread list", "image list",
                                "process kill"], timeout=TIMEOUT)
                what = res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace")
                what += srv.describe()
            with open(log, "rb") as f:
                packets = f.read()
        self.assertIn(b"qXfer:features:read:target.xml:", packets, what)
        self.assertRegex(packets, rb"qXfer:libraries(-svr4)?:read:", what)
        out = res.stdout.decode(errors="replace")
        # The registers the description named, with values.
        for reg in ("pc", "x0", "sp", "cpsr"):
            self.assertRegex(out, rf"\b{reg} = 0x[0-9a-f]+", what)
        self.assertRegex(out, r"\* thread #1: tid = \d+", what)
        self.assertIn("vesk-inferior", out, what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
