#!/usr/bin/env python3
"""Memory, auxv, siginfo, the SVR4 library list and the thread list of a
program the real veskstub started in the guest, through real packets,
compared with what the guest's kernel shows in /proc:

- "m", "M" and "X" at page edges, across into an unmapped page and at the
  top of the address space give the bytes, or "E01" and leave the session
  working; a write that runs into the unmapped page still changes the bytes
  before it.
- The "auxv" object is the kernel's /proc/PID/auxv, whole and in windows.
- The "siginfo" object describes the signal the program raised; a window at
  offset 120 is cut to the record's 128 bytes.
- The "libraries-svr4" list names the C library at the address it is mapped
  at, and a library whose name holds XML markup.
- The "threads" object names each thread and the core /proc says it last ran
  on.
- The thread-library search path is set by monitor command; directories
  that others could write to are refused with a warning.
- With the guest's thread library loaded (its symbols answered through
  "qSymbol" from the C library's own symbol table), "qGetTLSAddr" gives the
  address of a thread's copy of a thread-local variable, and the thread list
  carries each thread's handle.
- LLDB, connected to a server attached to the running program, reads a
  stack buffer's bytes, lists the shared libraries and threads, and
  continues the program to its exit code.
"""

from __future__ import annotations

import contextlib
import re
import subprocess
import unittest
import xml.etree.ElementTree as ET

from vesk_binary import hex_text, escape_binary, unescape_binary, vrun_packet
from vesk_client import (FEATURES_ASKED, RunControlCase, elf_symbols, program, run_lldb,
                         stub_server)

TIMEOUT = 120
SIGTRAP_NUMBER, SIGUSR1_NUMBER = 0x05, 0x1e      # the protocol's numbering
LINUX_SIGUSR1, SI_TKILL = 10, -6
# A name no ordinary library has: every character XML escapes.
MARKUP_NAME = "lib&<q\"a'>.so"
# The guest runs the libraries the cross toolchain links against.
SYSROOT_LIB = "/usr/aarch64-linux-gnu/lib"


def pattern(offset: int, count: int) -> bytes:
    """Bytes offset.. of what "map-edge" stores."""
    return bytes((i * 7 + 3) & 0xff for i in range(offset, offset + count))


