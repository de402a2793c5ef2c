#!/usr/bin/env python3
"""Host file I/O against the real veskstub in the guest.

- Every "vFile:" packet through real frames over a forwarded TCP port, with
  the files checked from inside the guest: open, pwrite, pread, fstat,
  close, readlink, unlink and setfs, and malformed packets that must change
  nothing.
- A file in another mount namespace: mntns-peer unshares its mount
  namespace and mounts a tmpfs that only it sees; after "vFile:setfs:PID"
  the server reads, follows and unlinks files there (the Linux target's
  multifs operations).
- LLDB on the host: "platform get-file" gives the guest file's bytes and
  "platform put-file" writes one, through a recording relay that checks one
  well-formed reply per packet.

LLDB 14 (Debian 12) as observed: its "remote-gdb-server" platform answers
"platform get-file" with "unimplemented" without sending a packet, so the
test selects "remote-linux", which reaches the same server the same way.
Before "platform get-file" reads, LLDB asks "vFile:mode:" for the file's
permissions, which is not a packet of this server: it gets the empty reply,
and LLDB then opens the file a second time, takes the mode from
"vFile:fstat:" and closes it again ("platform get-size" likewise asks
"vFile:size:" first).  "platform put-file" opens with LLDB's close-on-exec
bit (0x40000000) beside the protocol's flags; the server accepts that bit,
since it opens every file close-on-exec anyway.  The test prints every
undefined "vFile:" packet LLDB sent, so a change in LLDB's behaviour shows.
"""

import os
import re
import socket
import tempfile
import unittest

from rsp_relay import Relay, SocketUpstream, check_exchange, client_packets, describe
from vesk_binary import RspClient, escape_binary as escape, unescape_binary as unescape
from vesk_client import STUB, Vm, guest_server, program, run_lldb


TIMEOUT = 120
EINVAL = b"F-1,16"
ENOENT = b"F-1,2"
DEFINED = (b"vFile:open:", b"vFile:pread:", b"vFile:pwrite:", b"vFile:fstat:",
           b"vFile:close:", b"vFile:unlink:", b"vFile:readlink:", b"vFile:setfs:")


def hexname(path: str) -> bytes:
    return path.encode().hex().encode()


def open_file(c: RspClient, path: str, flags: str = "0", mode: str = "0") -> bytes:
    """The descriptor "vFile:open:" gives for path."""
    reply = c.request(b"vFile:open:" + hexname(path) + f",{flags},{mode}".encode())
    m = re.fullmatch(rb"F([0-9a-f]+)", reply)
    assert m, f"open {path}: {reply!r}"
    return m.group(1)


