#!/usr/bin/env python3
"""Registers and target descriptions of real programs, through the real
server in the VM:

- a 64-bit program: the served description is well-formed XML whose vector
  sizes are the vector length the program itself reports, with the
  pointer-authentication masks and the tag control register; the registers
  it loaded before a trap read back right ("g"); every general register, sp,
  cpsr, fpsr and a vector register written with "G" read back so after the
  thread ran the trap again (from the kernel, not a cache); and values
  written with "G" (x0, x1, the vectors, a predicate, fpcr, tag_ctl, pc) are
  the ones the program prints after it runs on;
- writes the server must refuse (wrong length, not hex, a single-register
  write) get an error or the empty reply and change nothing;
- a vector length changed by the program while it runs: the registers read
  after it come laid out for the new length;
- a 32-bit program: the description names the architecture "arm" and r0-r5
  read as the program loaded them;
- LLDB stops at a function, shows its arguments and a backtrace, and reads
  and writes registers through the server.
"""

from __future__ import annotations

import os
import re
import unittest
import xml.etree.ElementTree as ET
from dataclasses import dataclass

from vesk_binary import parse_stop_reply
from vesk_client import RunControlCase, program, run_lldb, staged, stub_server

TIMEOUT = 240


@dataclass
class Reg:
    name: str
    number: int
    size: int          # bytes
    feature: str


def read_xfer(c, annex: str) -> bytes:
    data = b""
    while True:
        reply = c.request(b"qXfer:features:read:%s:%x,%x" % (annex.encode(), len(data), 0x800))
        if reply[:1] not in (b"m", b"l"):
            raise AssertionError(f"qXfer {annex}: {reply!r}")
        data += reply[1:]
        if reply[:1] == b"l":
            return data


def layout(root: ET.Element) -> list[Reg]:
    regs = []
    number = 0
    for feature in root.iter("feature"):
        for reg in feature.iter("reg"):
            number = int(reg.get("regnum", number))
            regs.append(Reg(reg.get("name"), number, int(reg.get("bitsize")) // 8,
                            feature.get("name")))
            number += 1
    return sorted(regs, key=lambda r: r.number)


def split_block(block: bytes, regs: list[Reg]) -> dict[str, bytes | None]:
    """The registers of a "g" block; None for one the server marks
    unavailable ("xx" for each byte)."""
    text = block.decode()
    values, offset = {}, 0
    for r in regs:
        field = text[offset:offset + 2 * r.size]
        values[r.name] = None if field == "x" * len(field) else bytes.fromhex(field)
        offset += 2 * r.size
    if offset != len(text):
        raise AssertionError(f"block of {len(text) // 2} bytes, description says {offset // 2}")
    return values


def lldb_outputs(text: str, command: str) -> list[str]:
    """What LLDB printed after each echo of command in its batch output."""
    parts = re.split(r"^\(lldb\) ", text, flags=re.M)
    return [p[len(command) + 1:] for p in parts if p.startswith(command + "\n")]


def lldb_values(output: str) -> list[int]:
    """The values a "register read" printed, in the order it was asked for."""
    return [int(v, 16) for v in re.findall(r"^\s*\w+ = (0x[0-9a-f]+)", output, re.M)]


def join_block(values: dict[str, bytes], regs: list[Reg]) -> bytes:
    return b"".join(values[r.name] for r in regs).hex().encode()


def u64(value: int) -> bytes:
    return value.to_bytes(8, "little")


def pattern(seed: int, size: int) -> bytes:
    """size bytes unlike any register's own value, different for each seed."""
    return bytes((seed * 37 + i * 11 + 5) & 0xff for i in range(size))


def toggled(value: bytes, bits: int) -> bytes:
    return (int.from_bytes(value, "little") ^ bits).to_bytes(len(value), "little")


GENERAL = [f"x{i}" for i in range(31)] + ["sp"]
NZCV = 0xf << 28                # the condition flags in cpsr
FPSR_CUMULATIVE = 0x1f          # IOC, DZC, OFC, UFC and IXC in fpsr
SVE_DEFAULT_VL = "/proc/sys/abi/sve_default_vector_length"


