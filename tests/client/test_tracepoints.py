#!/usr/bin/env python3
"""Tracepoint definitions and trace control end to end through real packets:
the real veskstub in the guest, our own packet client, vesk-inferior stopped
at its trap with the address of its counting function printed.

- Tracepoints (with actions, while-stepping actions, a condition and a
  source string) and trace state variables are listed back exactly as sent.
- A run starts and stops ("tstop" with the stop note); the tracepoint's
  instruction reads back unchanged while it is planted and after.
- Bad definitions get "E01", change nothing, and the session goes on.
- "QTDisconnected:1" keeps a run going across a reconnection; with ":0"
  the next disconnection stops it with "tdisconnected".
- Collection, with vesk-inferior looping over vesk_inferior_traced
  ("trace-loop"): a condition picks the iterations collected; registers, a
  memory range relative to a register, a string and a variable read back
  from each frame; frames are found by number, pc, range, outside a range
  and tracepoint, and the raw buffer holds the same frames; a pass count, a
  full linear buffer and a failing condition end the run with their
  reasons, a circular buffer keeps the newest frames; while-stepping
  collects the steps after a hit; the program's output does not change; a
  forked child that is not followed runs without the tracepoints.
- The in-process agent is found through "qSymbol" once a library that
  exports its symbols is loaded: its names are asked in order, fast and
  static tracepoints are offered afterwards, and a fast tracepoint is no
  longer refused as "agent not loaded"; a library that lacks one symbol
  leaves the agent absent, and a new process does not inherit it; an agent
  without static tracing refuses static tracepoints and marker queries.
"""

from __future__ import annotations

import contextlib
import re
import unittest

from vesk_binary import hex_text, vrun_packet
from vesk_client import FEATURES_ASKED, RunControlCase, elf_symbols, program, staged

TIMEOUT = 120
SIGTRAP_NUMBER = 0x05


def status_fields(reply: bytes) -> dict[str, bytes]:
    """The "name:value" fields of a "qTStatus" reply after its T field."""
    fields = {}
    for part in reply.split(b";")[1:]:
        name, _, value = part.partition(b":")
        fields[name.decode()] = value
    return fields


# Agent expression opcodes the tests assemble conditions and actions from.
OP_ADD, OP_DIV_SIGNED, OP_LOG_NOT, OP_BIT_AND = 0x02, 0x05, 0x0e, 0x0f
OP_CONST8, OP_REG, OP_END = 0x22, 0x26, 0x27
OP_GETV, OP_SETV, OP_TRACEV, OP_TRACENZ = 0x2c, 0x2d, 0x2e, 0x2f

PC_REGNUM = 32
AGENT_NOT_LOADED = (b"E.In-process agent library not loaded in process.  "
                    b"Fast and static tracepoints unavailable.")
NO_STATIC_TRACING = b"E.Veskstub was built without static tracepoints support"
WITH_RELOCATION = FEATURES_ASKED + b";qRelocInsn+"
# The agent's exported names in the order the server asks for them.
AGENT_SYMBOLS = [
    "vesk_agent_vesk_tp_heap_buffer", "vesk_agent_vesk_jump_pad_buffer",
    "vesk_agent_vesk_jump_pad_buffer_end", "vesk_agent_vesk_trampoline_buffer",
    "vesk_agent_vesk_trampoline_buffer_end", "vesk_agent_vesk_trampoline_buffer_error",
    "vesk_agent_collecting", "vesk_agent_vesk_collect_ptr", "vesk_agent_stop_tracing",
    "vesk_agent_flush_trace_buffer", "vesk_agent_about_to_request_buffer_space",
    "vesk_agent_trace_buffer_is_full", "vesk_agent_stopping_tracepoint",
    "vesk_agent_expr_eval_result", "vesk_agent_error_tracepoint", "vesk_agent_tracepoints",
    "vesk_agent_tracing", "vesk_agent_trace_buffer_ctrl", "vesk_agent_trace_buffer_ctrl_curr",
    "vesk_agent_trace_buffer_lo", "vesk_agent_trace_buffer_hi",
    "vesk_agent_traceframe_read_count", "vesk_agent_traceframe_write_count",
    "vesk_agent_traceframes_created", "vesk_agent_trace_state_variables",
    "vesk_agent_get_raw_reg_ptr", "vesk_agent_get_trace_state_variable_value_ptr",
    "vesk_agent_set_trace_state_variable_value_ptr", "vesk_agent_ust_loaded",
    "vesk_agent_ipa_tdesc_idx", "vesk_agent_helper_thread_id", "vesk_agent_cmd_buf",
    "vesk_agent_capability",
]
LOOP_TEXT_OFFSET = 16      # vesk_trace_record: iteration, sum, text[32]
RECORD_SIZE = 48


