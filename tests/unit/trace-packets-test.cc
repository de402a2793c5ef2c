// The tracepoint packets through the real connection and framing: named
// (packet, reply) cases for definitions, variables, notes, the buffer's
// settings and the run, and frame selection with the register and memory
// reads of a selected frame, over frames built through the buffer itself.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake-target.h"
#include "unit/packet-session.h"
#include "unit/trace-blocks.h"
#include "vesklib/common-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/model/regcache.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/server.h"
#include "veskstub/tracing/tracepoints.h"

namespace
{

// A target that serves tracepoints, with AArch64's instruction size.
class trace_target : public fake_target
{
public:
  // Answering true lets the tracepoint packets reach the tracing code; the 4 from the next
  // override is what "qTMinFTPILen" answers even when a run cannot start.
  bool supports_tracepoints () override { return true; }
  int get_min_fast_tracepoint_insn_len () override { return 4; }
  int breakpoint_kind_from_pc (CORE_ADDR *) override { return 4; }
  // Plants software breakpoints the way the Linux target does.
  bool supports_z_point_type (char z_type) override { return z_type == '0'; }
  // Planting goes through the fake target's memory, so code_breakpoint_inserted_at and peek both
  // see a breakpoint planted at a tracepoint's address.
  int insert_point (raw_bkpt_type, CORE_ADDR, int, raw_breakpoint *bp) override
  {
    return write_sw_breakpoint (bp);
  }
  // Removal puts the saved bytes back; RunStartsAndStops checks that the poked bytes at 0x1000
  // return after "QTStop".
  int remove_point (raw_bkpt_type, CORE_ADDR, int, raw_breakpoint *bp) override
  {
    return restore_sw_breakpoint (bp);
  }
};

// MAIN is the only thread; SetUp makes it both the general and the current thread.
constexpr int PID = 0x10;
const ptid_t MAIN (PID, 0x10);

// Two hex digits per byte, so "foo" becomes "666f6f" and the text's length doubles.
std::string
hex_text (const std::string &text)
{
  return bin2hex ((const vesk_byte *) text.data (), (int) text.size ());
}

class TracePackets : public testing::Test
{
protected:
  // server_tracing and run_state are shared by every test, so both are reset before anything is
  // added. The process and thread must exist before find_thread_ptid can return the current
  // thread.
  void SetUp () override
  {
    set_target (&target);
    install_command_line ({});
    run_state () = server_state {};
    run_state ().transport_is_reliable = true;
    // Resetting run_state just above drops any earlier buffer, so a fresh PBUFSIZ buffer is made
    // after the reset, never before it.
    run_state ().mem_buf = std::make_unique<unsigned char[]> (PBUFSIZ);
    server_tracing () = tracing_state {};
    target.add_fake_process (PID);
    target.add_fake_thread (MAIN);
    debugger.general_thread = MAIN;
    current_thread = find_thread_ptid (MAIN);
    // The session is built last, over a debugger whose general thread is already set; turning
    // acknowledgements off first keeps every later reply a bare payload.
    session.emplace (debugger);
    EXPECT_EQ (reply ("QStartNoAckMode"), "OK");
  }

  // The session is destroyed before the shared state it worked on is cleared, so the next test
  // starts from defaults.
  void TearDown () override
  {
    session.reset ();
    server_tracing () = tracing_state {};
    run_state () = server_state {};
  }

  std::string reply (const std::string &packet)
  {
    return session->reply (packet);
  }

  // Cases run in order against one session, so a case sees what earlier ones left; the case name
  // labels any mismatch.
  void check (const std::vector<packet_case> &cases)
  {
    for (const packet_case &c : cases)
      EXPECT_EQ (reply (c.packet), c.reply) << c.name;
  }