class HostIoInTheGuest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vm = Vm.load()
        cls.dir = f"/tmp/vesk-hostio/{os.getpid()}"
        cls.stub = f"{cls.dir}/veskstub"
        cls.vm.put(STUB, cls.stub)

    @classmethod
    def tearDownClass(cls):
        cls.vm.run(["rm", "-rf", cls.dir], timeout=60)

    def guest(self, *argv: str) -> bytes:
        res = self.vm.run(list(argv), timeout=60)
        self.assertEqual(res.status, "exit 0", str(res))
        return res.stdout

    def server(self):
        return guest_server(self.vm, self.stub, ["--multi", ":0"],
                            ready=rb"Listening on port (\d+)\n", copy=False)

    def test_every_packet(self):
        data = bytes(range(256)) * 3
        path = f"{self.dir}/data"
        self.guest("ln", "-s", "to/$#*}", f"{self.dir}/link")
        with self.server() as (_, port):
            c = RspClient.connect(port, timeout=TIMEOUT)
            try:
                fd = open_file(c, path, "601", "1a4")
                cases = [
                    ("pwrite with every byte value", b"vFile:pwrite:" + fd + b",0," + escape(data),
                     b"F300"),
                    ("pwrite ending in an escape", b"vFile:pwrite:" + fd + b",0,ab}", EINVAL),
                    ("pread of a write-only file", b"vFile:pread:" + fd + b",10,0", b"F-1,9"),
                    ("pread of a descriptor not opened", b"vFile:pread:0,10,0", EINVAL),
                    ("nine-digit count", b"vFile:pread:" + fd + b",000000010,0", EINVAL),
                    ("close", b"vFile:close:" + fd, b"F0"),
                    ("close again", b"vFile:close:" + fd, EINVAL),
                    ("readlink", b"vFile:readlink:" + hexname(f"{self.dir}/link"),
                     b"F7;to/" + escape(b"$#*}")),
                    ("unknown flag", b"vFile:open:" + hexname(path) + b",100,0", EINVAL),
                    ("a packet of no operation", b"vFile:size:" + hexname(path), b""),
                ]
                for name, body, want in cases:
                    with self.subTest(name):
                        self.assertEqual(c.request(body), want)
                self.assertEqual(self.guest("cat", path), data)
                self.assertEqual(self.guest("stat", "-c", "%a", path), b"644\n")

                fd = open_file(c, path)
                reply = c.request(b"vFile:pread:" + fd + b",1000,100")
                self.assertEqual(reply[:5], b"F200;")
                self.assertEqual(unescape(reply[5:]), data[0x100:])
                record = unescape(c.request(b"vFile:fstat:" + fd)[4:])
                self.assertEqual(len(record), 64)
                self.assertEqual(int.from_bytes(record[8:12], "big"), 0o100644, "mode")
                self.assertEqual(int.from_bytes(record[28:36], "big"), len(data), "size")
                self.assertEqual(c.request(b"vFile:close:" + fd), b"F0")

                self.assertEqual(c.request(b"vFile:unlink:" + hexname(path)), b"F0")
                self.assertEqual(c.request(b"vFile:unlink:" + hexname(path)), ENOENT)
                self.assertEqual(self.guest("sh", "-c", f"test -e {path} || echo gone"), b"gone\n")
                # Process 0, the server's own files: "F0" with a target that
                # reaches other file systems, else not supported.
                self.assertIn(c.request(b"vFile:setfs:0"), (b"F0", b""))
            finally:
                c.close()

    def test_file_in_another_mount_namespace(self):
        inner = f"{self.dir}/inner"
        self.guest("mkdir", "-p", inner)
        with self.vm.spawn([program("mntns-peer"), inner, "only in there"]) as peer, \
                self.server() as (_, port):
            peer.wait_for_output(b"\n", TIMEOUT)
            m = re.search(rb"mntns-peer ready pid (\d+)", bytes(peer.stdout))
            self.assertTrue(m, bytes(peer.stdout + peer.stderr))
            pid = int(m.group(1))
            c = RspClient.connect(port, timeout=TIMEOUT)
            try:
                self.assertEqual(c.request(b"vFile:setfs:%x" % pid), b"F0")
                fd = open_file(c, f"{inner}/secret")
                self.assertEqual(c.request(b"vFile:pread:" + fd + b",100,0"), b"Fd;only in there")
                self.assertEqual(c.request(b"vFile:close:" + fd), b"F0")
                self.assertEqual(c.request(b"vFile:readlink:" + hexname(f"{inner}/link")),
                                 b"F9;link-text")
                self.assertEqual(c.request(b"vFile:unlink:" + hexname(f"{inner}/secret")), b"F0")
                self.assertEqual(c.request(b"vFile:open:" + hexname(f"{inner}/secret") + b",0,0"),
                                 ENOENT)
                # The server's own view never had the file.
                self.assertEqual(c.request(b"vFile:setfs:0"), b"F0")
                self.assertEqual(c.request(b"vFile:readlink:" + hexname(f"{inner}/link")), ENOENT)
            finally:
                c.close()

    def test_lldb_get_file_and_put_file(self):
        # An escaped byte followed by copies of its escaped form ("*" then
        # newlines goes out as "}" and four newlines) must not come back as
        # a run of the unescaped byte.
        payload = (os.urandom(100_000) + b"*\n\n\n\n#####}}}}}"
                   + bytes(range(256)) * 64)
        guest_src = f"{self.dir}/lldb-src"
        guest_dst = f"{self.dir}/lldb-dst"
        with tempfile.TemporaryDirectory() as host_dir:
            host_src = os.path.join(host_dir, "src")
            host_got = os.path.join(host_dir, "got")
            with open(host_src, "wb") as f:
                f.write(payload)
            self.vm.put(host_src, guest_src)
            with self.server() as (_, port):
                upstream = lambda: SocketUpstream(socket.create_connection(("127.0.0.1", port),
                                                                           timeout=30))
                with Relay(upstream, timeout=TIMEOUT, idle=20) as relay:
                    res = run_lldb([
                        "settings set plugin.process.gdb-remote.packet-timeout 30",
                        "platform select remote-linux",
                        f"platform connect connect://127.0.0.1:{relay.port}",
                        f"platform get-file {guest_src} {host_got}",
                        f"platform put-file {host_src} {guest_dst}",
                    ], timeout=300)
                relay.wait()
            what = (f"\nLLDB exit {res.returncode}\n{res.stdout.decode(errors='replace')}"
                    f"{res.stderr.decode(errors='replace')}\nexchange:\n{describe(relay.log)}")
            self.assertEqual(check_exchange(relay.log), [], what)
            self.assertEqual(res.returncode, 0, what)
            with open(host_got, "rb") as f:
                self.assertEqual(f.read(), payload, "platform get-file" + what)
            self.assertEqual(self.guest("cat", guest_dst), payload, "platform put-file" + what)

        packets = client_packets(relay.log)
        undefined = sorted({p.split(b":")[1].decode() for p in packets
                            if p.startswith(b"vFile:") and not p.startswith(DEFINED)})
        print(f"vFile packets LLDB sent that this server does not define: {undefined}")
        used = {p[:p.index(b":", 6) + 1] for p in packets if p.startswith(DEFINED)}
        for needed in (b"vFile:open:", b"vFile:pread:", b"vFile:pwrite:", b"vFile:close:"):
            self.assertIn(needed, used, what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
