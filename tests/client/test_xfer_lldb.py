#!/usr/bin/env python3
"""LLDB reads the target description, the thread list and the library list
of a program that the real veskstub in the guest started, through "qXfer:"
windows: LLDB's packet log shows the transfers and its thread and image
listings show what they carried.

LLDB only asks for the transfers that the server announces in its
"qSupported" reply, and the server can only start a program with a native
target.  The test first asks a server for both and is skipped, saying what
is missing, when the build lacks them.
"""

import os
import socket
import tempfile
import unittest

from vesk_client import STUB, Vm, guest_server, run_lldb

TIMEOUT = 120
PROGRAM = "/bin/sleep"
NEEDED = [b"qXfer:features:read+", b"qXfer:threads:read+"]


def frame(body: bytes) -> bytes:
    return b"$" + body + b"#%02x" % (sum(body) % 256)


def reply_to(sock: socket.socket, body: bytes) -> bytes:
    """The body of the server's reply to BODY (acknowledgements skipped)."""
    sock.sendall(frame(body))
    data = b""
    while not (b"#" in data and len(data) >= data.index(b"#") + 3):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    sock.sendall(b"+")
    start = data.find(b"$")
    return data[start + 1:data.index(b"#")] if start >= 0 and b"#" in data else b""


class XferWithLldb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vm = Vm.load()
        cls.guest_dir = f"/tmp/vesk-xfer-lldb/{os.getpid()}"
        cls.stub = f"{cls.guest_dir}/veskstub"
        cls.vm.put(STUB, cls.stub)

    @classmethod
    def tearDownClass(cls):
        cls.vm.run(["rm", "-rf", cls.guest_dir], timeout=30)

    def missing_capabilities(self) -> list[str]:
        """What this build lacks for the session: announced transfers, and a
        native target that starts programs."""
        with guest_server(self.vm, self.stub, ["--multi", ":0"],
                          ready=rb"Listening on port (\d+)", copy=False) as (_, port):
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
                features = reply_to(sock, b"qSupported:multiprocess+")
                started = reply_to(sock, b"vRun;" + PROGRAM.encode().hex().encode())
        missing = [f.decode() for f in NEEDED if f not in features]
        if not started.startswith(b"T"):
            missing.append(f"starting {PROGRAM} (vRun answered {started!r})")
        return missing

    def test_lldb_reads_description_threads_and_libraries(self):
        missing = self.missing_capabilities()
        if missing:
            self.skipTest("server lacks: " + ", ".join(missing))
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "packets.log")
            with guest_server(self.vm, self.stub, ["--once", ":0", PROGRAM, "60"],
                              ready=rb"Listening on port (\d+)", copy=False) as (_, port):
                res = run_lldb([f"log enable -f {log} gdb-remote packets",
                                "settings set plugin.process.gdb-remote.packet-timeout 30",
                                f"gdb-remote 127.0.0.1:{port}",
                                "thread list", "image list", "register read pc",
                                "process kill"], timeout=TIMEOUT)
            with open(log, "rb") as f:
                packets = f.read()
        out = res.stdout + res.stderr
        self.assertIn(b"qXfer:features:read:target.xml:", packets, out)
        self.assertIn(b"qXfer:threads:read::", packets, out)
        self.assertRegex(packets, rb"qXfer:libraries(-svr4)?:read:", out)
        self.assertIn(b"thread #1", res.stdout, out)
        self.assertIn(b"sleep", res.stdout, out)
        self.assertIn(b"pc = 0x", res.stdout, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