  // Every piece "qTfP"/"qTsP" give, until "l".
  std::vector<std::string> definitions ()
  {
    std::vector<std::string> out;
    // Starts with "qTfP", then asks "qTsP" until "l"; the cap of 100 ends a listing that never
    // reaches "l" as a mismatch instead of a hang.
    for (std::string r = reply ("qTfP"); r != "l" && out.size () < 100;
	 r = reply ("qTsP"))
      out.push_back (r);
    return out;
  }

  std::vector<std::string> variables ()
  {
    std::vector<std::string> out;
    // Same walk over the trace state variables, with the same cap of 100.
    for (std::string r = reply ("qTfV"); r != "l" && out.size () < 100;
	 r = reply ("qTsV"))
      out.push_back (r);
    return out;
  }

  fake_target_fixture fx;
  trace_target target;
  debugger_session debugger;
  // Held in an optional so SetUp can build it once the state is ready and TearDown can destroy it
  // first.
  std::optional<packet_session> session;
};

// The status before any run: nothing collected, every byte of the default buffer free, and no
// notes.
const char status_before_run[]
  = "T0;tnotrun:0;tframes:0;tcreated:0;tfree:500000;tsize:500000;"
    "circular:0;disconn:0;starttime:0;stoptime:0;username:;notes::";

} // namespace

TEST_F (TracePackets, DefinitionsAreListedBackAsSent)
{
  // An action piece numbered -1 attaches to tracepoint 1 at 0x1000 in the listing below. The same
  // number at another address makes a separate tracepoint, while the same number and address again
  // is refused.
  check ({
    { "definition with actions to follow", "QTDP:1:1000:E:0:0-", "OK" },
    { "memory action, no base register", "QTDP:-1:1000:M-1,2000,10-", "OK" },
    { "step piece with registers", "QTDP:-1:1000:SR3", "OK" },
    { "source", "QTDPsrc:1:1000:cmd:0:3:" + hex_text ("foo"), "OK" },
    { "same number, lower address", "QTDP:1:800:D:2:3:X3,220127", "OK" },
    { "condition and fast", "QTDP:2:2000:E:0:5:F4:X2,2227", "OK" },
    { "duplicate", "QTDP:1:1000:E:0:0", "E01" },
  });
  // Ordered by number, then address: 1 at 0x800 comes before 1 at 0x1000. Each tracepoint's "T"
  // line is followed by its action, step and source pieces.
  EXPECT_EQ (definitions (), (std::vector<std::string> {
			       "T1:800:D:2:3:X3,220127",
			       "T1:1000:E:0:0",
			       "A1:1000:M-1,2000,10",
			       "S1:1000:R3",
			       "Z1:1000:cmd:0:3:" + hex_text ("foo"),
			       "T2:2000:E:0:5:F4:X2,2227",
			     }));
  EXPECT_EQ (reply ("qTsP"), "l");
  // Counters are answered only for a number and address that were defined.
  EXPECT_EQ (reply ("qTP:1:1000"), "V0:0");
  EXPECT_EQ (reply ("qTP:1:1234"), "E01");
}