def expr(*code: int) -> bytes:
    """An expression in the packets' text form: its length, ',' and hex."""
    return b"%x," % len(code) + bytes(code).hex().encode()


def reg(n: int) -> tuple[int, ...]:
    return (OP_REG, n >> 8, n & 0xff)


def const8(v: int) -> tuple[int, ...]:
    return (OP_CONST8, v)


# x0 (the iteration) is even.
EVEN_ITERATION = expr(*reg(0), *const8(1), OP_BIT_AND, OP_LOG_NOT, OP_END)
# The record's text, up to its NUL.
COLLECT_TEXT = expr(*reg(1), *const8(LOOP_TEXT_OFFSET), OP_ADD, *const8(32),
                    OP_TRACENZ, OP_END)
# Variable 2 counts the collected hits and is recorded.
COUNT_HITS = expr(OP_GETV, 0, 2, *const8(1), OP_ADD, OP_SETV, 0, 2, OP_TRACEV, 0, 2, OP_END)
DIVIDE_BY_ZERO = expr(*const8(1), *const8(0), OP_DIV_SIGNED, OP_END)


def squares_before(n: int) -> int:
    return sum(i * i for i in range(n))


def register_value(g_reply: bytes, n: int) -> int:
    """Register N (8 bytes, numbered from x0) of a "g" reply."""
    return int.from_bytes(bytes.fromhex(g_reply[n * 16:(n + 1) * 16].decode()), "little")


def parse_frames(raw: bytes) -> list[tuple[int, dict[str, list[bytes]]]]:
    """The frames of raw trace buffer bytes: (tracepoint, blocks by type),
    where an 'R' block's body is left whole up to the next block."""
    frames = []
    at = 0
    while at + 6 <= len(raw):
        tpnum = int.from_bytes(raw[at:at + 2], "little", signed=True)
        size = int.from_bytes(raw[at + 2:at + 6], "little")
        if tpnum == 0 and size == 0:
            break
        frames.append((tpnum, raw[at + 6:at + 6 + size]))
        at += 6 + size
    return frames


