#!/usr/bin/env python3
"""veskmimic replays a non-stop session that veskstub recorded: a debugger
that sends the same packets receives both "%Stop:" notifications and every
reply byte for byte as the record has them, and veskmimic consumes the whole
record (non-stop-session.log, see non_stop_session.py).
"""

import unittest

import session_log
from non_stop_session import LOG, check_notifications, replay


class NonStopReplay(unittest.TestCase):
    def test_notifications_and_replies_replay_byte_for_byte(self):
        records = session_log.read_log(LOG)
        replayed, result = replay(LOG)
        self.assertEqual(result["status"], 0, result["stderr"])
        self.assertEqual(replayed.received, session_log.joined(records, "r"))
        self.assertEqual(replayed.sent, session_log.joined(records, "w"))
        check_notifications(self, replayed.notifications)


if __name__ == "__main__":
    unittest.main(verbosity=2)