// A malformed definition changes nothing and the session goes on.
TEST_F (TracePackets, MalformedDefinitionsChangeNothing)
{
  ASSERT_EQ (reply ("QTDP:1:1000:E:0:0"), "OK");
  std::vector<std::string> before = definitions ();
  // Each refusal is answered with "E01" and the session keeps serving the later cases.
  check ({
    { "pass count missing", "QTDP:2:1000:E:0", "E01" },
    { "number beyond 32 bits", "QTDP:100000000:1000:E:0:0", "E01" },
    { "address not hex", "QTDP:2:zz:E:0:0", "E01" },
    { "garbage after pass count", "QTDP:2:1000:E:0:0x", "E01" },
    { "fast length not hex", "QTDP:2:1000:E:0:0:Fzz", "E01" },
    { "fast over two bytes", "QTDP:2:1000:E:0:0:F2", "E01" },
    { "fast over eight bytes", "QTDP:2:1000:E:0:0:F8", "E01" },
    { "address between instructions", "QTDP:2:1002:E:0:0", "E01" },
    { "condition shorter than its count", "QTDP:2:1000:E:0:0:X4,22", "E01" },
    { "actions for an unknown tracepoint", "QTDP:-9:1000:R3", "E01" },
    { "memory action without length", "QTDP:-1:1000:M-1,2000", "E01" },
    { "memory action longer than any buffer",
      "QTDP:-1:1000:M-1,2000,ffffffffff", "E01" },
    { "source for an unknown tracepoint", "QTDPsrc:9:1000:at:0:1:41", "E01" },
    { "source with odd hex", "QTDPsrc:1:1000:at:0:2:414", "E01" },
    { "enable of an unknown tracepoint", "QTEnable:9:1000", "E01" },
    { "variable without name field", "QTDV:2:0:0", "E01" },
    { "region without end", "QTro:1000", "E01" },
    { "frame number not hex", "QTFrame:xyz", "E01" },
    { "buffer chunk without length", "qTBuffer:0", "E01" },
  });
  // The listing taken before the malformed packets must be unchanged, so no refused piece was half
  // applied.
  EXPECT_EQ (definitions (), before);
  // The status is still the pre-run one, so the refused note, buffer and variable packets touched
  // nothing.
  EXPECT_EQ (reply ("qTStatus"), status_before_run);
}

TEST_F (TracePackets, VariablesListNewestFirst)
{
  // A variable may be defined without a name, and redefining number 2 replaces its value.
  check ({
    { "define", "QTDV:2:5:0:" + hex_text ("count"), "OK" },
    { "define without name", "QTDV:3:ffffffffffffffff:0:", "OK" },
    { "redefine keeps its place", "QTDV:2:7:0:" + hex_text ("count"), "OK" },
    { "no value before any run", "qTV:2", "U" },
  });
  // Newest first: 3, then 2 in its original place despite the redefinition, then variable 1, which
  // is present before any definition.
  EXPECT_EQ (variables (), (std::vector<std::string> {
			     "3:ffffffffffffffff:0:",
			     "2:7:0:" + hex_text ("count"),
			     "1:0:1:" + hex_text ("trace_timestamp"),
			   }));
}

// Cursors name what they listed last, so a list that changed under them
// ends the listing instead of reading freed records.
TEST_F (TracePackets, ListingCursorsSurviveInit)
{
  ASSERT_EQ (reply ("QTDP:1:1000:E:0:0"), "OK");
  ASSERT_EQ (reply ("QTDP:2:2000:E:0:0"), "OK");
  ASSERT_EQ (reply ("QTDV:2:5:0:"), "OK");
  EXPECT_EQ (reply ("qTfP"), "T1:1000:E:0:0");
  EXPECT_EQ (reply ("qTfV"), "2:5:0:");
  // "QTinit" clears the lists under both open cursors, and each cursor then ends with "l".
  EXPECT_EQ (reply ("QTinit"), "OK");
  EXPECT_EQ (reply ("qTsP"), "l");
  EXPECT_EQ (reply ("qTsV"), "l");
  // Only variable 1 survives "QTinit".
  EXPECT_EQ (variables (), (std::vector<std::string> {
			     "1:0:1:" + hex_text ("trace_timestamp") }));
}

TEST_F (TracePackets, StatusNotesAndBufferSettings)
{
  EXPECT_EQ (reply ("qTStatus"), status_before_run);
  check ({
    { "notes", "QTNotes:user:" + hex_text ("me") + ";notes:"
		 + hex_text ("n1") + ";tstop:" + hex_text ("bye") + ";",
      "OK" },
    { "circular", "QTBuffer:circular:1", "OK" },
    { "disconnected", "QTDisconnected:1", "OK" },
    { "size", "QTBuffer:size:100", "OK" },
  });
  // With nothing collected, free equals the new size of 0x100. The "tstop" note does not appear
  // because no run has stopped.
  EXPECT_EQ (reply ("qTStatus"),
	     "T0;tnotrun:0;tframes:0;tcreated:0;tfree:100;tsize:100;"
	     "circular:1;disconn:1;starttime:0;stoptime:0;username:"
	     + hex_text ("me") + ";notes:" + hex_text ("n1") + ":");
  // A size of -1 restores the default shown in status_before_run.
  EXPECT_EQ (reply ("QTBuffer:size:-1"), "OK");
  EXPECT_NE (reply ("qTStatus").find ("tsize:500000;"), std::string::npos);
}