class Registers(RunControlCase):
    def session(self, c):
        c.request(b"qSupported:multiprocess+;swbreak+;xmlRegisters=aarch64")
        c.request(b"?")
        text = read_xfer(c, "target.xml")
        root = ET.fromstring(text)   # raises unless well-formed
        return root, layout(root)

    def assert_pac_mask(self, name: str, mask: int, addresses: list[int]) -> None:
        """The kernel's mask covers the bits above the user address range up
        to bit 54: bit 55 chooses the address range and is never part of a
        code, and no address the program uses has a bit in it."""
        self.assertTrue(mask & (1 << 54), f"{name} {mask:#x}")
        self.assertFalse(mask & (1 << 55), f"{name} {mask:#x}")
        for a in addresses:
            self.assertEqual(a & mask, 0, f"{name} {mask:#x} and address {a:#x}")

    def test_sixty_four_bit_registers_read_and_written(self):
        self.need("run")
        self.need_cpu("sve", "paca", "mte")
        with stub_server(self.vm, [":0", self.inferior, "regs", "exit", "0"]) as srv, \
                srv.connect(timeout=TIMEOUT) as c:
            root, regs = self.session(c)
            self.assertEqual(root.findtext("architecture"), "aarch64")
            names = {r.name: r for r in regs}
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual(stop.signal, 5, stop.body)
            vl = int(srv.wait_output(rb": regs vl=(\d+)\n").group(1))
            self.assertGreater(vl, 0, "the program sees no SVE")
            before = split_block(c.request(b"g"), regs)
            self.assertEqual(before["x0"], u64(0x1111222233334444))
            self.assertEqual(before["x1"], u64(0x5555666677778888))
            self.assertEqual(before["z0"][:16], bytes(range(0xa0, 0xb0)))
            # Sizes as the kernel has them for this thread.
            self.assertEqual(names["z2"].size, vl)
            self.assertEqual(names["p2"].size, vl // 8)
            self.assertEqual(names["ffr"].size, vl // 8)
            self.assertEqual(before["vg"], u64(vl // 8))
            self.assertEqual(stop.register(names["vg"].number), vl // 8)
            self.assertEqual(before["z2"], bytes((i * 3 + 1) & 0xff for i in range(vl)))
            self.assertEqual(before["p2"], bytes(0x11 * (i % 15 + 1) for i in range(vl // 8)))
            for name in ("pauth_dmask", "pauth_cmask", "tag_ctl"):
                self.assertIn(name, names)
                self.assertEqual(names[name].size, 8)
            pc = int.from_bytes(before["pc"], "little")
            sp = int.from_bytes(before["sp"], "little")
            for name in ("pauth_dmask", "pauth_cmask"):
                self.assert_pac_mask(name, int.from_bytes(before[name], "little"), [pc, sp])

            # Refused writes change nothing.
            good = join_block(before, regs)
            for name, packet, acceptable in (
                    ("short G", b"G" + good[:-2], (b"E01",)),
                    ("long G", b"G" + good + b"00", (b"E01",)),
                    ("odd G", b"G" + good[:-1], (b"E01",)),
                    ("not hex", b"G" + good[:-2] + b"zz", (b"E01",)),
                    ("P outside", b"P%x=00" % (len(regs) + 40), (b"", b"E01")),
                    ("P short", b"P0=00", (b"", b"E01")),
                    ("empty G", b"G", (b"E01",))):
                with self.subTest(name):
                    self.assertIn(c.request(packet), acceptable)
                    self.assertEqual(split_block(c.request(b"g"), regs), before)

            # Every general register, sp, the flags, fpsr and a vector at
            # once.  The PC stays on the trap, which the thread then runs
            # again: what reads back after that stop came from the kernel.
            trip = dict(before)
            for i, name in enumerate(GENERAL):
                trip[name] = pattern(i, 8)
            trip["cpsr"] = toggled(before["cpsr"], NZCV)
            trip["fpsr"] = toggled(before["fpsr"], FPSR_CUMULATIVE)
            trip["z0"] = pattern(len(GENERAL), vl)
            self.assertEqual(c.request(b"G" + join_block(trip, regs)), b"OK")
            self.assertEqual(split_block(c.request(b"g"), regs), trip)
            again = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual((again.kind, again.signal), ("T", 5), again.body)
            # At the same trap, with the written sp among the registers the
            # stop carries.
            self.assertEqual(again.register(names["pc"].number), pc, again.body)
            self.assertEqual(again.registers[names["sp"].number], trip["sp"], again.body)
            self.assertEqual(split_block(c.request(b"g"), regs), trip)

            # The program's own values back, with the ones it prints changed.
            after = dict(before)
            after["x0"] = u64(0x0123456789abcdef)
            after["x1"] = u64(0xfedcba9876543210)
            new_v = bytes(range(0x30, 0x40))
            after["z0"] = new_v + before["z0"][16:]
            fpcr = int.from_bytes(before["fpcr"], "little") | (1 << 24)
            after["fpcr"] = fpcr.to_bytes(4, "little")
            after["pc"] = u64(pc + 4)
            after["z2"] = bytes((0xff - i) & 0xff for i in range(vl))
            after["p2"] = bytes((0x5a + i) & 0xff for i in range(vl // 8))
            after["tag_ctl"] = u64(int.from_bytes(before["tag_ctl"], "little") | 1)
            self.assertEqual(c.request(b"G" + join_block(after, regs)), b"OK")
            self.assertEqual(split_block(c.request(b"g"), regs), after)
            c.send(b"c")
            out = srv.wait_output(rb": regs x0=(\S+) x1=(\S+) fpcr=(\S+) tag_ctl=(\S+) "
                                  rb"v0=(\S+)\n", timeout=TIMEOUT)
            self.assertEqual(int(out.group(1), 16), 0x0123456789abcdef)
            self.assertEqual(int(out.group(2), 16), 0xfedcba9876543210)
            self.assertEqual(int(out.group(3), 16) & (1 << 24), 1 << 24)
            self.assertEqual(int(out.group(4), 16) & 1, 1)
            self.assertEqual(bytes.fromhex(out.group(5).decode()), new_v)
            z2 = srv.wait_output(rb": regs-z2 (\S+)\n").group(1)
            p2 = srv.wait_output(rb": regs-p2 (\S+)\n").group(1)
            self.assertEqual(bytes.fromhex(z2.decode()), after["z2"])
            self.assertEqual(bytes.fromhex(p2.decode()), after["p2"])
            end = parse_stop_reply(c.receive(timeout=TIMEOUT))
            self.assertEqual((end.kind, end.exit_code), ("W", 0), end.body)

    def test_vector_length_change_keeps_the_layout_the_debugger_read(self):
        """After the program changes its vector length, "g" and "G" keep to
        the description the debugger read (the resized registers
        unavailable there), "p" and "P" give every register at its new
        size, and a description read again lays "g" out anew."""
        self.need("run")
        self.need_cpu("sve")
        default = self.vm.run(["cat", SVE_DEFAULT_VL], timeout=30)
        self.assertTrue(default.ok, str(default))
        # A length other than the one the program starts with; every SVE
        # machine has 16 bytes, and 32 is the smallest other one.
        new_vl = 16 if int(default.stdout) != 16 else 32
        with stub_server(self.vm, [":0", self.inferior, "regs", "sve-vl", str(new_vl), "regs",
                                   "exit", "0"]) as srv, srv.connect(timeout=TIMEOUT) as c:
            _, regs = self.session(c)
            names = {r.name: r for r in regs}
            c.resume(b"c", timeout=TIMEOUT)
            vl = int(srv.wait_output(rb": regs vl=(\d+)\n").group(1))
            self.assertEqual(vl, int(default.stdout))
            first = split_block(c.request(b"g"), regs)
            first["pc"] = u64(int.from_bytes(first["pc"], "little") + 4)
            self.assertEqual(c.request(b"G" + join_block(first, regs)), b"OK")
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual(stop.signal, 5, stop.body)
            changed = srv.wait_output(rb": sve-vl %d\n" % new_vl)
            self.assertEqual(stop.register(names["vg"].number), new_vl // 8)

            def p(name: str) -> bytes:
                reply = c.request(b"p%x" % names[name].number)
                self.assertRegex(reply, rb"^[0-9a-f]+$", name)
                return bytes.fromhex(reply.decode())

            # "g" in the layout read before: the fixed-size registers hold
            # their values, the resized ones are unavailable.
            old = split_block(c.request(b"g"), regs)
            self.assertEqual(old["x0"], u64(0x1111222233334444))
            self.assertEqual(old["vg"], u64(new_vl // 8))
            self.assertEqual(old["fpcr"], first["fpcr"])
            for name in ("z0", "z2", "p2", "ffr"):
                self.assertIsNone(old[name], name)
            # One register at a time, at the size the thread has now.
            self.assertEqual(p("z0")[:16], bytes(range(0xa0, 0xb0)))
            self.assertEqual(len(p("z0")), new_vl)
            self.assertEqual(p("p2"), bytes(0x11 * (i % 15 + 1) for i in range(new_vl // 8)))
            self.assertEqual(p("x1"), u64(0x5555666677778888))
            z2 = pattern(7, new_vl)
            for packet, reply in ((b"P%x=%s" % (names["z2"].number, z2.hex().encode()), b"OK"),
                                  (b"P%x=%s" % (names["z2"].number, z2[:-1].hex().encode()),
                                   b"E01"),
                                  (b"P%x=00" % (len(regs) + 40), b"E01"),
                                  (b"p%x" % (len(regs) + 40), b"E01"),
                                  (b"pzz", b"E01")):
                with self.subTest(packet=packet[:20]):
                    self.assertEqual(c.request(packet), reply)
            self.assertEqual(p("z2"), z2)
            # "G" in the old layout writes what it can hold and leaves the
            # resized registers alone.
            old = {name: value if value is not None else bytes(names[name].size)
                   for name, value in old.items()}
            old["x1"] = u64(0x0badc0de)
            old["pc"] = u64(int.from_bytes(old["pc"], "little") + 4)
            self.assertEqual(c.request(b"G" + join_block(old, regs)), b"OK")
            self.assertEqual(p("x1"), u64(0x0badc0de))
            self.assertEqual(p("z2"), z2)

            # Read again, the description has the new sizes, and "g" with it.
            root = ET.fromstring(read_xfer(c, "target.xml"))
            new_regs = layout(root)
            sizes = {r.name: r.size for r in new_regs}
            self.assertEqual((sizes["z0"], sizes["p0"]), (new_vl, new_vl // 8))
            now = split_block(c.request(b"g"), new_regs)
            self.assertEqual(now["z0"][:16], bytes(range(0xa0, 0xb0)))
            self.assertEqual(now["z2"], z2)
            self.assertEqual(now["x1"], u64(0x0badc0de))
            # The kernel got the written vector: the program prints it.
            c.send(b"c")
            out = srv.wait_output(rb": regs-z2 (\S+)\n", timeout=TIMEOUT, start=changed.end())
            self.assertEqual(bytes.fromhex(out.group(1).decode()), z2)
            end = parse_stop_reply(c.receive(timeout=TIMEOUT))
            self.assertEqual((end.kind, end.exit_code), ("W", 0), end.body)

    def test_thirty_two_bit_program(self):
        self.need("run")
        arm32 = os.environ.get("VESK_PROGRAM_ARM32_REGS")
        if not arm32:
            self.skipTest("no 32-bit Arm compiler (gcc-arm-linux-gnueabihf) at configure time")
        path = staged(self.vm, arm32)
        with stub_server(self.vm, [":0", path]) as srv, srv.connect(timeout=TIMEOUT) as c:
            root, regs = self.session(c)
            self.assertEqual(root.findtext("architecture"), "arm")
            stop = c.resume(b"c", timeout=TIMEOUT)
            self.assertEqual(stop.signal, 5, stop.body + srv.describe().encode())
            srv.wait_output(rb"arm32 trap\n")
            values = split_block(c.request(b"g"), regs)
            want = [0x10101010, 0x21212121, 0x32323232, 0x43434343, 0x54545454, 0x65656565]
            for i, w in enumerate(want):
                self.assertEqual(int.from_bytes(values[f"r{i}"], "little"), w, f"r{i}")
            pc = int.from_bytes(values["pc"], "little")
            insn = c.request(b"m%x,4" % pc)
            self.assertEqual(insn, b"f001f0e7")
            self.assertEqual(int.from_bytes(values["cpsr"], "little") & (1 << 5), 0, "ARM state")
            values["r0"] = (0xcafe0000).to_bytes(4, "little")
            values["pc"] = (pc + 4).to_bytes(4, "little")
            self.assertEqual(c.request(b"G" + join_block(values, regs)), b"OK")
            c.send(b"c")
            out = srv.wait_output(rb"arm32 r0=(\S+) r1=(\S+)", timeout=TIMEOUT)
            self.assertEqual(int(out.group(1), 16), 0xcafe0000)
            self.assertEqual(int(out.group(2), 16), 0x21212121)

    def test_lldb_breaks_in_a_function_and_reads_and_writes_registers(self):
        self.need("run")
        self.need_cpu("sve", "paca", "mte")
        # LLDB 14 shows scalable vectors only up to 16 bytes ("unavailable"
        # beyond), so the program starts with 16-byte vectors.
        old = self.vm.run(["cat", SVE_DEFAULT_VL], timeout=30)
        self.assertTrue(old.ok, str(old))
        self.vm.run(["sh", "-c", f"echo 16 > {SVE_DEFAULT_VL}"], timeout=30)
        self.addCleanup(self.vm.run, ["sh", "-c", f"echo {old.stdout.decode().strip()} > "
                                      f"{SVE_DEFAULT_VL}"], timeout=30)
        # Every general register, sp and the flags changed (each by its own
        # mask), read back with pc, changed back and read again; LLDB
        # fetches a register anew after each write ("p"), so what it reads
        # is the server's.  LLDB 14 refuses to write a 16-byte
        # register it takes as a number ("unsupported unsigned integer byte
        # size: 16"), as it takes z0-z31 of this description, so the vector
        # written through it is the predicate p2.
        masks = {name: int.from_bytes(pattern(i, 8), "little") for i, name in enumerate(GENERAL)}
        masks["cpsr"] = NZCV
        read_all = "register read " + " ".join(masks) + " pc"
        flip = [f"register write {name} `${name} ^ {mask:#x}`" for name, mask in masks.items()]
        with stub_server(self.vm, [":0", self.inferior, "call-args", "0x21", "regs",
                                   "exit", "0"]) as srv:
            res = run_lldb([
                "settings set plugin.process.gdb-remote.packet-timeout 60",
                f"target create {program('vesk-inferior')}",
                f"process connect -p gdb-remote connect://127.0.0.1:{srv.port}",
                # The server does not serve the auxiliary vector yet, from
                # which LLDB would learn where the program lies.
                "target modules load --file vesk-inferior --slide 0",
                "breakpoint set -n vesk_inferior_args",
                "continue",
                "register read x0 x1",
                "bt",
                "register write x1 0x100",
                "breakpoint delete 1",
                "breakpoint set -n vesk_inferior_regs_trap",
                "continue",
                "breakpoint delete 2",
                "register read x0 x1 sp pc cpsr fpsr fpcr vg z0 z2 p2 ffr",
                "register read pauth_dmask pauth_cmask tag_ctl",
                read_all, *flip, read_all, *flip, read_all,
                "register write x0 0x0123456789abcdef",
                "register write p2 0x7788",
                "register write tag_ctl 1",
                "register write fpcr 0x1000000",
                "register write pc `$pc+4`",
                "register read pc p2",
                "continue"], timeout=TIMEOUT)
            text = res.stdout.decode(errors="replace")
            report = text + res.stderr.decode(errors="replace") + srv.describe()
            self.assertEqual(res.returncode, 0, report)
            self.assertRegex(text, r"stop reason = breakpoint 1\.1", report)
            self.assertRegex(text, r"x0 = 0x0*21\n", report)
            self.assertRegex(text, r"x1 = 0x0*22\n", report)
            frames = re.findall(r"^\s+(?:\* )?frame #(\d+)", text, re.M)
            self.assertGreaterEqual(len(frames), 3, report)
            # The program adds the arguments it now has: 0x21 + 0x100.
            srv.wait_output(rb": call-args 289\n")
            self.assertRegex(text, r"stop reason = breakpoint 2\.1", report)
            self.assertRegex(text, r"x0 = 0x1111222233334444\n", report)
            vl = int(srv.wait_output(rb": regs vl=(\d+)\n").group(1))
            self.assertEqual(vl, 16, report)
            self.assertRegex(text, r"vg = 0x0*2\n", report)
            self.assertRegex(text, r"z2 = 0x1613100d0a0704012e2b2825221f1c19\n", report)
            self.assertRegex(text, r"p2 = 0x2211\n", report)
            masks_read = lldb_values(lldb_outputs(text, "register read pauth_dmask pauth_cmask "
                                                  "tag_ctl")[0])
            self.assertEqual(len(masks_read), 3, report)
            reads = [lldb_values(o) for o in lldb_outputs(text, read_all)]
            self.assertEqual([len(r) for r in reads], [len(masks) + 1] * 3, report)
            first, flipped, back = reads
            for (name, mask), was, now in zip(masks.items(), first, flipped):
                self.assertEqual(now, was ^ mask, f"{name}\n{report}")
            self.assertEqual(back, first, report)
            pc, sp = first[-1], first[list(masks).index("sp")]
            self.assertEqual(flipped[-1], pc, report)
            self.assertEqual(lldb_values(lldb_outputs(text, "register read pc p2")[0]),
                             [pc + 4, 0x7788], report)
            for name, mask in zip(("pauth_dmask", "pauth_cmask"), masks_read):
                self.assert_pac_mask(name, mask, [pc, sp])
            self.assertRegex(text, r"Process \d+ exited with status = 0", report)
            out = srv.wait_output(rb": regs x0=(\S+) x1=\S+ fpcr=(\S+) tag_ctl=(\S+) ")
            self.assertEqual(int(out.group(1), 16), 0x0123456789abcdef, report)
            self.assertEqual(int(out.group(2), 16), 0x1000000, report)
            self.assertEqual(int(out.group(3), 16), 1, report)
            self.assertEqual(srv.wait_output(rb": regs-p2 (\S+)\n").group(1), b"8877")

if __name__ == "__main__":
    unittest.main(verbosity=2)