class MemoryData(RunControlCase):
    @contextlib.contextmanager
    def stopped(self, script: list[str]):
        """A server that started vesk-inferior with script and ran it to its
        first trap; yields (server, client, pid, the output fields)."""
        self.need("run")
        with stub_server(self.vm, ["--multi", ":0"]) as srv, srv.connect(timeout=TIMEOUT) as c:
            self.srv = srv
            c.start_noack()
            c.request(FEATURES_ASKED)
            first = c.stop_reply(c.request(vrun_packet([self.inferior, *script]),
                                           timeout=TIMEOUT))
            pid = first.thread[1]
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual((stop.kind, stop.signal), ("T", SIGTRAP_NUMBER), srv.describe())
            srv.wait_output(rb"(?m)^vesk-inferior %d: trap$" % pid, timeout=TIMEOUT)
            fields = {}
            for m in re.finditer(rb"(?m)^vesk-inferior %d: ([\w-]+) (.*)$" % pid, srv.stdout):
                fields[m.group(1).decode()] = m.group(2).decode().split()
            yield srv, c, pid, fields
            c.send(b"k")

    def xfer(self, c, obj: bytes, annex: bytes, offset: int, length: int) -> bytes:
        return c.request(b"qXfer:%s:read:%s:%x,%x" % (obj, annex, offset, length))

    def xfer_whole(self, c, obj: bytes, annex: bytes = b"") -> bytes:
        data, offset = b"", 0
        while True:
            reply = self.xfer(c, obj, annex, offset, 0x800)
            self.assertIn(reply[:1], (b"m", b"l"), f"{obj!r} at {offset}: {reply[:80]!r}")
            chunk = unescape_binary(reply[1:])
            data += chunk
            offset += len(chunk)
            if reply[:1] == b"l":
                return data

    def guest_file(self, path: str) -> bytes:
        return self.vm.run(["cat", path], timeout=60).stdout

    # ------------------------------------------------------------ memory

    def test_memory_at_page_edges(self):
        with self.stopped(["map-edge", "trap", "exit", "0"]) as (srv, c, pid, out):
            base, page = int(out["map-edge"][0], 16), int(out["map-edge"][1])
            end = base + 2 * page          # the first unmapped byte
            reads = [
                ("5 bytes at an address ending in 6", base + 6, 5, pattern(6, 5)),
                ("across the edge of the two mapped pages", base + page - 3, 6,
                 pattern(page - 3, 6)),
                ("large read across the mapped pages", base + page - 100, 200,
                 pattern(page - 100, 200)),
                ("last bytes before the unmapped page", end - 8, 8, pattern(2 * page - 8, 8)),
                ("small read into the unmapped page", end - 4, 8, None),
                ("large read into the unmapped page", end - 40, 80, None),
                ("inside the unmapped page", end + 16, 16, None),
                ("top of the address space", 0xffffffffffffff00, 0x40, None),
                ("wrapping past the top", 0xfffffffffffffff8, 0x10, None),
                ("zero page", 0, 8, None),
            ]
            for name, addr, length, expected in reads:
                with self.subTest(name):
                    reply = c.request(b"m%x,%x" % (addr, length))
                    self.assertEqual(reply, b"E01" if expected is None else expected.hex().encode())
            # The session is still in step.
            self.assertEqual(c.request(b"m%x,4" % base), pattern(0, 4).hex().encode())

            # After a refused write, the mapped bytes before the unmapped
            # page are the new data ("written") or the old ("unchanged"): a
            # small write reads both ends first and fails before writing; a
            # large one goes through the memory file, which writes up to the
            # unmapped page.
            writes = [
                ("M across the mapped pages", b"M", base + page - 2, bytes(range(0x10, 0x14)),
                 "OK"),
                ("X large across the mapped pages", b"X", base + page - 50,
                 bytes((i * 13) & 0xff for i in range(100)), "OK"),
                ("M small into the unmapped page", b"M", end - 4, b"\x11" * 8, "unchanged"),
                ("X small into the unmapped page", b"X", end - 12, b"\x44" * 16, "unchanged"),
                ("X large into the unmapped page", b"X", end - 32, b"\x22" * 64, "written"),
                ("M large into the unmapped page", b"M", end - 40, b"\x55" * 48, "written"),
                ("X at the top of the address space", b"X", 0xfffffffffffffff0, b"\x33" * 32,
                 None),
            ]
            for name, kind, addr, data, after in writes:
                with self.subTest(name):
                    before = (c.request(b"m%x,%x" % (addr, min(len(data), end - addr)))
                              if addr < end else b"")
                    body = hex_text(data) if kind == b"M" else escape_binary(data)
                    reply = c.request(kind + b"%x,%x:" % (addr, len(data)) + body)
                    self.assertEqual(reply, b"OK" if after == "OK" else b"E01")
                    if after == "OK":
                        self.assertEqual(c.request(b"m%x,%x" % (addr, len(data))),
                                         data.hex().encode())
                    elif after is not None:
                        mapped = end - addr
                        expected = data[:mapped].hex().encode() if after == "written" else before
                        self.assertEqual(c.request(b"m%x,%x" % (addr, mapped)), expected)

    # ------------------------------------------------------------ auxv, siginfo

    def test_memory_after_an_exec_not_reported_is_the_new_programs(self):
        # Without exec events the server keeps the process across the exec:
        # a large read after it must see the new program, not the address
        # space the process left.
        self.need("run")
        marker_bytes = lambda value: value.to_bytes(8, "little").hex().encode()
        with stub_server(self.vm, ["--multi", ":0"]) as srv, srv.connect(timeout=TIMEOUT) as c:
            c.start_noack()
            c.request(b"qSupported:multiprocess+;swbreak+;hwbreak+")
            c.request(vrun_packet([self.inferior, "write-marker", "0x1111", "print-addr", "marker",
                                   "trap", "exec-self", "write-marker", "0x2222", "trap",
                                   "exit", "0", "end"]), timeout=TIMEOUT)
            for expected in (0x1111, None, 0x2222):
                stop = c.resume(b"c", timeout=TIMEOUT)
                self.assertEqual((stop.kind, stop.signal), ("T", SIGTRAP_NUMBER), srv.describe())
                if expected is None:        # the exec's own trap
                    continue
                marker = int(srv.wait_output(rb"print-addr marker (0x[0-9a-f]+)").group(1), 16)
                # 32 bytes: through the memory file.
                self.assertEqual(c.request(b"m%x,20" % marker)[:16], marker_bytes(expected))
            c.send(b"k")

    def test_auxv_is_the_kernels(self):
        with self.stopped(["trap", "exit", "0"]) as (srv, c, pid, out):
            kernel = self.guest_file(f"/proc/{pid}/auxv")
            self.assertGreater(len(kernel), 16)
            self.assertEqual(self.xfer_whole(c, b"auxv"), kernel)
            windows = [(16, 32), (len(kernel) - 8, 64), (8, 1)]
            for offset, length in windows:
                with self.subTest(offset=offset, length=length):
                    reply = self.xfer(c, b"auxv", b"", offset, length)
                    got = unescape_binary(reply[1:])
                    self.assertEqual(got, kernel[offset:offset + length])
            self.assertEqual(self.xfer(c, b"auxv", b"", len(kernel), 16), b"l")

    def test_siginfo_of_the_raised_signal(self):
        self.need("run")
        with stub_server(self.vm, ["--multi", ":0"]) as srv, srv.connect(timeout=TIMEOUT) as c:
            c.start_noack()
            c.request(FEATURES_ASKED)
            pid = c.stop_reply(c.request(vrun_packet([self.inferior, "raise", "USR1", "exit", "0"]),
                                         timeout=TIMEOUT)).thread[1]
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual((stop.kind, stop.signal), ("T", SIGUSR1_NUMBER), srv.describe())
            record = self.xfer_whole(c, b"siginfo")
            self.assertEqual(len(record), 128)
            signo, errno_, code = (int.from_bytes(record[i:i + 4], "little", signed=True)
                                   for i in (0, 4, 8))
            sender = int.from_bytes(record[16:20], "little")
            self.assertEqual((signo, errno_, code, sender), (LINUX_SIGUSR1, 0, SI_TKILL, pid))
            # Windows are cut at the record's end; past it is an error.
            self.assertEqual(unescape_binary(self.xfer(c, b"siginfo", b"", 120, 16)[1:]),
                             record[120:])
            self.assertEqual(self.xfer(c, b"siginfo", b"", 128, 16)[:1], b"E")
            # A write is delivered: the program sees the new signal number.
            changed = (12).to_bytes(4, "little")
            reply = c.request(b"qXfer:siginfo:write::0:" + escape_binary(changed))
            self.assertEqual(reply, b"4")
            self.assertEqual(self.xfer_whole(c, b"siginfo")[:4], changed)
            c.send(b"k")

    # ------------------------------------------------------------ libraries

    def test_library_list_names_the_c_library_where_it_is_mapped(self):
        with self.stopped(["trap", "dlopen", "/tmp/" + MARKUP_NAME, "trap", "exit", "0"]) \
                as (srv, c, pid, out):
            maps = self.guest_file(f"/proc/{pid}/maps").decode()
            libc = next(line.split()[-1] for line in maps.splitlines()
                        if line.split()[-1].endswith("/libc.so.6"))
            libm = libc.rpartition("/")[0] + "/libm.so.6"
            self.vm.run(["cp", libm, "/tmp/" + MARKUP_NAME], timeout=60)
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual((stop.kind, stop.signal), ("T", SIGTRAP_NUMBER), srv.describe())

            maps = self.guest_file(f"/proc/{pid}/maps").decode()
            starts = {}
            for line in maps.splitlines():
                parts = line.split()
                if len(parts) == 6:
                    starts.setdefault(parts[5], int(parts[0].split("-")[0], 16))
            text = self.xfer_whole(c, b"libraries-svr4")
            self.assertIn(b"&amp;", text)
            self.assertIn(b"&lt;", text)
            self.assertIn(b"&quot;", text)
            root = ET.fromstring(text)
            self.assertEqual(root.tag, "library-list-svr4")
            self.assertIn("main-lm", root.attrib)
            libraries = {lib.get("name"): lib for lib in root}
            for name in (libc, "/tmp/" + MARKUP_NAME):
                with self.subTest(name):
                    self.assertIn(name, libraries, text)
                    # A library is linked at 0, so its load bias is where
                    # its first segment is mapped.
                    self.assertEqual(int(libraries[name].get("l_addr"), 16), starts[name])
            # Walking from an entry the debugger names gives the rest.
            lm = libraries[libc].get("lm").encode()
            prev = [lib.get("lm") for lib in root]
            prev = prev[prev.index(lm.decode()) - 1] if prev.index(lm.decode()) else None
            if prev:
                tail = ET.fromstring(self.xfer_whole(
                    c, b"libraries-svr4", b"start=%s;prev=%s;" % (lm[2:], prev[2:].encode())))
                self.assertEqual(tail[0].get("name"), libc)

    # ------------------------------------------------------------ threads

    def test_thread_names_and_cores(self):
        with self.stopped(["threads", "3", "trap", "join", "exit", "0"]) as (srv, c, pid, out):
            root = ET.fromstring(self.xfer_whole(c, b"threads"))
            listed = root.findall("thread")
            self.assertEqual(len(listed), 4)
            for t in listed:
                tid = int(t.get("id").rpartition(".")[2], 16)
                with self.subTest(tid=tid):
                    comm = self.guest_file(f"/proc/{pid}/task/{tid}/comm").decode().strip()
                    stat = self.guest_file(f"/proc/{pid}/task/{tid}/stat").decode()
                    core = int(stat.rpartition(")")[2].split()[36])
                    self.assertEqual(t.get("name"), comm)
                    self.assertEqual(int(t.get("core"), 16), core)

    # ------------------------------------------------------------ thread library

    def test_thread_library_search_path(self):
        self.need("run")
        self.vm.run(["sh", "-c", "mkdir -p /tmp/tdb-open /tmp/tdb-safe && chmod 777 /tmp/tdb-open"
                     " && chmod 755 /tmp/tdb-safe"], timeout=60)
        with stub_server(self.vm, ["--multi", ":0"]) as srv, srv.connect(timeout=TIMEOUT) as c:
            c.start_noack()
            c.request(FEATURES_ASKED)
            cases = [
                ("set libthread-db-search-path /tmp/tdb-safe:$sdir", "/tmp/tdb-safe:$sdir"),
                ("set libthread-db-search-path", "$sdir:$pdir"),
                ("set libthread-db-search-path   /tmp/tdb-open:rel:$pdir",
                 "/tmp/tdb-open:rel:$pdir"),
            ]
            for command, path in cases:
                with self.subTest(command):
                    c.send(b"qRcmd," + hex_text(command))
                    console = b""
                    while (reply := c.receive(timeout=TIMEOUT)) != b"OK":
                        self.assertEqual(reply[:1], b"O", reply)
                        console += bytes.fromhex(reply[1:].decode())
                    self.assertEqual(console, f"libthread-db-search-path set to `{path}'\n"
                                     .encode())
            # The last path holds only places that must be refused.
            c.request(vrun_packet([self.inferior, "trap", "exit", "0"]), timeout=TIMEOUT)
            # Every symbol the server asks for first is unknown here.
            reply = c.request(b"qSymbol::", timeout=TIMEOUT)
            while reply.startswith(b"qSymbol:"):
                reply = c.request(b"qSymbol::" + reply[len(b"qSymbol:"):], timeout=TIMEOUT)
            self.assertEqual(reply, b"OK")
            srv.wait_output(rb"/tmp/tdb-open ignored: writable by group or others", stream="stderr",
                            timeout=TIMEOUT)
            srv.wait_output(rb"directory rel ignored: not an absolute path", stream="stderr",
                            timeout=TIMEOUT)
            c.send(b"k")

    def answer_symbols(self, c, libraries) -> list[str]:
        """Serves the server's "qSymbol" look-ups from the dynamic symbol
        tables of the loaded libraries; returns the names asked for."""
        table = {}
        for lib in libraries:
            name = lib.get("name").rpartition("/")[2]
            with contextlib.suppress(FileNotFoundError, subprocess.CalledProcessError):
                base = int(lib.get("l_addr"), 16)
                for sym, value in elf_symbols(f"{SYSROOT_LIB}/{name}").items():
                    table.setdefault(sym, base + value)
        asked = []
        c.send(b"qSymbol::")
        while (reply := c.receive(timeout=TIMEOUT)) != b"OK":
            self.assertTrue(reply.startswith(b"qSymbol:"), reply)
            hex_name = reply[len(b"qSymbol:"):]
            name = bytes.fromhex(hex_name.decode()).decode()
            asked.append(name)
            value = b"%x" % table[name] if name in table else b""
            c.send(b"qSymbol:" + value + b":" + hex_name)
        return asked

    def test_thread_library_gives_tls_addresses_and_handles(self):
        with self.stopped(["print-addr", "tls", "threads", "2", "trap", "join", "exit", "0"]) \
                as (srv, c, pid, out):
            tls = int(out["print-addr"][1], 16)
            root = ET.fromstring(self.xfer_whole(c, b"libraries-svr4"))
            asked = self.answer_symbols(c, root)
            self.assertIn("__nptl_version", asked, "the thread library was not loaded")

            offset = elf_symbols(program("vesk-inferior"), dynamic=False)["vesk_inferior_tls"] + 16
            main_lm = int(root.get("main-lm"), 16)
            # Through the program's link map, and as the main program's
            # block (module 1) when no link map is given.
            for lm in (main_lm, 0):
                with self.subTest(lm=lm):
                    reply = c.request(b"qGetTLSAddr:p%x.%x,%x,%x" % (pid, pid, offset, lm))
                    self.assertEqual(reply, b"%x" % tls)
            self.assertEqual(c.request(b"m%x,8" % tls),
                             (0x7e57ab1e5eed0001).to_bytes(8, "little").hex().encode())
            # Not a thread of the program.
            self.assertEqual(c.request(b"qGetTLSAddr:p%x.1,%x,%x" % (pid, offset, main_lm)),
                             b"E01")

            threads = ET.fromstring(self.xfer_whole(c, b"threads")).findall("thread")
            self.assertEqual(len(threads), 3)
            handles = [t.get("handle") for t in threads]
            self.assertNotIn(None, handles)
            self.assertEqual(len(set(handles)), 3, handles)


