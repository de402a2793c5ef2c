#!/usr/bin/env python3
"""veskmimic against a scripted debugger on 127.0.0.1 and over stdio."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from vesk_binary import aarch64_command, free_port, listening_addresses

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VESKMIMIC = os.environ.get("VESK_MIMIC") or os.path.join(ROOT, "build/debug/bin/veskmimic")
TIMEOUT = 60


class Mimic:
    """veskmimic replaying LOG (bytes) on a loopback port."""

    def __init__(self, log, host="127.0.0.1"):
        self.logfile = tempfile.NamedTemporaryFile(suffix=".log", delete=False)
        self.logfile.write(log)
        self.logfile.close()
        self.port = free_port()
        arg = "%s:%d" % (host, self.port)
        self.proc = subprocess.Popen(aarch64_command(VESKMIMIC, [self.logfile.name, arg]),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def connect(self):
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                return s
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def finish(self):
        try:
            out, err = self.proc.communicate(timeout=TIMEOUT)
        finally:
            self.proc.kill()
            self.proc.wait()
            os.unlink(self.logfile.name)
        return self.proc.returncode, out, err


def run_cli(args, stdin=b""):
    p = subprocess.run(aarch64_command(VESKMIMIC, args), input=stdin,
                       capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout, p.stderr


class Replay(unittest.TestCase):
    def replay(self, log, send):
        """Sends SEND once connected; returns (status, what came back, stdout, stderr)."""
        m = Mimic(log)
        got = b""
        try:
            with m.connect() as s:
                s.sendall(send)
                s.shutdown(socket.SHUT_WR)
                while chunk := s.recv(4096):
                    got += chunk
        except ConnectionResetError:
            # veskmimic stopped at a mismatch with our bytes still unread.
            pass
        finally:
            status, out, err = m.finish()
        return status, got, out, err

    def test_packet_then_ack_and_reply(self):
        log = b"c a note\nw $qC#b4\nr +$#00\n"
        status, got, out, err = self.replay(log, b"$qC#b4")
        self.assertEqual((status, got), (0, b"+$#00"), err)
        # Every log character is echoed while it is replayed.
        self.assertEqual(out, log)
        self.assertIn(b"Replay logfile using 127.0.0.1:", err)

    def test_mismatch_reports_offset_after_the_bad_character(self):
        log = b"w $qC#b4\n"
        status, _, _, err = self.replay(log, b"$qX#b4")
        self.assertEqual(status, 1)
        # "w $q" is consumed, then "C" (offset 5) mismatches the "X" sent.
        self.assertTrue(err.endswith(b"\nSync error during read of vesk packet from log\n"
                                     b"At logfile offset 5, expected '0x43' got '0x58'\n"), err)

    def test_escapes_and_crlf_line_ends(self):
        for log in (b"w \\x24a\\\\b\\n\r\nr \\x2b\\t\r\n",
                    b"w \\x24a\\\\b\\n\nr \\x2b\\t\n"):
            with self.subTest(log=log):
                status, got, _, err = self.replay(log, b"$a\\b\n")
                self.assertEqual((status, got), (0, b"+\t"), err)

    def test_lone_carriage_return_is_data(self):
        status, got, _, err = self.replay(b"w a\rb\nr ok\n", b"a\rb")
        self.assertEqual((status, got), (0, b"ok"), err)

    def test_stray_w_inside_a_word_starts_a_record(self):
        status, _, _, err = self.replay(b"c\ntwo\n", b"")
        self.assertEqual(status, 1)
        self.assertIn(b"\nSync error during vesk read of leading blank\n"
                      b"At logfile offset 5, expected '0x20' got '0x6f'\n", err)

    def test_debugger_leaving_early_is_a_read_error(self):
        status, _, _, err = self.replay(b"w $qC#b4\n", b"$q")
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith(b"\nError during read from vesk\n"), err)

    def test_stdio_connection(self):
        with tempfile.NamedTemporaryFile(suffix=".log") as f:
            f.write(b"w ab\nr cd\n")
            f.flush()
            status, out, err = run_cli([f.name, "-"], stdin=b"ab")
        self.assertEqual(status, 0, err)
        # The echo and the reply share standard output.
        self.assertEqual(out, b"w ab\nr ccdd\n")


class ListeningAddress(unittest.TestCase):
    """Only an empty or wildcard host listens on every interface."""

    def test_named_host_binds_only_that_host(self):
        for host, want in (("127.0.0.1", "0100007F"), ("", "00000000"),
                           ("0.0.0.0", "00000000")):
            with self.subTest(host=host):
                m = Mimic(b"", host=host)
                try:
                    deadline = time.monotonic() + TIMEOUT
                    while not listening_addresses(m.port) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(listening_addresses(m.port), {want})
                    m.connect().close()
                finally:
                    m.finish()


class CommandLine(unittest.TestCase):
    def test_texts_and_exit_codes(self):
        usage = b"Usage:\tveskmimic LOGFILE HOST:PORT\n"
        cases = [
            (["--help"], 0, usage + b'Report bugs to "', None),
            ([], 1, None, usage),
            (["only-log"], 1, None, usage),
            (["/nonexistent/x.log", "127.0.0.1:1"], 1, None,
             b"/nonexistent/x.log: No such file or directory.\n"),
        ]
        for args, status, out_prefix, err in cases:
            with self.subTest(args=args):
                got_status, got_out, got_err = run_cli(args)
                self.assertEqual(got_status, status)
                if out_prefix is not None:
                    self.assertTrue(got_out.startswith(out_prefix), got_out)
                if err is not None:
                    self.assertEqual(got_err, err)

    def test_version(self):
        status, out, _ = run_cli(["--version"])
        self.assertEqual(status, 0)
        lines = out.decode().splitlines()
        self.assertRegex(lines[0], r"^OSKEL veskmimic \(VESK\) \S+$")
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[3], 'This veskmimic was configured as "aarch64-unknown-linux-android"')

    def test_bad_connection_arguments(self):
        with tempfile.NamedTemporaryFile(suffix=".log") as f:
            cases = [
                ("nocolon", b"nocolon: Must specify tcp connection as host:addr\n"),
                ("tcp:somehost:", b"Missing port on hostname 'tcp:somehost:'\n"),
                ("\\x:1", None),
            ]
            for arg, err in cases:
                with self.subTest(arg=arg):
                    status, _, got_err = run_cli([f.name, arg])
                    self.assertEqual(status, 1)
                    if err is not None:
                        self.assertEqual(got_err, err)
                    else:
                        self.assertIn(b"cannot resolve name", got_err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