// Each user text is capped where it arrives; one too long is refused and
// the status reply stays within a packet.
TEST_F (TracePackets, OverlongNotesAreRefused)
{
  std::string fits (max_trace_note_length, 'a');
  std::string too_long (max_trace_note_length + 1, 'a');
  // Exactly max_trace_note_length characters is accepted; one more is refused for both the notes
  // and the stop text.
  EXPECT_EQ (reply ("QTNotes:user:" + hex_text (fits)), "OK");
  EXPECT_EQ (reply ("QTNotes:notes:" + hex_text (too_long)), "E01");
  EXPECT_EQ (reply ("QTNotes:tstop:" + hex_text (too_long)), "E01");
  std::string status = reply ("qTStatus");
  // The full user name appears and the notes stay empty, so the refused text left nothing behind.
  EXPECT_NE (status.find ("username:" + hex_text (fits) + ";notes::"),
	     std::string::npos);
}

// Sizes beyond the limit are refused and the old buffer stays.
TEST_F (TracePackets, BufferSizeIsBounded)
{
  // A known size first, so the refusals below can be shown to keep it.
  ASSERT_EQ (reply ("QTBuffer:size:1000"), "OK");
  check ({
    { "beyond the limit", string_printf ("QTBuffer:size:%zx",
					 max_trace_buffer_size + 1),
      "E01" },
    { "absurd", "QTBuffer:size:ffffffffffffffff", "E01" },
    { "not a number", "QTBuffer:size:big", "E01" },
  });
  EXPECT_NE (reply ("qTStatus").find ("tsize:1000;"), std::string::npos);
  // The limit itself is accepted; only sizes above it are refused.
  EXPECT_EQ (reply (string_printf ("QTBuffer:size:%zx",
				   max_trace_buffer_size)),
	     "OK");
}

// Fast tracepoints are never downloaded here: enabling one flips the flag
// without writing to the agent's copy, which does not exist.
TEST_F (TracePackets, EnableOfATracepointNotDownloadedWritesNothing)
{
  // A marker byte at address 20 must be the same after the enable.
  target.poke (20, { 0x55 });
  ASSERT_EQ (reply ("QTDP:2:1000:D:0:0:F4"), "OK");
  EXPECT_EQ (reply ("QTEnable:2:1000"), "OK");
  EXPECT_EQ (target.peek (20, 1), (std::vector<vesk_byte> { 0x55 }));
  // The enable shows as "E" in the listing while the fast length "F4" is kept.
  EXPECT_EQ (reply ("qTfP"), "T2:1000:E:0:0:F4");
  // Enabling an enabled tracepoint, and then disabling it, both succeed.
  EXPECT_EQ (reply ("QTEnable:2:1000"), "OK");
  EXPECT_EQ (reply ("QTDisable:2:1000"), "OK");
  EXPECT_EQ (reply ("qTfP"), "T2:1000:D:0:0:F4");
}