class Tracepoints(RunControlCase):
    @contextlib.contextmanager
    def stopped_at_trap(self, script: list[str], symbol: str,
                        features: bytes = FEATURES_ASKED):
        """A --multi server running vesk-inferior's SCRIPT, which prints the
        address of SYMBOL and traps; yields (server, client, that address)
        with the program stopped at the trap."""
        with self.at_first_trap(script, features, TIMEOUT) as (srv, c, self.pid):
            m = srv.wait_output(rb"vesk-inferior %d: print-addr %s (0x[0-9a-f]+)\n"
                                % (self.pid, symbol.encode()), timeout=TIMEOUT)
            yield srv, c, int(m.group(1), 16)

    def session(self):
        """vesk-inferior stopped at its trap; yields (server, client, address
        of the counting function)."""
        self.need("run", "TraceStateVariables", "DisconnectedTracing",
                  "EnableDisableTracepoints", "QTBuffer:size")
        return self.stopped_at_trap(["print-addr", "count", "trap", "block-read", "exit", "0"],
                                    "count")

    def loop_session(self, iterations: int, *, before_loop: tuple[str, ...] = (),
                     features: bytes = FEATURES_ASKED):
        """vesk-inferior stopped at a trap before "trace-loop ITERATIONS"
        (and BEFORE_LOOP's steps), which another trap follows; yields
        (server, client, address of vesk_inferior_traced)."""
        self.need("run", "TraceStateVariables", "QTBuffer:size")
        script = ["print-addr", "traced", "trap", *before_loop, "trace-loop", str(iterations),
                  "trap", "exit", "0"]
        return self.stopped_at_trap(script, "traced", features)

    def run_loop(self, c, iterations: int) -> None:
        """Runs the loop to the trap after it: the tracepoints' hits stop
        nothing the debugger sees, and the loop prints what it prints
        without them."""
        trap = c.resume(b"vCont;c", timeout=TIMEOUT)
        self.check(trap.signal == SIGTRAP_NUMBER,
                   f"expected the trap after the loop, got {trap.body!r}")
        self.srv.wait_output(rb"vesk-inferior %d: trace-loop %d %d\n"
                             % (self.pid, iterations, squares_before(iterations)),
                             timeout=TIMEOUT)

    def define(self, c, *packets: bytes) -> None:
        for packet in (b"QTinit", *packets):
            self.assertEqual(c.request(packet), b"OK", packet)

    def frame(self, c, n: int) -> tuple[bytes, int]:
        """Selects frame N; its registers ("g") and tracepoint number."""
        reply = c.request(b"QTFrame:%x" % n)
        m = re.fullmatch(rb"F([0-9a-f]+)T([0-9a-f]+)", reply)
        self.assertIsNotNone(m, f"QTFrame:{n:x} gave {reply!r}")
        self.assertEqual(int(m.group(1), 16), n)
        return c.request(b"g"), int(m.group(2), 16)

    def raw_buffer(self, c) -> bytes:
        """The whole trace buffer through "qTBuffer", in small chunks."""
        raw = b""
        for _ in range(10000):
            reply = c.request(b"qTBuffer:%x,%x" % (len(raw), 0x100))
            if reply == b"l":
                return raw
            self.assertNotEqual(reply, b"E01")
            raw += bytes.fromhex(reply.decode())
        self.fail("qTBuffer never ended")

    def listing(self, c, first: bytes, then: bytes) -> list[bytes]:
        out = []
        reply = c.request(first)
        while reply != b"l" and len(out) < 50:
            out.append(reply)
            reply = c.request(then)
        return out

    def test_definitions_are_listed_back_exactly(self):
        with self.session() as (srv, c, count):
            a = b"%x" % count
            b = b"%x" % (count + 8)
            sent = [
                b"QTinit",
                b"QTDP:1:" + a + b":E:0:0-",
                b"QTDP:-1:" + a + b":M-1,1000,10R3-",
                b"QTDP:-1:" + a + b":SR3",
                b"QTDPsrc:1:" + a + b":cmd:0:5:" + hex_text(b"hello"),
                b"QTDP:1:" + b + b":D:3:2:X3,220127",
                b"QTDV:2:10:0:" + hex_text(b"hits"),
            ]
            for packet in sent:
                self.assertEqual(c.request(packet), b"OK", packet)
            self.assertEqual(self.listing(c, b"qTfP", b"qTsP"), [
                b"T1:" + a + b":E:0:0",
                b"A1:" + a + b":M-1,1000,10",
                b"A1:" + a + b":R3",
                b"S1:" + a + b":R3",
                b"Z1:" + a + b":cmd:0:5:" + hex_text(b"hello"),
                b"T1:" + b + b":D:3:2:X3,220127",
            ])
            self.assertEqual(self.listing(c, b"qTfV", b"qTsV"), [
                b"2:10:0:" + hex_text(b"hits"),
                b"1:0:1:" + hex_text(b"trace_timestamp"),
            ])
            self.assertEqual(c.request(b"qTV:2"), b"U")
            self.assertEqual(c.request(b"qTMinFTPILen"), b"4")
            # Bad input changes nothing and the session goes on.
            for bad in (b"QTDP:2:" + b"%x" % (count + 2) + b":E:0:0",
                        b"QTDP:2:" + a + b":E:0:0:F2",
                        b"QTDP:1:" + a + b":E:0:0",
                        b"QTDP:-1:" + a + b":M-1,1000,ffffffffffff",
                        b"QTBuffer:size:ffffffffffffffff"):
                self.assertEqual(c.request(bad), b"E01", bad)
            self.assertEqual(len(self.listing(c, b"qTfP", b"qTsP")), 6)

    def test_run_starts_and_stops(self):
        with self.session() as (srv, c, count):
            insn = c.request(b"m%x,4" % count)
            for packet in (b"QTinit", b"QTDP:1:%x:E:0:0-" % count,
                           b"QTDP:-1:%x:R3" % count,
                           b"QTNotes:user:" + hex_text(b"tester") + b";tstop:"
                           + hex_text(b"enough") + b";",
                           b"QTBuffer:circular:1"):
                self.assertEqual(c.request(packet), b"OK", packet)
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;tnotrun:0;"), status)
            self.assertEqual(c.request(b"QTStart"), b"OK")
            fields = status_fields(c.request(b"qTStatus"))
            self.assertEqual(fields["circular"], b"1")
            self.assertEqual(fields["username"], hex_text(b"tester"))
            self.assertEqual(c.request(b"m%x,4" % count), insn)
            self.assertEqual(c.request(b"QTBuffer:size:1000"), b"E01")
            self.assertEqual(c.request(b"qTP:1:%x" % count), b"V0:0")
            self.assertEqual(c.request(b"QTStop"), b"OK")
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;tstop:" + hex_text(b"enough") + b":0;"),
                            status)
            fields = status_fields(status)
            for name in ("tframes", "tcreated", "tfree", "tsize", "circular", "disconn",
                         "starttime", "stoptime", "username", "notes"):
                self.assertIn(name, fields)
            self.assertNotEqual(fields["starttime"], b"0")
            self.assertEqual(c.request(b"m%x,4" % count), insn)

    def test_disconnected_tracing_across_a_reconnection(self):
        with self.session() as (srv, c, count):
            for packet in (b"QTinit", b"QTDP:1:%x:E:0:0" % count, b"QTDisconnected:1",
                           b"QTStart"):
                self.assertEqual(c.request(packet), b"OK", packet)
            c.close()
            with srv.connect(timeout=TIMEOUT) as c2:
                c2.start_noack()
                status = c2.request(b"qTStatus")
                self.check(status.startswith(b"T1;"), f"the run ended: {status!r}")
                self.assertEqual(status_fields(status)["disconn"], b"1")
                self.assertEqual(c2.request(b"QTDisconnected:0"), b"OK")
            with srv.connect(timeout=TIMEOUT) as c3:
                c3.start_noack()
                status = c3.request(b"qTStatus")
                self.check(status.startswith(b"T0;tdisconnected:0;"),
                           f"expected the run stopped by the disconnection: {status!r}")
            # The line can reach the test after the reply to the next
            # debugger: wait for it.
            srv.wait_output(rb"Disconnected tracing disabled; stopping trace run\.",
                            timeout=TIMEOUT, stream="stderr")

    def test_collects_registers_memory_string_and_variable_where_the_condition_holds(self):
        n = 10
        with self.loop_session(n) as (srv, c, traced):
            t = b"%x" % traced
            self.define(c,
                        b"QTDV:2:0:0:" + hex_text(b"hits"),
                        b"QTDP:1:" + t + b":E:0:0:X" + EVEN_ITERATION + b"-",
                        b"QTDP:-1:" + t + b":R1-",
                        b"QTDP:-1:" + t + b":M1,0,%x-" % RECORD_SIZE,
                        b"QTDP:-1:" + t + b":X" + COLLECT_TEXT + b"-",
                        b"QTDP:-1:" + t + b":X" + COUNT_HITS,
                        b"QTNotes:user:" + hex_text(b"tester") + b";notes:"
                        + hex_text(b"loop") + b";",
                        b"QTStart")
            self.run_loop(c, n)
            self.assertEqual(c.request(b"QTStop"), b"OK")
            collected = list(range(0, n, 2))
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;tstop::0;"), status)
            fields = status_fields(status)
            self.assertEqual(fields["tframes"], b"%x" % len(collected))
            self.assertEqual(fields["tcreated"], b"%x" % len(collected))
            self.assertEqual(fields["tsize"], b"500000")
            self.assertEqual(int(fields["tsize"], 16) - int(fields["tfree"], 16),
                             len(self.raw_buffer(c)))
            self.assertEqual((fields["circular"], fields["disconn"]), (b"0", b"0"))
            self.assertGreaterEqual(int(fields["stoptime"], 16), int(fields["starttime"], 16))
            self.assertNotEqual(fields["starttime"], b"0")
            self.assertEqual(fields["username"], hex_text(b"tester"))
            # The reply ends with a ':' after the notes.
            self.assertEqual(fields["notes"], hex_text(b"loop") + b":")
            self.assertTrue(status.endswith(b":"), status)
            hit = c.request(b"qTP:1:" + t)
            self.assertTrue(hit.startswith(b"V%d:" % len(collected)), hit)
            for k, i in enumerate(collected):
                g, tpnum = self.frame(c, k)
                self.assertEqual(tpnum, 1)
                self.assertEqual(register_value(g, 0), i, f"x0 of frame {k}")
                self.assertEqual(register_value(g, PC_REGNUM), traced, f"pc of frame {k}")
                record = register_value(g, 1)
                memory = bytes.fromhex(c.request(b"m%x,%x" % (record, RECORD_SIZE)).decode())
                text = b"iteration %d\0" % i
                self.assertEqual(memory[:16], i.to_bytes(8, "little")
                                 + squares_before(i).to_bytes(8, "little"), f"frame {k}")
                self.assertEqual(memory[16:16 + len(text)], text, f"frame {k}")
                self.assertEqual(c.request(b"qTV:2"), b"V%x" % (k + 1), f"frame {k}")
                info = c.request(b"qXfer:traceframe-info:read::0,fff")
                self.assertEqual(info, b"l<traceframe-info>\n"
                                 b"<memory start=\"0x%x\" length=\"0x%x\"/>\n"
                                 b"<memory start=\"0x%x\" length=\"0x%x\"/>\n"
                                 b"<tvar id=\"2\"/>\n</traceframe-info>\n"
                                 % (record, RECORD_SIZE, record + LOOP_TEXT_OFFSET,
                                    len(text)), f"frame {k}")
            self.assertEqual(c.request(b"QTFrame:%x" % len(collected)), b"F-1")
            self.assertEqual(c.request(b"QTFrame:ffffffff"), b"OK")
            self.assertEqual(c.request(b"qTV:2"), b"V%x" % len(collected))

    def test_program_output_is_the_same_without_tracing(self):
        n = 10
        with self.loop_session(n) as (srv, c, traced):
            self.run_loop(c, n)

    def test_frames_are_found_by_number_pc_range_outside_and_tracepoint(self):
        n = 6
        with self.loop_session(n) as (srv, c, traced):
            later = traced + 16
            self.define(c,
                        b"QTDP:1:%x:E:0:0:X" % traced + EVEN_ITERATION + b"-",
                        b"QTDP:-1:%x:R1" % traced,
                        b"QTDP:2:%x:E:0:0-" % later,
                        b"QTDP:-2:%x:R1" % later,
                        b"QTStart")
            self.run_loop(c, n)
            # Iteration i gives a frame of tracepoint 1 when even, then one
            # of tracepoint 2.
            expected = []
            for i in range(n):
                if i % 2 == 0:
                    expected.append((1, traced, i))
                expected.append((2, later, i))
            for k, (tpnum, pc, x0) in enumerate(expected):
                g, got = self.frame(c, k)
                self.assertEqual((got, register_value(g, PC_REGNUM), register_value(g, 0)),
                                 (tpnum, pc, x0), f"frame {k}")
            self.assertEqual(c.request(b"QTFrame:%x" % len(expected)), b"F-1")
            searches = [
                (b"pc:%x" % later, [1, 2, 4, 5, 7, 8]),
                (b"tdp:1", [0, 3, 6]),
                (b"range:%x:%x" % (traced, traced + 4), [0, 3, 6]),
                (b"outside:%x:%x" % (traced, traced + 4), [1, 2, 4, 5, 7, 8]),
                (b"range:%x:%x" % (later, later), [1, 2, 4, 5, 7, 8]),
            ]
            for selector, frames in searches:
                self.assertEqual(c.request(b"QTFrame:ffffffff"), b"OK")
                for k in frames:
                    self.assertEqual(c.request(b"QTFrame:" + selector),
                                     b"F%xT%x" % (k, expected[k][0]), selector)
                self.assertEqual(c.request(b"QTFrame:" + selector), b"F-1", selector)
                # A search that finds nothing leaves the frame selected.
                self.assertEqual(register_value(c.request(b"g"), PC_REGNUM),
                                 expected[frames[-1]][1], selector)
            self.assertEqual(c.request(b"QTFrame:ffffffff"), b"OK")
            raw = parse_frames(self.raw_buffer(c))
            self.assertEqual(len(raw), len(expected))
            for k, ((tpnum, data), (want_tp, pc, x0)) in enumerate(zip(raw, expected)):
                self.assertEqual(tpnum, want_tp, f"raw frame {k}")
                self.assertEqual(data[:1], b"R", f"raw frame {k}")
                regs = data[1:]
                self.assertEqual(int.from_bytes(regs[:8], "little"), x0, f"raw frame {k}")
                self.assertEqual(int.from_bytes(regs[PC_REGNUM * 8:PC_REGNUM * 8 + 8],
                                                "little"), pc, f"raw frame {k}")

    def test_pass_count_stops_after_exactly_that_many_hits(self):
        n = 10
        with self.loop_session(n) as (srv, c, traced):
            self.define(c, b"QTDP:1:%x:E:0:3-" % traced, b"QTDP:-1:%x:R1" % traced,
                        b"QTStart")
            self.run_loop(c, n)
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;tpasscount:1;"), status)
            self.assertEqual(status_fields(status)["tframes"], b"3")
            self.assertTrue(c.request(b"qTP:1:%x" % traced).startswith(b"V3:"))
            for k in range(3):
                g, _ = self.frame(c, k)
                self.assertEqual(register_value(g, 0), k)

    def test_while_stepping_collects_the_steps_after_each_hit(self):
        # Pass count 2 is counted once the second hit's steps are done.
        n = 5
        steps = 3
        with self.loop_session(n) as (srv, c, traced):
            self.define(c, b"QTDP:1:%x:E:%x:2-" % (traced, steps),
                        b"QTDP:-1:%x:R1-" % traced,
                        b"QTDP:-1:%x:SR1" % traced,
                        b"QTStart")
            self.run_loop(c, n)
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;tpasscount:1;"), status)
            pcs = []
            x0s = []
            for k in range(2 * (steps + 1)):
                g, tpnum = self.frame(c, k)
                self.assertEqual(tpnum, 1)
                pcs.append(register_value(g, PC_REGNUM))
                x0s.append(register_value(g, 0))
            self.assertEqual(c.request(b"QTFrame:%x" % (2 * (steps + 1))), b"F-1")
            one_hit = [traced + 4 * s for s in range(steps + 1)]
            self.assertEqual(pcs, one_hit * 2)
            self.assertEqual(x0s, [0] * (steps + 1) + [1] * (steps + 1))

    def test_a_full_linear_buffer_stops_the_run_and_a_circular_one_keeps_the_newest(self):
        for circular in (0, 1):
            n = 30
            with self.subTest(circular=circular), self.loop_session(n) as (srv, c, traced):
                self.define(c, b"QTBuffer:size:200", b"QTBuffer:circular:%d" % circular,
                            b"QTDP:1:%x:E:0:0-" % traced,
                            b"QTDP:-1:%x:M1,0,%x" % (traced, RECORD_SIZE),
                            b"QTStart")
                self.run_loop(c, n)
                status = c.request(b"qTStatus")
                fields = status_fields(status)
                frames = int(fields["tframes"], 16)
                self.assertGreater(frames, 2)
                iterations = []
                for k in range(frames):
                    self.frame(c, k)
                    # A frame whose block did not fit holds no memory.
                    info = c.request(b"qXfer:traceframe-info:read::0,fff")
                    m = re.search(rb'<memory start="0x([0-9a-f]+)"', info)
                    if m:
                        memory = c.request(b"m%s,8" % m.group(1))
                        iterations.append(int.from_bytes(bytes.fromhex(memory.decode()),
                                                         "little"))
                if circular:
                    self.assertTrue(status.startswith(b"T1;"), status)
                    self.assertEqual(fields["tcreated"], b"%x" % n)
                    self.assertLess(frames, n)
                    self.assertEqual(iterations, list(range(n - frames, n)))
                else:
                    self.assertTrue(status.startswith(b"T0;tfull:0;"), status)
                    self.assertEqual(iterations[:3], [0, 1, 2])
                    self.assertLess(frames, n)

    def test_a_condition_that_divides_by_zero_stops_the_run(self):
        n = 4
        with self.loop_session(n) as (srv, c, traced):
            self.define(c, b"QTDP:1:%x:E:0:0:X" % traced + DIVIDE_BY_ZERO + b"-",
                        b"QTDP:-1:%x:R1" % traced, b"QTStart")
            self.run_loop(c, n)
            status = c.request(b"qTStatus")
            self.assertTrue(status.startswith(b"T0;terror:" + hex_text(b"divide by zero")
                                              + b":1;"), status)
            self.assertEqual(status_fields(status)["tframes"], b"0")

    def test_a_fork_child_not_followed_runs_without_the_tracepoints(self):
        n = 3
        no_fork_events = b"qSupported:multiprocess+;swbreak+;hwbreak+"
        with self.loop_session(n, before_loop=("fork", "trace-loop", str(n), "end"),
                               features=no_fork_events) as (srv, c, traced):
            self.define(c, b"QPassSignals:14", b"QTDP:1:%x:E:0:0-" % traced,
                        b"QTDP:-1:%x:R1" % traced, b"QTStart")
            self.run_loop(c, n)
            srv.wait_output(rb"vesk-inferior %d: fork \d+ exit 0\n" % self.pid,
                            timeout=TIMEOUT)
            self.assertEqual(status_fields(c.request(b"qTStatus"))["tcreated"], b"%x" % n)


    # ------------------------------------------------------------ the agent

    def answer_symbols(self, c, known: dict[str, int]) -> list[str]:
        """Offers symbol look-ups ("qSymbol::") and answers each name the
        server asks for from KNOWN (unknown otherwise); the names asked."""
        asked = []
        reply = c.request(b"qSymbol::", timeout=TIMEOUT)
        while reply.startswith(b"qSymbol:") and len(asked) < 500:
            name = bytes.fromhex(reply[len(b"qSymbol:"):].decode()).decode()
            asked.append(name)
            addr = b"%x" % known[name] if name in known else b""
            reply = c.request(b"qSymbol:" + addr + b":" + name.encode().hex().encode(),
                              timeout=TIMEOUT)
        self.check(reply == b"OK", f"the look-up ended with {reply!r} after {asked}")
        return [name for name in asked if name.startswith("vesk_agent_")]

    def library_symbols(self, pid: int, guest_path: str, host_path: str) -> dict[str, int]:
        """The agent symbols of the library at GUEST_PATH as loaded in PID:
        their values in the file plus where its first segment is mapped."""
        maps = self.vm.run(["cat", f"/proc/{pid}/maps"], timeout=60).stdout.decode()
        base = next(int(line.split("-")[0], 16) for line in maps.splitlines()
                    if line.split()[-1] == guest_path)
        return {name: base + value for name, value in elf_symbols(host_path).items()
                if name.startswith("vesk_agent_")}

    def offered(self, c, feature: bytes) -> bool:
        return feature + b"+" in c.request(WITH_RELOCATION).split(b";")

    def in_run(self, c, packet: bytes) -> bytes:
        """PACKET's reply while a run is active (the run stopped again)."""
        self.define(c, b"QTStart")
        reply = c.request(packet)
        self.assertEqual(c.request(b"QTStop"), b"OK")
        return reply

    def fast_tracepoint_reply(self, c, addr: int) -> bytes:
        return self.in_run(c, b"QTDP:2:%x:E:0:0:F4" % addr)

    def test_the_agent_is_found_through_symbols_once_its_library_is_loaded(self):
        self.need("run")
        host_lib = program("vesk-agent-symbols")
        lib = staged(self.vm, host_lib)
        script = ["print-addr", "traced", "trap", "dlopen", lib, "trap", "exit", "0"]
        with self.stopped_at_trap(script, "traced", WITH_RELOCATION) as (srv, c, traced):
            # Before the library: the first name is unknown and ends the
            # look-up, the agent is absent.
            self.assertEqual(self.answer_symbols(c, {}), AGENT_SYMBOLS[:1])
            self.assertFalse(self.offered(c, b"FastTracepoints"))
            self.assertEqual(self.fast_tracepoint_reply(c, traced), AGENT_NOT_LOADED)
            self.assertEqual(c.request(b"qTfSTM"), AGENT_NOT_LOADED)

            trap = c.resume(b"vCont;c", timeout=TIMEOUT)
            self.check(trap.signal == SIGTRAP_NUMBER, f"expected the trap, got {trap.body!r}")
            srv.wait_output(rb"vesk-inferior %d: dlopen " % self.pid, timeout=TIMEOUT)
            known = self.library_symbols(self.pid, lib, host_lib)
            self.assertEqual(sorted(known), sorted(AGENT_SYMBOLS))
            self.assertEqual(self.answer_symbols(c, known), AGENT_SYMBOLS)
            # Found, but nothing installs through it yet: not offered.
            for feature in (b"FastTracepoints", b"StaticTracepoints"):
                with self.subTest(feature):
                    self.assertFalse(self.offered(c, feature), feature)
            self.assertNotEqual(self.fast_tracepoint_reply(c, traced), AGENT_NOT_LOADED)
            # The library says it can do static tracing but has no static
            # tracing library behind it ("ust_loaded" 0).
            for packet in (b"qTfSTM", b"qTsSTM", b"qTSTMat:%x" % traced):
                with self.subTest(packet):
                    self.assertEqual(c.request(packet), NO_STATIC_TRACING)
            self.assertEqual(self.in_run(c, b"QTDP:3:%x:E:0:0:S" % traced), NO_STATIC_TRACING)
            # Found once, the agent is not asked for again.
            self.assertEqual(self.answer_symbols(c, known), [])

            # A new process starts without an agent until its own look-up.
            c.send(b"vKill;%x" % self.pid)
            c.receive(timeout=TIMEOUT)
            first = c.stop_reply(c.request(vrun_packet([self.inferior, "trap", "exit", "0"]),
                                           timeout=TIMEOUT))
            self.check(first.kind == "T", f"vRun gave {first.body!r}")
            self.assertEqual(c.request(b"qTfSTM"), AGENT_NOT_LOADED)

    def test_a_library_without_every_agent_symbol_is_no_agent(self):
        self.need("run")
        host_lib = program("vesk-agent-symbols")
        lib = staged(self.vm, host_lib)
        script = ["print-addr", "traced", "dlopen", lib, "trap", "exit", "0"]
        for missing in ("vesk_agent_vesk_tp_heap_buffer", "vesk_agent_ipa_tdesc_idx",
                        "vesk_agent_capability"):
            with self.subTest(missing), \
                    self.stopped_at_trap(script, "traced", WITH_RELOCATION) as (srv, c, traced):
                known = self.library_symbols(self.pid, lib, host_lib)
                del known[missing]
                asked = self.answer_symbols(c, known)
                self.assertEqual(asked, AGENT_SYMBOLS[:AGENT_SYMBOLS.index(missing) + 1])
                self.assertFalse(self.offered(c, b"FastTracepoints"))
                self.assertEqual(self.fast_tracepoint_reply(c, traced), AGENT_NOT_LOADED)


if __name__ == "__main__":
    unittest.main()
