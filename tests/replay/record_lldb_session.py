#!/usr/bin/env python3
"""Records the LLDB session of lldb_session.py against the real veskstub.

Runs `veskstub --multi` under qemu-user on 127.0.0.1, puts the recording
relay of the client lane between it and LLDB, and rewrites the fixtures
lldb-session.log (veskmimic's log format) and lldb-session.out (what LLDB
printed).  Run it from a configured build:

    VESK_STUB=build/release/bin/veskstub \
    PYTHONPATH=tools/vm:tests/binary:tests/client tests/replay/record_lldb_session.py
"""

import socket
import sys

import lldb_session
import session_log
from rsp_relay import Relay, SocketUpstream
from vesk_binary import STUB, Aarch64Server


def main():
    with Aarch64Server(STUB, ["--multi", "127.0.0.1:0"],
                       ready=rb"Listening on port (\d+)") as server:
        upstream = lambda: SocketUpstream(socket.create_connection(("127.0.0.1", server.port)))
        with Relay(upstream) as relay:
            out = lldb_session.transcript(relay.port)
            relay.wait()
    session_log.write_log(relay.log, lldb_session.LOG)
    with open(lldb_session.TRANSCRIPT, "wb") as f:
        f.write(out)
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