TEST_F (TracePackets, RunStartsAndStops)
{
  // Known bytes under both tracepoint addresses, so that removal after the stop can be checked.
  target.poke (0x1000, { 1, 2, 3, 4 });
  target.poke (0x2000, { 5, 6, 7, 8 });
  ASSERT_EQ (reply ("QTDP:1:1000:E:0:0"), "OK");
  ASSERT_EQ (reply ("QTNotes:tstop:" + hex_text ("why")), "OK");
  EXPECT_EQ (reply ("QTStart"), "OK");
  EXPECT_TRUE (code_breakpoint_inserted_at (0x1000));
  EXPECT_EQ (reply ("qTStatus").substr (0, 13), "T1;tnotrun:0;");
  // The buffer size cannot change while a run is going.
  EXPECT_EQ (reply ("QTBuffer:size:100"), "E01");
  // Defined during the run: installed at once.
  EXPECT_EQ (reply ("QTDP:2:2000:E:0:0"), "OK");
  EXPECT_TRUE (code_breakpoint_inserted_at (0x2000));
  // Variable 1 has a value during the run, where "qTV" answered "U" before any run.
  EXPECT_EQ (reply ("qTV:1").substr (0, 1), "V");
  EXPECT_EQ (reply ("QTStop"), "OK");
  EXPECT_FALSE (code_breakpoint_inserted_at (0x1000));
  EXPECT_FALSE (code_breakpoint_inserted_at (0x2000));
  EXPECT_EQ (target.peek (0x1000, 4), (std::vector<vesk_byte> { 1, 2, 3, 4 }));
  // The stop status carries the "tstop" text given by "QTNotes" before the start.
  std::string stopped = "T0;tstop:" + hex_text ("why") + ":0;";
  EXPECT_EQ (reply ("qTStatus").substr (0, stopped.size ()), stopped);
}

// Without the agent a fast tracepoint cannot go in; the run does not
// start and what went in before comes out.
TEST_F (TracePackets, RunWithoutTheAgentRefusesFastTracepoints)
{
  target.poke (0x1000, { 1, 2, 3, 4 });
  ASSERT_EQ (reply ("QTDP:1:1000:E:0:0"), "OK");
  ASSERT_EQ (reply ("QTDP:2:2000:E:0:0:F4"), "OK");
  // Tracepoint 2's "F4" makes the start fail.
  EXPECT_EQ (reply ("QTStart"),
	     "E.In-process agent library not loaded in process.  Fast and "
	     "static tracepoints unavailable.");
  // Tracepoint 1 was not left planted by the failed start, and the status is back to the pre-run
  // one.
  EXPECT_FALSE (code_breakpoint_inserted_at (0x1000));
  EXPECT_EQ (reply ("qTStatus"), status_before_run);
  EXPECT_EQ (reply ("qTfSTM"),
	     "E.In-process agent library not loaded in process.  Fast and "
	     "static tracepoints unavailable.");
  // The minimum fast length still comes from the target.
  EXPECT_EQ (reply ("qTMinFTPILen"), "4");
}

/* Frames.  */

namespace
{

// The test description's register block: r0, r1, sp, pc, cpsr, v0.
constexpr size_t regs_size = 8 * 4 + 4 + 16;

// Register layout of 8-byte r0, r1, sp and pc, then 4-byte cpsr and 16-byte v0: pc sits at body
// offset 24, and the body is 32 + 4 + 16 = 52 bytes. Everything but r0 and pc is zero.
std::vector<vesk_byte>
r_block (uint64_t pc, uint64_t r0)
{
  std::vector<vesk_byte> b (1 + regs_size, 0);
  b[0] = 'R';
  memcpy (&b[1], &r0, 8);
  memcpy (&b[1 + 24], &pc, 8);
  return b;
}

// Builds a frame through the buffer's own calls: open a frame, reserve each block and copy it in,
// then close the frame. A failed assertion returns only from this helper.
void
add_frame (int tpnum, const std::vector<std::vector<vesk_byte>> &blocks)
{
  trace_buffer &ring = server_tracing ().buffer;
  std::optional<traceframe> frame = ring.add_frame (tpnum);
  ASSERT_TRUE (frame.has_value ());
  for (const auto &block : blocks)
    {
      vesk_byte *at = ring.add_block (*frame, block.size ());
      ASSERT_NE (at, nullptr);
      memcpy (at, block.data (), block.size ());
    }
  ring.finish_frame (*frame);
}

} // namespace

