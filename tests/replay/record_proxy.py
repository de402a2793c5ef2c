#!/usr/bin/env python3
"""Records a debugger session in veskmimic's log format.

Listens on 127.0.0.1:LISTEN_PORT, accepts one debugger, connects to the server
at 127.0.0.1:SERVER_PORT and relays bytes both ways, writing every chunk the
debugger sent as a "w" record and every chunk it received as an "r" record.
Ends when either side closes.

usage: record_proxy.py LISTEN_PORT SERVER_PORT LOGFILE
"""

import selectors
import socket
import sys


def escape(data):
    out = []
    for b in data:
        if b == 0x5c:
            out.append("\\\\")
        elif b == 0x0a:
            out.append("\\n")
        elif b == 0x0d:
            out.append("\\r")
        elif 0x20 <= b < 0x7f:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def relay(debugger, server, log):
    sel = selectors.DefaultSelector()
    sel.register(debugger, selectors.EVENT_READ, ("w", server))
    sel.register(server, selectors.EVENT_READ, ("r", debugger))
    while True:
        for key, _ in sel.select(timeout=120):
            kind, peer = key.data
            data = key.fileobj.recv(65536)
            if not data:
                return
            log.write("%s %s\n" % (kind, escape(data)))
            log.flush()
            peer.sendall(data)


def main():
    listen_port, server_port, logfile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", listen_port))
        listener.listen(1)
        print("recording on port %d" % listener.getsockname()[1], flush=True)
        debugger, _ = listener.accept()
    with debugger, socket.create_connection(("127.0.0.1", server_port)) as server, \
            open(logfile, "w") as log:
        relay(debugger, server, log)


if __name__ == "__main__":
    main()
