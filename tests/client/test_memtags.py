#!/usr/bin/env python3
"""Allocation tags of MTE memory through real "qMemTags"/"QMemTags" packets
of the real veskstub in the guest, debugging vesk-inferior: the tags the
program set read back; tags written by the debugger are the ones the
program's tagged loads are checked against (a load with the old tag faults
with SIGSEGV, SEGV_MTESERR, and the stop reply says SIGSEGV); bad requests,
untagged memory included, get an error reply, write nothing, and leave the
session in step.
"""

from __future__ import annotations

import re
import unittest

from vesk_client import RunControlCase, stub_server

TIMEOUT = 120
SIGTRAP_NUMBER, SIGSEGV_NUMBER = 0x05, 0x0b     # the protocol's numbering
SEGV_MTESERR = 9
PBUFSIZ = 18432
PAGE = 4096


def program_tag(granule: int) -> int:
    """The tag vesk-inferior's "mte" step gives a granule of its page.

    Neighbouring granules differ; every other granule has the same tag."""
    return 10 if granule % 2 else 5


class MemoryTags(RunControlCase):
    def fetch(self, c, addr: int, length: int) -> bytes:
        reply = c.request(b"qMemTags:%x,%x:1" % (addr, length))
        self.assertEqual(reply[:1], b"m", reply[:80])
        return bytes.fromhex(reply[1:].decode())

    def test_tags_read_written_and_checked(self):
        self.need("run")
        self.need_cpu("mte")
        script = ["mte", "trap", "mte-load", "0x36", "mte-load", "0x43",
                  "mte-load", "0x45", "exit", "0"]
        with stub_server(self.vm, [":0", self.inferior] + script) as srv, \
                srv.connect(timeout=TIMEOUT) as c:
            c.start_noack()
            features = c.request(b"qSupported:multiprocess+;memory-tagging+")
            self.assertIn(b"memory-tagging+", features.split(b";"))
            c.request(b"?")
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual((stop.kind, stop.signal), ("T", SIGTRAP_NUMBER), stop.body)
            m = srv.wait_output(rb": mte (0x[0-9a-f]+) (0x[0-9a-f]+)\n", timeout=TIMEOUT)
            tagged, plain = int(m.group(1), 16), int(m.group(2), 16)

            # What the program set, whole page and a range across granules.
            self.assertEqual(list(self.fetch(c, tagged, PAGE)),
                             [program_tag(g) for g in range(PAGE // 16)])
            self.assertEqual(list(self.fetch(c, tagged + 8, 16)), [5, 10])
            self.assertEqual(list(self.fetch(c, tagged + 0xff0, 1)), [program_tag(0xff)])

            before = self.fetch(c, tagged, 0x100)
            too_many_granules = (PBUFSIZ - 1) // 2 + 1
            bad = [
                ("read of length 0", b"qMemTags:%x,0:1" % tagged),
                ("tags beyond the reply", b"qMemTags:%x,%x:1" % (tagged, too_many_granules * 16)),
                ("read of type 2", b"qMemTags:%x,10:2" % tagged),
                ("read without type", b"qMemTags:%x,10" % tagged),
                ("read of untagged memory", b"qMemTags:%x,10:1" % plain),
                ("write without tags", b"QMemTags:%x,10:1" % tagged),
                ("write of type 2", b"QMemTags:%x,10:2:05" % tagged),
                ("more tags than granules", b"QMemTags:%x,10:1:0506" % tagged),
                ("tags not hex", b"QMemTags:%x,10:1:zz" % tagged),
                ("write to untagged memory", b"QMemTags:%x,10:1:05" % plain),
                ("range that wraps", b"QMemTags:fffffffffffffff0,20:1:05"),
            ]
            for name, packet in bad:
                with self.subTest(case=name):
                    reply = c.request(packet)
                    self.assertTrue(reply.startswith(b"E"), reply)
                    self.assertEqual(self.fetch(c, tagged, 0x100), before)
            self.assertTrue(srv.running, srv.describe())

            # Two tags repeated over the page: 3 for even granules, 6 for odd.
            self.assertEqual(c.request(b"QMemTags:%x,%x:1:0306" % (tagged, PAGE)), b"OK")
            self.assertEqual(list(self.fetch(c, tagged, PAGE)), [3, 6] * (PAGE // 32))

            # The loads with the new tags pass; the one with granule 4's old
            # tag faults.
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual((stop.kind, stop.signal), ("T", SIGSEGV_NUMBER), stop.body)
            srv.wait_output(rb": mte-load 67\n", timeout=TIMEOUT)
            out = srv.stdout.decode(errors="replace")
            self.assertIn(": mte-load 54\n", out)
            self.assertNotIn(": mte-load 69\n", out)
            stop = c.resume(b"C%02x" % SIGSEGV_NUMBER, timeout=TIMEOUT)
            self.assertEqual((stop.kind, stop.exit_code), ("W", 3), stop.body)
            srv.wait_output(rb": mte-fault %d\n" % SEGV_MTESERR, timeout=TIMEOUT)
            self.assertIsNone(re.search(rb"Assertion|internal to", srv.stderr), srv.stderr)


if __name__ == "__main__":
    unittest.main()