class TraceFrames : public TracePackets
{
protected:
  // Three tracepoints, then frames 0 to 3 for tracepoints 1, 2, 3 and 1 in that order.
  void SetUp () override
  {
    TracePackets::SetUp ();
    ASSERT_EQ (reply ("QTDP:1:1000:E:0:0"), "OK");
    ASSERT_EQ (reply ("QTDP:2:2000:E:0:0"), "OK");
    ASSERT_EQ (reply ("QTDP:3:3000:E:0:0"), "OK");
    add_frame (1, { r_block (0x1000, 0x11), m_block (0x5000, { 1, 2, 3, 4 }),
		    m_block (0x5004, { 5, 6 }) });
    add_frame (2, { r_block (0x2000, 0x22), v_block (2, 42) });
    // No registers: the PC is its tracepoint's address.
    add_frame (3, { m_block (0x6000, { 9 }) });
    // The second frame of tracepoint 1 is frame 3, which "next by pc" finds after frame 0.
    add_frame (1, { r_block (0x1000, 0x44) });
  }
};

TEST_F (TraceFrames, FramesAreFoundEveryWay)
{
  // Each find continues after the selected frame, which is why "QTFrame:ffffffff" returns to live
  // first. Range 0x2500 to 0x3000 includes 0x3000, frame 2's pc from its tracepoint. Outside
  // 0x1000 to 0x1fff finds frame 1 at 0x2000.
  check ({
    { "by number", "QTFrame:2", "F2T3" },
    { "back to the live process", "QTFrame:ffffffff", "OK" },
    { "by pc", "QTFrame:pc:1000", "F0T1" },
    { "next by pc", "QTFrame:pc:1000", "F3T1" },
    { "no further by pc", "QTFrame:pc:1000", "F-1" },
    { "live again", "QTFrame:ffffffff", "OK" },
    { "in a range, the registerless by its tracepoint",
      "QTFrame:range:2500:3000", "F2T3" },
    { "nothing later outside a range", "QTFrame:outside:1000:2000", "F-1" },
    { "live once more", "QTFrame:ffffffff", "OK" },
    { "outside a range", "QTFrame:outside:1000:1fff", "F1T2" },
    { "and live", "QTFrame:ffffffff", "OK" },
    { "by tracepoint", "QTFrame:tdp:2", "F1T2" },
    { "no later frame of it", "QTFrame:tdp:2", "F-1" },
    { "beyond the last", "QTFrame:4", "F-1" },
  });
  // The finds that gave "F-1" left the last selected frame, 1, in place.
  EXPECT_EQ (debugger.current_traceframe, 1);
}

TEST_F (TraceFrames, SelectedFrameAnswersRegistersAndMemory)
{
  // Live memory differs from the collected bytes, so each read shows which source answered.
  target.poke (0x5000, { 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22 });
  target.poke (0x7000, { 0x77, 0x78 });
  // Memory in a read-only region is answered from the live process even inside a frame.
  ASSERT_EQ (reply ("QTro:7000,7fff"), "OK");
  ASSERT_EQ (reply ("QTFrame:0"), "F0T1");
  std::string g = reply ("g");
  // r0 = 0x11 as 8 little-endian bytes; 48 hex digits in is byte 24, pc 0x1000.
  EXPECT_EQ (g.substr (0, 16), "1100000000000000");
  EXPECT_EQ (g.substr (48, 16), "0010000000000000");
  check ({
    { "first block", "m5000,4", "01020304" },
    { "read spanning two blocks stops at the first", "m5002,4", "0304" },
    { "second block", "m5004,2", "0506" },
    { "not collected, not read-only", "m5100,2", "E01" },
    { "read-only region reads live memory", "m7000,2", "7778" },
    { "memory writes are refused", "M5000,1:00", "E01" },
    { "frame summary", "qXfer:traceframe-info:read::0,fff",
      "l<traceframe-info>\n<memory start=\"0x5000\" length=\"0x4\"/>\n"
      "<memory start=\"0x5004\" length=\"0x2\"/>\n</traceframe-info>\n" },
  });
  ASSERT_EQ (reply ("QTFrame:1"), "F1T2");
  // Frame 1 holds variable 2 with the value 42, that is 0x2a; variable 3 was not collected.
  EXPECT_EQ (reply ("qTV:2"), "V2a");
  EXPECT_EQ (reply ("qTV:3"), "U");
  EXPECT_EQ (reply ("qXfer:traceframe-info:read::0,fff"),
	     "l<traceframe-info>\n<tvar id=\"2\"/>\n</traceframe-info>\n");
  // Frame 2 holds no registers: unavailable, but for its tracepoint's pc.
  ASSERT_EQ (reply ("QTFrame:2"), "F2T3");
  g = reply ("g");
  // Registers absent from the frame read as "x" digits; the pc reads as 0x3000, tracepoint 3's
  // address.
  EXPECT_EQ (g.substr (0, 16), "xxxxxxxxxxxxxxxx");
  EXPECT_EQ (g.substr (48, 16), "0030000000000000");
  ASSERT_EQ (reply ("QTFrame:ffffffff"), "OK");
  // Back on the live process, memory reads come from the target and the frame summary is refused.
  EXPECT_EQ (reply ("m5000,2"), "aabb");
  EXPECT_EQ (reply ("qXfer:traceframe-info:read::0,fff"), "E01");
}

