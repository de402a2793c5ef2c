"""A hung host-side test shows where it hangs before CTest kills it.

CTest's helpers (tests/CMakeLists.txt) pass a test's TIMEOUT as
VESK_TEST_TIMEOUT (seconds).  Importing this module -- vesk_binary and
vesk_client do, so every test of the binary, client and replay lanes does --
arms faulthandler to write the tracebacks of all threads to stderr a little
before that timeout: the test's output then says what it was waiting for.
Without the variable (a test run by hand) nothing is armed.
"""

from __future__ import annotations

import faulthandler
import os


def margin(timeout: float) -> float:
    """Seconds between the dump and CTest's kill: a tenth of the timeout,
    at least 2 s (Python and the dump need a moment) and at most 30 s."""
    return min(30.0, max(2.0, timeout / 10))


def arm(timeout: float | None = None) -> float | None:
    """Arms the dump for TIMEOUT (default: $VESK_TEST_TIMEOUT) seconds from
    now; returns the delay armed, or None."""
    if timeout is None:
        text = os.environ.get("VESK_TEST_TIMEOUT", "")
        if not text:
            return None
        timeout = float(text)
    delay = timeout - margin(timeout)
    if delay <= 0:
        return None
    faulthandler.enable()
    faulthandler.dump_traceback_later(delay, repeat=False, exit=False)
    return delay


ARMED = arm()
