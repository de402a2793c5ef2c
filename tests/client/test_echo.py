#!/usr/bin/env python3
"""The client-lane plumbing works both ways a debugger reaches the guest: a
host test starts a program in the VM, talks to it through a forwarded
127.0.0.1 port or a virtio-serial port, gets every byte back unchanged, and
leaves nothing running in the guest afterwards.
"""

import contextlib
import socket
import time
import unittest

from vesk_client import Vm, exchange, guest_server, program, serial_connection

# Every byte value, repeated past one socket buffer, so that a transport that
# mangles or drops bytes, or stalls on flow control, is caught.
PAYLOAD = bytes(range(256)) * 512


def guest_alive(vm, pid):
    return vm.run(["kill", "-0", str(pid)], timeout=30).ok


class EchoThroughTheVm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vm = Vm.load()
        cls.peer = program("echo-peer")

    def test_transports(self):
        for transport in ("tcp", "serial"):
            with self.subTest(transport):
                with contextlib.ExitStack() as stack:
                    if transport == "tcp":
                        proc, port = stack.enter_context(guest_server(
                            self.vm, self.peer, ["tcp", "0"],
                            ready=rb"listening on port (\d+)", copy=False))
                        sock = stack.enter_context(
                            socket.create_connection(("127.0.0.1", port), timeout=30))
                    else:
                        sock = stack.enter_context(serial_connection(self.vm))
                        proc = stack.enter_context(self.vm.spawn(
                            [self.peer, "serial", "/dev/virtio-ports/vesk.serial0"], timeout=120))
                        proc.wait_for_output(b"echo-peer: ready", timeout=60)
                    got = exchange(sock, PAYLOAD)
                    self.assertEqual(len(got), len(PAYLOAD))
                    self.assertTrue(got == PAYLOAD, "echoed bytes differ")
                    sock.close()
                    # The peer sees the end of the stream and reports the count.
                    res = proc.wait(timeout=60)
                    self.assertEqual(res.status, "exit 0", str(res))
                    self.assertIn(f"echoed {len(PAYLOAD)} bytes".encode(), res.stdout)

    def test_closing_the_handle_ends_the_guest_program(self):
        # A test that gives up (or dies) must not leave its program behind.
        with serial_connection(self.vm, "vesk.serial1"):
            proc = self.vm.spawn([self.peer, "serial", "/dev/virtio-ports/vesk.serial1"])
            with proc:
                proc.wait_for_output(b"echo-peer: ready", timeout=60)
                self.assertTrue(guest_alive(self.vm, proc.pid))
        for _ in range(100):
            if not guest_alive(self.vm, proc.pid):
                break
            time.sleep(0.1)
        self.assertFalse(guest_alive(self.vm, proc.pid), "guest program outlived its handle")

    def test_guest_command_results(self):
        # The command channel itself: status, both streams and input, as a
        # test in any lane relies on them.
        cases = [
            (["sh", "-c", "echo out; echo err >&2; exit 3"], None, "exit 3", b"out\n", b"err\n"),
            (["sh", "-c", "kill -TERM $$"], None, "signal 15", b"", b""),
            (["cat"], b"to stdin", "exit 0", b"to stdin", b""),
            (["sh", "-c", "echo $VESK_X; pwd"], None, "exit 0", b"y\n/proc\n", b""),
        ]
        for argv, stdin, status, out, err in cases:
            with self.subTest(" ".join(argv)):
                res = self.vm.run(argv, input=stdin, env={"VESK_X": "y"}, cwd="/proc", timeout=60)
                self.assertEqual((res.status, res.stdout, res.stderr), (status, out, err))
        with self.subTest("input and output larger than any pipe or socket buffer"):
            big = bytes(range(256)) * 8192
            res = self.vm.run(["cat"], input=big, timeout=120)
            self.assertEqual(res.status, "exit 0")
            self.assertTrue(res.stdout == big, f"{len(res.stdout)} bytes back of {len(big)}")
        with self.subTest("timeout"):
            res = self.vm.run(["sleep", "30"], timeout=1)
            self.assertEqual(res.status, "timeout")
        with self.subTest("missing program"):
            with self.assertRaisesRegex(Exception, "No such file"):
                self.vm.run(["/no/such/program"], timeout=30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
