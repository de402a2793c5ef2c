#!/usr/bin/env python3
"""LLDB against veskmimic replaying a recorded LLDB session: LLDB must see
exactly what it saw live against veskstub, and veskmimic must end with 0
after consuming the whole log.
"""

import socket
import subprocess
import time
import unittest

import lldb_session
from vesk_binary import MIMIC, aarch64_command, listening_addresses


def wait_listening(port, timeout):
    """LLDB gives up at once on a refused connection: a slow start of
    veskmimic (a sanitized build under qemu-user takes seconds) must not
    lose the race."""
    deadline = time.monotonic() + timeout
    while not listening_addresses(port) and time.monotonic() < deadline:
        time.sleep(0.1)


class LldbReplay(unittest.TestCase):
    def test_lldb_sees_the_live_session_again(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        mimic = subprocess.Popen(aarch64_command(MIMIC, [lldb_session.LOG, f"127.0.0.1:{port}"]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 start_new_session=True)
        try:
            wait_listening(port, 120)
            out = lldb_session.transcript(port)
            _, err = mimic.communicate(timeout=120)
        finally:
            mimic.kill()
            mimic.wait()
        with open(lldb_session.TRANSCRIPT, "rb") as f:
            self.assertEqual(out, f.read())
        self.assertEqual(mimic.returncode, 0, err.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
