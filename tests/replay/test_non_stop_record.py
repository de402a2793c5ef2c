#!/usr/bin/env python3
"""A non-stop session with the real veskstub in the guest, recorded by the
server itself (--record): the record holds exactly what crossed the
connection, "%Stop:" notifications included, and veskmimic replaying it
gives the same debugger the same bytes again.
"""

import tempfile
import unittest

import session_log
from non_stop_session import check_notifications, record, replay
from vesk_client import STUB, Vm, program, staged


class NonStopRecord(unittest.TestCase):
    def test_the_servers_record_replays(self):
        vm = Vm.load()
        live, log = record(vm, STUB, staged(vm, program("vesk-inferior")))
        check_notifications(self, live.notifications)
        with tempfile.NamedTemporaryFile(suffix=".log") as f:
            f.write(log)
            f.flush()
            records = session_log.read_log(f.name)
            self.assertEqual(session_log.joined(records, "w"), live.sent)
            self.assertEqual(session_log.joined(records, "r"), live.received)
            replayed, result = replay(f.name)
        self.assertEqual(result["status"], 0, result["stderr"])
        self.assertEqual((replayed.sent, replayed.received), (live.sent, live.received))
        self.assertEqual(replayed.notifications, live.notifications)


if __name__ == "__main__":
    unittest.main(verbosity=2)
