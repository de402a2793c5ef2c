#!/usr/bin/env python3
"""Records the LLDB session of lldb_session.py against the real veskstub.

Runs `veskstub --multi` under qemu-user on 127.0.0.1, puts a recording relay
(record_proxy.py) between it and LLDB, and rewrites the fixtures
lldb-session.log (veskmimic's log format) and lldb-session.out (what LLDB
printed).  Run it from a configured build:

    VESK_STUB=build/release/bin/veskstub \
    PYTHONPATH=tools/vm:tests/binary:tests/client tests/replay/record_lldb_session.py
"""

import os
import socket
import sys
import threading

import lldb_session
import record_proxy
from vesk_binary import STUB, Aarch64Server


def main():
    with Aarch64Server(STUB, ["--multi", "127.0.0.1:0"],
                       ready=rb"Listening on port (\d+)") as server:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]

        def relay():
            debugger, _ = listener.accept()
            with debugger, socket.create_connection(("127.0.0.1", server.port)) as peer, \
                    open(lldb_session.LOG, "w") as log:
                record_proxy.relay(debugger, peer, log)

        recorder = threading.Thread(target=relay, daemon=True)
        recorder.start()
        out = lldb_session.transcript(port)
        recorder.join(timeout=60)
        listener.close()
    with open(lldb_session.TRANSCRIPT, "wb") as f:
        f.write(out)
    sys.stdout.buffer.write(out)
    return 0 if not recorder.is_alive() else 1


if __name__ == "__main__":
    sys.exit(main())