// The chunks of "qTBuffer" put together hold the same frames.
TEST_F (TraceFrames, RawChunksConcatenateToTheFrames)
{
  std::string hex;
  // Each request asks for 0x10 bytes at the byte offset reached so far, half the hex length; the
  // cap of 4000 ends a reply stream that never gives "l".
  for (std::string r = reply ("qTBuffer:0,10"); r != "l" && hex.size () < 4000;
       r = reply (string_printf ("qTBuffer:%zx,10", hex.size () / 2)))
    hex += r;
  std::vector<vesk_byte> raw = hex2bin (hex.c_str ());
  ASSERT_EQ (raw.size (), server_tracing ().buffer.used ());
  std::vector<int> tpnums;
  size_t pos = 0;
  for (const auto &[tpnum, data] : parse_raw (raw))
    {
      tpnums.push_back (tpnum);
      // Each frame takes 6 bytes plus its data, and the frames must cover the raw bytes exactly,
      // with none left over.
      pos += 6 + data.size ();
    }
  EXPECT_EQ (pos, raw.size ());
  EXPECT_EQ (tpnums, (std::vector<int> { 1, 2, 3, 1 }));
  // The offset equal to the size ended the loop with "l"; one byte beyond it is refused.
  EXPECT_EQ (reply (string_printf ("qTBuffer:%zx,10", raw.size () + 1)),
	     "E01");
  EXPECT_NE (reply ("qTStatus").find (";tframes:4;tcreated:4;"),
	     std::string::npos);
}

// A memory action with a base register collects relative to that
// register's value at the hit, not at the bare offset.
TEST_F (TracePackets, MemoryActionAddressUsesItsBaseRegister)
{
  // r1 = 0x1000, little-endian.
  target.set_register (MAIN, 1, { 0x00, 0x10, 0, 0, 0, 0, 0, 0 });
  regcache *regs = get_thread_regcache (current_thread, 1);
  struct address_case
  {
    const char *name;
    memory_action action;
    std::optional<CORE_ADDR> expected;
  };
  // Offset 0x20, length 4: base -1 means absolute, and base 1 adds r1 to give 0x1020. A register
  // outside the description or any other negative base gives no address.
  const address_case cases[] = {
    { "absolute", { 0x20, 4, -1 }, 0x20 },
    { "relative to r1", { 0x20, 4, 1 }, 0x1020 },
    { "register beyond the description", { 0x20, 4, 99 }, std::nullopt },
    { "other negative register", { 0x20, 4, -2 }, std::nullopt },
  };
  for (const address_case &c : cases)
    EXPECT_EQ (memory_action_address (c.action, regs), c.expected) << c.name;
}
