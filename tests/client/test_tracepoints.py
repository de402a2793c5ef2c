#!/usr/bin/env python3
"""Tracepoint definitions and trace control end to end through real packets:
the real veskstub in the guest, our own packet client, vesk-inferior stopped
at its trap with the address of its counting function printed.

- Tracepoints (with actions, while-stepping actions, a condition and a
  source string) and trace state variables are listed back exactly as sent.
- A run starts and stops ("tstop" with the stop note); the tracepoint's
  instruction reads back unchanged while it is planted and after.
- Bad definitions get "E01", change nothing, and the session goes on.
- "QTDisconnected:1" keeps a run going across a reconnection; with ":0"
  the next disconnection stops it with "tdisconnected".
"""

from __future__ import annotations

import contextlib
import re
import unittest

from vesk_binary import hex_text, vrun_packet
from vesk_client import FEATURES_ASKED, RunControlCase, stub_server

TIMEOUT = 120
SIGTRAP_NUMBER = 0x05


def status_fields(reply: bytes) -> dict[str, bytes]:
    """The "name:value" fields of a "qTStatus" reply after its T field."""
    fields = {}
    for part in reply.split(b";")[1:]:
        name, _, value = part.partition(b":")
        fields[name.decode()] = value
    return fields


class Tracepoints(RunControlCase):
    @contextlib.contextmanager
    def session(self):
        """A --multi server with vesk-inferior stopped at its trap; yields
        (server, client, address of the counting function)."""
        self.need("run", "TraceStateVariables", "DisconnectedTracing",
                  "EnableDisableTracepoints", "QTBuffer:size")
        script = ["print-addr", "count", "trap", "block-read", "exit", "0"]
        with stub_server(self.vm, ["--multi", ":0"]) as srv, srv.connect(timeout=TIMEOUT) as c:
            self.srv = srv
            c.start_noack()
            c.request(FEATURES_ASKED)
            c.request(b"!")
            first = c.stop_reply(c.request(vrun_packet([self.inferior, *script]),
                                           timeout=TIMEOUT))
            self.check(first.kind == "T", f"vRun gave {first.body!r}")
            trap = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.check(trap.signal == SIGTRAP_NUMBER, f"expected the trap, got {trap.body!r}")
            m = srv.wait_output(rb"vesk-inferior %d: print-addr count (0x[0-9a-f]+)\n"
                                % first.thread[1], timeout=TIMEOUT)
            yield srv, c, int(m.group(1), 16)

    def check(self, ok: bool, msg: str) -> None:
        if not ok:
            self.fail(f"{msg}\n{self.srv.describe()}")

    def listing(self, c, first: bytes, then: bytes) -> list[bytes]:
        out = []
        reply = c.request(first)
        while reply != b"l" and len(out) < 50:
            out.append(reply)
            reply = c.request(then)
        return out

    def test_definitions_are_listed_back_exactly(self):
        with self.session() as (srv, c, count):
            a = b"%x" % count
            b = b"%x" % (count + 8)
            sent = [
                b"QTinit",
                b"QTDP:1:" + a + b":E:0:0-",
                b"QTDP:-1:" + a + b":M-1,1000,10R3-",
                b"QTDP:-1:" + a + b":SR3",
                b"QTDPsrc:1:" + a + b":cmd:0:5:" + hex_text(b"hello"),
                b"QTDP:1:" + b + b":D:3:2:X3,220127",
                b"QTDV:2:10:0:" + hex_text(b"hits"),
            ]
            for packet in sent:
                self.assertEqual(c.request(packet), b"OK", packet)
            self.assertEqual(self.listing(c, b"qTfP", b"qTsP"), [
                b"T1:" + a + b":E:0:0",
                b"A1:" + a + b":M-1,1000,10",
                b"A1:" + a + b":R3",
                b"S1:" + a + b":R3",
                b"Z1:" + a + b":cmd:0:5:" + hex_text(b"hello"),
                b"T1:" + b + b":D:3:2:X3,220127",
            ])
            self.assertEqual(self.listing(c, b"qTfV", b"qTsV"), [
                b"2:10:0:" + hex_text(b"hits"),
                b"1:0:1:" + hex_text(b"trace_timestamp"),
            ])
            self.assertEqual(c.request(b"qTV:2"), b"U")
            self.assertEqual(c.request(b"qTMinFTPILen"), b"4")
            # Bad input changes nothing and the session goes on.
            for bad in (b"QTDP:2:" + b"%x" % (count + 2) + b":E:0:0",
                        b"QTDP:2:" + a + b":E:0:0:F2",
                        b"QTDP:1:" + a + b":E:0:0",
                        b"QTDP:-1:" + a + b":M-1,1000,ffffffffffff",
                        b"QTBuffer:size:ffffffffffffffff"):
                self.assertEqual(c.request(bad), b"E01", bad)
            self.assertEqual(len(self.listing(c, b"qTfP", b"qTsP")), 6)

    def test_run_starts_and_stops(self):
        with self.session() as (srv, c, count):
            insn = c.request(b"m%x,4" % count)
            for packet in (b"QTinit", b"QTDP:1:%x:E:0:0-" % count,
                           b"QTDP:-1:%x:R3" % count,
                           b"QTNotes:user:" + hex_text(b"tester") + b";tstop:"
                           + hex_text(b"enough") + b";",
                           b"QTBuffer:circular:1"):
                self.assertEqual(c.request(packet), b"OK", packet)
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;tnotrun:0;"), status)
            self.assertEqual(c.request(b"QTStart"), b"OK")
            fields = status_fields(c.request(b"qTStatus"))
            self.assertEqual(fields["circular"], b"1")
            self.assertEqual(fields["username"], hex_text(b"tester"))
            self.assertEqual(c.request(b"m%x,4" % count), insn)
            self.assertEqual(c.request(b"QTBuffer:size:1000"), b"E01")
            self.assertEqual(c.request(b"qTP:1:%x" % count), b"V0:0")
            self.assertEqual(c.request(b"QTStop"), b"OK")
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;tstop:" + hex_text(b"enough") + b":0;"),
                            status)
            fields = status_fields(status)
            for name in ("tframes", "tcreated", "tfree", "tsize", "circular", "disconn",
                         "starttime", "stoptime", "username", "notes"):
                self.assertIn(name, fields)
            self.assertNotEqual(fields["starttime"], b"0")
            self.assertEqual(c.request(b"m%x,4" % count), insn)

    def test_disconnected_tracing_across_a_reconnection(self):
        with self.session() as (srv, c, count):
            for packet in (b"QTinit", b"QTDP:1:%x:E:0:0" % count, b"QTDisconnected:1",
                           b"QTStart"):
                self.assertEqual(c.request(packet), b"OK", packet)
            c.close()
            with srv.connect(timeout=TIMEOUT) as c2:
                c2.start_noack()
                status = c2.request(b"qTStatus")
                self.check(status.startswith(b"T1;"), f"the run ended: {status!r}")
                self.assertEqual(status_fields(status)["disconn"], b"1")
                self.assertEqual(c2.request(b"QTDisconnected:0"), b"OK")
            with srv.connect(timeout=TIMEOUT) as c3:
                c3.start_noack()
                status = c3.request(b"qTStatus")
                self.check(status.startswith(b"T0;tdisconnected:0;"),
                           f"expected the run stopped by the disconnection: {status!r}")
            self.assertIn(b"Disconnected tracing disabled; stopping trace run.",
                          srv.stderr)


if __name__ == "__main__":
    unittest.main()
