#!/usr/bin/env python3
"""Non-stop mode with the real veskstub in the guest: several threads that
stop at once reach the debugger as one "%Stop" notification and then, one
by one, as the replies to "vStopped", each thread exactly once; a debugger
that drops the connection in the middle of those events and comes back
finds every thread stopped, reported once through "?" and "vStopped", and
can resume and stop them again.  A watchpoint set while the thread runs
catches the thread's next write.
"""

from __future__ import annotations

import time
import unittest

from vesk_binary import parse_thread_id
from vesk_client import RunControlCase, guest_threads, stub_server

TIMEOUT = 120
SPINNERS = 2
SIGTRAP_NUMBER = 0x05       # the protocol's numbering


class NonStop(RunControlCase):
    def threads(self, c) -> set[int]:
        """The thread ids the server lists."""
        found, reply = set(), c.request(b"qfThreadInfo")
        while reply.startswith(b"m"):
            for t in reply[1:].split(b","):
                pid, tid = parse_thread_id(t)
                self.pid = pid
                found.add(tid)
            reply = c.request(b"qsThreadInfo")
        self.assertEqual(reply, b"l")
        return found

    def drain(self, c, first: bytes, expected: set[int]) -> list[int]:
        """Threads of the stop reply FIRST and of every "vStopped" reply after
        it, in order, until "OK" -- and again after each new notification,
        since a stop that the server collects after the queue ran dry is
        announced anew -- until every thread of EXPECTED has been seen."""
        order, reply = [], first
        while True:
            while reply != b"OK":
                stop = c.stop_reply(reply)
                self.assertEqual((stop.kind, stop.signal), ("T", 0), reply)
                order.append(stop.thread[1])
                reply = c.request(b"vStopped")
            if set(order) >= expected:
                break
            reply = c.wait_notification(timeout=TIMEOUT)
            self.assertTrue(reply.startswith(b"Stop:"), reply)
            reply = reply[len(b"Stop:"):]
        self.assertEqual(sorted(order), sorted(expected), "each thread stops once")
        self.assertTrue(c.no_reply_within(1.0), "a stop announced twice")
        return order

    def wait_all_collected(self, c) -> None:
        """Until every thread is in its tracing stop, then a few exchanges,
        between which the server's event loop collects the stops."""
        deadline = time.monotonic() + TIMEOUT
        while any(t.state != "t" for t in guest_threads(self.vm, self.pid)):
            self.assertLess(time.monotonic(), deadline, "threads never stopped")
            time.sleep(0.2)
        for _ in range(2 * SPINNERS + 2):
            self.assertTrue(c.request(b"qC").startswith(b"QC"))

    def stop_all(self, c) -> bytes:
        """"vCont;t" for every thread; the announced stop."""
        self.assertEqual(c.request(b"vCont;t"), b"OK")
        note = c.wait_notification(timeout=TIMEOUT)
        self.assertTrue(note.startswith(b"Stop:T"), note)
        return note[len(b"Stop:"):]

    def test_simultaneous_stops_and_a_reconnection(self):
        self.need("run")
        with stub_server(self.vm, [":0", self.inferior, "spinners", str(SPINNERS),
                                   "block-read", "exit", "0"]) as srv:
            with srv.connect(timeout=TIMEOUT) as c:
                c.request(b"qSupported:multiprocess+")
                self.assertEqual(c.request(b"QNonStop:1"), b"OK")
                self.assertEqual(c.request(b"vCont;c"), b"OK")
                srv.wait_output(rb": spinners %d\n" % SPINNERS, timeout=TIMEOUT)
                everyone = self.threads(c)
                self.assertEqual(len(everyone), SPINNERS + 1)

                self.drain(c, self.stop_all(c), everyone)

                # Stopped again, and gone before fetching the rest -- once the
                # server has collected every stop: one that arrives while no
                # debugger is connected is forwarded, and the thread runs on.
                self.assertEqual(c.request(b"vCont;c"), b"OK")
                self.stop_all(c)
                self.wait_all_collected(c)

            with srv.connect(timeout=TIMEOUT) as c:
                c.request(b"qSupported:multiprocess+")
                self.assertEqual(c.request(b"QNonStop:1"), b"OK")
                self.assertEqual(self.threads(c), everyone)
                self.drain(c, c.request(b"?"), everyone)
                # Nothing stale: the threads run and stop once more.
                self.assertEqual(c.request(b"vCont;c"), b"OK")
                self.drain(c, self.stop_all(c), everyone)
                self.assertEqual(c.request(b"vKill;%x" % self.pid), b"OK")
            self.assertEqual(srv.leftovers(), [], srv.describe())

    def test_watchpoint_set_while_the_thread_runs(self):
        self.need("run")
        with stub_server(self.vm, [":0", self.inferior, "print-addr", "marker", "block-read",
                                   "write-marker", "7", "exit", "0"]) as srv:
            with srv.connect(timeout=TIMEOUT) as c:
                c.request(b"qSupported:multiprocess+")
                self.assertEqual(c.request(b"QNonStop:1"), b"OK")
                self.assertEqual(c.request(b"vCont;c"), b"OK")
                marker = int(srv.wait_output(rb"print-addr marker (0x[0-9a-f]+)\n",
                                             timeout=TIMEOUT).group(1), 16)
                # The thread sleeps in read: running, for the server.  No stop
                # made any thread current: without "Hg" the request has no
                # thread to act on and is refused, and the server goes on.
                self.assertEqual(c.request(b"Z2,%x,8" % marker), b"E01")
                (tid,) = self.threads(c)
                self.assertEqual(c.request(b"Hgp%x.%x" % (self.pid, tid)), b"OK")
                self.assertEqual(c.request(b"Z2,%x,8" % marker), b"OK")
                srv.proc.write(b"go\n")
                note = c.wait_notification(timeout=TIMEOUT)
                stop = c.stop_reply(note[len(b"Stop:"):])
                self.assertEqual((stop.kind, stop.signal, stop.reason), ("T", SIGTRAP_NUMBER, "watch"),
                                 note)
                self.assertEqual(int(stop.reason_value, 16), marker)
                self.assertEqual(c.request(b"vStopped"), b"OK")
                self.assertEqual(c.request(b"vKill;%x" % stop.thread[0]), b"OK")


if __name__ == "__main__":
    unittest.main(verbosity=2)