class LldbMemoryData(RunControlCase):
    def test_lldb_reads_the_stack_and_lists_libraries_and_threads(self):
        self.need("attach")
        # Long enough for the whole session to attach while it sleeps; the
        # sleep is restarted after the stops and then the program exits.
        script = ["print-addr", "stack", "threads", "2", "print", "ready", "sleep", "40000",
                  "exit", "5"]
        with self.vm.spawn([self.inferior, *script], timeout=TIMEOUT * 3) as prog:
            prog.wait_for_output(b": print ready\n", TIMEOUT)
            stack = int(re.search(rb"print-addr stack (0x[0-9a-f]+)",
                                  bytes(prog.stdout)).group(1), 16)
            with stub_server(self.vm, ["--attach", ":0", str(prog.pid)]) as srv:
                res = run_lldb(["settings set plugin.process.gdb-remote.packet-timeout 60",
                                f"target create {program('vesk-inferior')}",
                                f"process connect -p gdb-remote connect://127.0.0.1:{srv.port}",
                                f"memory read --size 1 --count 64 --format x {stack:#x}",
                                "image list", "thread list", "process continue"],
                               timeout=TIMEOUT * 2)
                text = res.stdout.decode(errors="replace")
                seen = f"{text}\n{res.stderr.decode(errors='replace')}\n{srv.describe()}"
                rows = re.findall(r"(?m)^0x[0-9a-f]+: ((?:0x[0-9a-f]{2} ?)+)", text)
                got = bytes(int(b, 16) for row in rows for b in row.split())
                self.assertEqual(got, bytes(range(0x40, 0x80)), seen)
                self.assertRegex(text, r"(?m)^\[\s*\d+\] .*/libc\.so\.6", seen)
                # Counted in the list: LLDB also shows the stopped thread
                # when it connects.
                listed = text[text.index("(lldb) thread list"):]
                self.assertEqual(len(re.findall(r"(?m)^[ *] thread #\d+", listed)), 3, seen)
                self.assertRegex(text, r"Process \d+ exited with status = 5 ", seen)
                # LLDB may see the end before the server's line reaches us.
                srv.wait_output(rb"Child exited with status 5", stream="stderr", timeout=TIMEOUT)
            done = prog.wait(TIMEOUT)
            self.assertEqual(done.status, "exit 5", str(done))


if __name__ == "__main__":
    unittest.main()
