"""The LLDB session that veskmimic's replay test repeats.

Recorded once against the real veskstub (record_lldb_session.py) and replayed
against veskmimic (test_lldb_replay.py); both run exactly these commands.
"""

import os
import re

from vesk_client import run_lldb

HERE = os.path.dirname(os.path.abspath(__file__))
LOG = os.path.join(HERE, "lldb-session.log")
TRANSCRIPT = os.path.join(HERE, "lldb-session.out")


def commands(port):
    # The platform commands, because LLDB 14's "gdb-remote" waits forever
    # once a server in --multi mode reports that nothing runs ("W00").
    return [
        "settings set plugin.process.gdb-remote.packet-timeout 20",
        "platform select remote-gdb-server",
        f"platform connect connect://127.0.0.1:{port}",
        "platform status",
        "platform process list",
    ]


def transcript(port):
    """What LLDB printed, with the port made neutral."""
    res = run_lldb(commands(port), timeout=300)
    text = res.stdout + b"--- stderr\n" + res.stderr + b"--- status %d\n" % res.returncode
    return re.sub(rb"127\.0\.0\.1:%d\b" % port, b"127.0.0.1:PORT", text)
