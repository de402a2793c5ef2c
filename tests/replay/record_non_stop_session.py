#!/usr/bin/env python3
"""Records non-stop-session.log: the session of non_stop_session.py against
the real veskstub in a VM of its own, recorded by the server (--record).
The record is written only when it holds exactly what the debugger sent and
received, both notifications included.  Run it from a built tree:

    PYTHONPATH=tools/vm:tests/binary:tests/client \
    tests/replay/record_non_stop_session.py [BUILD_DIR]     (default build/release)
"""

import atexit
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import non_stop_session
import session_log
import vesk_vm


def main(argv):
    build = Path(argv[1] if len(argv) > 1 else "build/release").resolve()
    tmp = Path(tempfile.mkdtemp())
    vm = vesk_vm.boot(tmp / "vm.json", build, os.getpid(), [])
    # At exit, after the guest copies that the helpers remove then (exit
    # handlers run last registered first).
    atexit.register(shutil.rmtree, tmp, True)
    atexit.register(vesk_vm.stop, vm)
    # The build tree is at the same path in the guest.
    live, log = non_stop_session.record(vm, str(build / "bin/veskstub"),
                                        str(build / "tests/programs/vesk-inferior"))
    check = unittest.TestCase()
    non_stop_session.check_notifications(check, live.notifications)
    candidate = tmp / "record.log"
    candidate.write_bytes(log)
    records = session_log.read_log(candidate)
    check.assertEqual(session_log.joined(records, "w"), live.sent)
    check.assertEqual(session_log.joined(records, "r"), live.received)
    Path(non_stop_session.LOG).write_bytes(log)
    sys.stdout.buffer.write(log)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv))
