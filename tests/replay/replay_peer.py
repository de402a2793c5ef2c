"""veskmimic as the peer of a replay test, and connecting to it."""

import contextlib
import socket
import subprocess
import time

from vesk_binary import MIMIC, aarch64_command, free_port

TIMEOUT = 60


def connect(port):
    """A connection to a peer on 127.0.0.1 that may still be starting."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@contextlib.contextmanager
def mimic(log_path):
    """veskmimic replaying LOG_PATH; yields (port, result), result filled
    with veskmimic's exit status and standard error when the block ends."""
    port = free_port()
    proc = subprocess.Popen(aarch64_command(MIMIC, [log_path, f"127.0.0.1:{port}"]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    result = {}
    try:
        yield port, result
        _, err = proc.communicate(timeout=TIMEOUT)
        result.update(status=proc.returncode, stderr=err.decode(errors="replace"))
    finally:
        proc.kill()
        proc.wait()
