// The trace ring: allocation in linear and circular mode, the wrap, frame
// lookup and block walks, the raw reads of "qTBuffer", and the upload of
// the in-process agent's frames from a fake agent's memory.
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "unit/trace-blocks.h"
#include "veskstub/tracing/trace-buffer.h"

namespace
{

// Adds a frame of TPNUM holding BLOCKS (each allocated on its own, as
// collection does); false when a block did not fit.
bool
add_frame (trace_buffer &ring, int tpnum,
	   const std::vector<std::vector<vesk_byte>> &blocks)
{
  std::optional<traceframe> frame = ring.add_frame (tpnum);
  if (!frame.has_value ())
    return false;
  bool all = true;
  for (const std::vector<vesk_byte> &block : blocks)
    {
      vesk_byte *at = ring.add_block (*frame, block.size ());
      if (at == nullptr)
	{
	  all = false;
	  break;
	}
      memcpy (at, block.data (), block.size ());
    }
  ring.finish_frame (*frame);
  return all;
}

// The blocks of frame N as their bytes, letter included.
std::vector<std::vector<vesk_byte>>
blocks_of (const trace_buffer &ring, int n)
{
  std::vector<std::vector<vesk_byte>> out;
  std::optional<size_t> at = ring.find_frame (n);
  if (!at.has_value ())
    return out;
  ring.walk_frame (*at, 16, [&] (const trace_block &b) {
    std::vector<vesk_byte> bytes { (vesk_byte) b.type };
    bytes.insert (bytes.end (), b.body.begin (), b.body.end ());
    out.push_back (bytes);
    return true;
  });
  return out;
}

std::vector<int>
tpnums (const trace_buffer &ring)
{
  std::vector<int> out;
  for (uint32_t i = 0; i < ring.frame_count (); i++)
    out.push_back (ring.frame_tpnum (*ring.find_frame (i)));
  return out;
}

// The whole buffer through raw reads of CHUNK bytes, as "qTBuffer" gives it.
std::vector<vesk_byte>
raw_bytes (const trace_buffer &ring, size_t chunk)
{
  std::vector<vesk_byte> out;
  while (ring.read_raw (out.size (), chunk, out) == trace_chunk_status::data)
    ;
  return out;
}

std::vector<vesk_byte>
concat (const std::vector<std::vector<vesk_byte>> &blocks)
{
  std::vector<vesk_byte> out;
  for (const auto &b : blocks)
    out.insert (out.end (), b.begin (), b.end ());
  return out;
}

} // namespace

TEST (TraceBuffer, LinearBufferFillsThenRefuses)
{
  // Each frame: 6 + 13 bytes; five fit with the end marker (5 * 19 + 6).
  trace_buffer ring (101);
  for (int i = 1; i <= 5; i++)
    EXPECT_TRUE (add_frame (ring, i, { v_block (i, i * 10) })) << i;
  EXPECT_FALSE (ring.add_frame (6).has_value ());
  EXPECT_EQ (ring.frame_count (), 5u);
  EXPECT_EQ (ring.frames_created (), 5);
  EXPECT_EQ (tpnums (ring), (std::vector<int> { 1, 2, 3, 4, 5 }));
  EXPECT_EQ (blocks_of (ring, 2), (std::vector<std::vector<vesk_byte>> {
				     v_block (3, 30) }));
  EXPECT_EQ (ring.free_space (), 6u);
  EXPECT_FALSE (ring.find_frame (5).has_value ());
  EXPECT_FALSE (ring.find_frame (-1).has_value ());
}

TEST (TraceBuffer, SixByteBufferHoldsOnlyTheEndMarker)
{
  for (bool circular : { false, true })
    {
      trace_buffer ring (6);
      ring.circular = circular;
      EXPECT_FALSE (ring.add_frame (1).has_value ()) << circular;
      EXPECT_EQ (ring.frame_count (), 0u);
      std::vector<vesk_byte> out;
      EXPECT_EQ (ring.read_raw (0, 100, out), trace_chunk_status::at_end);
    }
}

TEST (TraceBuffer, CircularBufferKeepsTheNewestFrames)
{
  trace_buffer ring (100);
  ring.circular = true;
  for (int i = 1; i <= 12; i++)
    EXPECT_TRUE (add_frame (ring, i, { v_block (i, i) })) << i;
  EXPECT_EQ (ring.frames_created (), 12);
  EXPECT_LT (ring.frame_count (), 12u);
  std::vector<int> kept = tpnums (ring);
  ASSERT_FALSE (kept.empty ());
  EXPECT_EQ (kept.back (), 12);
  for (size_t i = 1; i < kept.size (); i++)
    EXPECT_EQ (kept[i], kept[i - 1] + 1);
  for (uint32_t i = 0; i < ring.frame_count (); i++)
    EXPECT_EQ (blocks_of (ring, i), (std::vector<std::vector<vesk_byte>> {
				       v_block (kept[i], kept[i]) }));
}

// Discarding the last frame frees the whole ring, so that the smallest
// ring still takes one frame after another.
TEST (TraceBuffer, DiscardingTheLastFrameFreesTheRing)
{
  trace_buffer ring (12);
  ring.circular = true;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE (add_frame (ring, i, {})) << i;
  EXPECT_EQ (tpnums (ring), (std::vector<int> { 3 }));
  EXPECT_EQ (ring.used (), 6u);
}

// A frame whose second block goes to the bottom of the ring after the wrap
// is read whole, by the block walk and by the raw reads.
TEST (TraceBuffer, WrappedFrameIsReadWhole)
{
  trace_buffer ring (64);
  ring.circular = true;
  ASSERT_TRUE (add_frame (ring, 1, { v_block (1, 11) }));  // [0, 19)
  ASSERT_TRUE (add_frame (ring, 2, { v_block (2, 22) }));  // [19, 38)
  // Header at 38, first block to 57; the second cannot fit above.
  ASSERT_TRUE (add_frame (ring, 3, { v_block (3, 33), v_block (4, 44) }));
  EXPECT_EQ (tpnums (ring), (std::vector<int> { 2, 3 }));
  EXPECT_EQ (blocks_of (ring, 1), (std::vector<std::vector<vesk_byte>> {
				     v_block (3, 33), v_block (4, 44) }));
  for (size_t chunk : { 1, 7, 100 })
    {
      auto frames = parse_raw (raw_bytes (ring, chunk));
      ASSERT_EQ (frames.size (), 2u) << chunk;
      EXPECT_EQ (frames[0].first, 2);
      EXPECT_EQ (frames[0].second, v_block (2, 22));
      EXPECT_EQ (frames[1].first, 3);
      EXPECT_EQ (frames[1].second,
		 concat ({ v_block (3, 33), v_block (4, 44) }));
    }
}

// A block that cannot fit beside the frame being built fails; the frame
// itself stays, whole and readable, with the end marker after it.
TEST (TraceBuffer, CircularModeNeverDiscardsTheFrameBeingBuilt)
{
  trace_buffer ring (64);
  ring.circular = true;
  ASSERT_TRUE (add_frame (ring, 1, { v_block (1, 1) }));
  std::optional<traceframe> frame = ring.add_frame (2);
  ASSERT_TRUE (frame.has_value ());
  EXPECT_EQ (ring.add_block (*frame, 40), nullptr);
  ring.finish_frame (*frame);
  EXPECT_EQ (tpnums (ring), (std::vector<int> { 2 }));
  auto frames = parse_raw (raw_bytes (ring, 100));
  ASSERT_EQ (frames.size (), 1u);
  EXPECT_EQ (frames[0].first, 2);
  EXPECT_TRUE (frames[0].second.empty ());
  // The ring goes on working.
  EXPECT_TRUE (add_frame (ring, 3, { v_block (3, 3) }));
  EXPECT_EQ (tpnums (ring).back (), 3);
}

// Nothing is discarded for a block that could never fit.
TEST (TraceBuffer, BlockLargerThanTheBufferDiscardsNothing)
{
  trace_buffer ring (64);
  ring.circular = true;
  ASSERT_TRUE (add_frame (ring, 1, { v_block (1, 1) }));
  std::optional<traceframe> frame = ring.add_frame (2);
  ASSERT_TRUE (frame.has_value ());
  EXPECT_EQ (ring.add_block (*frame, 1000), nullptr);
  ring.finish_frame (*frame);
  EXPECT_EQ (tpnums (ring), (std::vector<int> { 1, 2 }));
}

// A block's own length is believed only inside its frame's data.
TEST (TraceBuffer, BlockWalkIsBoundedByTheFrame)
{
  trace_buffer ring (200);
  std::vector<vesk_byte> forged (12, 0);
  forged[0] = 'M';
  forged[9] = 0xff;  // claims 0xffff bytes of memory
  forged[10] = 0xff;
  ASSERT_TRUE (add_frame (ring, 1, { forged }));
  ASSERT_TRUE (add_frame (ring, 2, { v_block (9, 9) }));
  int visited = 0;
  EXPECT_FALSE (ring.walk_frame (*ring.find_frame (0), 16,
				 [&] (const trace_block &) {
				   visited++;
				   return true;
				 }));
  EXPECT_EQ (visited, 0);
  struct walk_case
  {
    const char *name;
    std::vector<vesk_byte> data;
    bool whole;
  };
  const walk_case cases[] = {
    { "unknown type", { 'Q', 0, 0 }, false },
    { "register block short", std::vector<vesk_byte> (10, 'R'), false },
    { "memory header cut", { 'M', 1, 2, 3 }, false },
    { "static data length beyond", { 'S', 5, 0, 1 }, false },
    { "empty static data", { 'S', 0, 0 }, true },
    { "empty", {}, true },
  };
  for (const walk_case &c : cases)
    {
      std::span<const vesk_byte> pieces[] = { c.data };
      EXPECT_EQ (walk_trace_blocks (pieces, 16,
				    [] (const trace_block &) { return true; }),
		 c.whole)
	<< c.name;
    }
}

TEST (TraceBuffer, RawReadsEndAndAreBounded)
{
  trace_buffer ring (20000);
  std::vector<vesk_byte> big (10000, 0);
  big[0] = 'S';
  uint16_t len = 9997;
  memcpy (&big[1], &len, 2);
  ASSERT_TRUE (add_frame (ring, 1, { big }));
  size_t used = ring.used ();
  EXPECT_EQ (used, 6 + 10000u);
  std::vector<vesk_byte> out;
  EXPECT_EQ (ring.read_raw (0, 20000, out), trace_chunk_status::data);
  EXPECT_EQ (out.size (), max_trace_buffer_chunk);
  out.clear ();
  EXPECT_EQ (ring.read_raw (used - 3, 100, out), trace_chunk_status::data);
  EXPECT_EQ (out.size (), 3u);
  EXPECT_EQ (ring.read_raw (used, 100, out), trace_chunk_status::at_end);
  EXPECT_EQ (ring.read_raw (used + 1, 100, out),
	     trace_chunk_status::beyond_end);
}

TEST (TraceBuffer, ResizeClears)
{
  trace_buffer ring (100);
  ASSERT_TRUE (add_frame (ring, 1, { v_block (1, 1) }));
  ring.resize (0);
  EXPECT_EQ (ring.size (), 0u);
  EXPECT_EQ (ring.frame_count (), 0u);
  EXPECT_FALSE (ring.add_frame (1).has_value ());
  ring.resize (50);
  EXPECT_EQ (ring.free_space (), 50u);
  EXPECT_TRUE (add_frame (ring, 1, { v_block (1, 1) }));
}

/* The agent's ring.  */

namespace
{

// The agent's variables and ring in a fake process memory.
class fake_agent : public agent_trace_memory
{
public:
  static constexpr CORE_ADDR base = 0x10000;
  static constexpr CORE_ADDR ring_lo = base + 0x100;
  static constexpr uint64_t ring_size = 64;

  fake_agent () : mem (0x200)
  {
    syms.trace_buffer_lo = base;
    syms.trace_buffer_hi = base + 8;
    syms.trace_buffer_ctrl = base + 0x10;
    syms.trace_buffer_ctrl_curr = base + 0x70;
    syms.traceframe_read_count = base + 0x74;
    syms.traceframe_write_count = base + 0x78;
    syms.traceframes_created = base + 0x7c;
    syms.trace_buffer_is_full = base + 0x80;
    set<uint64_t> (syms.trace_buffer_lo, ring_lo);
    set<uint64_t> (syms.trace_buffer_hi, ring_lo + ring_size);
  }

  bool read (CORE_ADDR addr, vesk_byte *buf, size_t len) override
  {
    if (addr < base || addr - base + len > mem.size ())
      return false;
    memcpy (buf, &mem[addr - base], len);
    return true;
  }
  bool write (CORE_ADDR addr, const vesk_byte *buf, size_t len) override
  {
    if (addr < base || addr - base + len > mem.size ())
      return false;
    memcpy (&mem[addr - base], buf, len);
    return true;
  }
  const agent_trace_symbols &symbols () const override { return syms; }
  void hold_allocations () override { holds++; }
  void release_allocations () override { releases++; }

  template <typename T> void set (CORE_ADDR addr, T v)
  {
    memcpy (&mem[addr - base], &v, sizeof v);
  }
  template <typename T> T get (CORE_ADDR addr)
  {
    T v;
    memcpy (&v, &mem[addr - base], sizeof v);
    return v;
  }
  void put (uint64_t ring_offset, const std::vector<vesk_byte> &bytes)
  {
    memcpy (&mem[ring_lo - base + ring_offset], bytes.data (), bytes.size ());
  }
  void header (uint64_t ring_offset, int16_t tpnum, uint32_t size)
  {
    std::vector<vesk_byte> h (6);
    memcpy (&h[0], &tpnum, 2);
    memcpy (&h[2], &size, 4);
    put (ring_offset, h);
  }
  // Control record INDEX, as offsets into the ring.
  void ctrl (unsigned index, uint64_t start, uint64_t free,
	     uint64_t end_free, uint64_t wrap)
  {
    CORE_ADDR at = syms.trace_buffer_ctrl + 32 * index;
    set<uint64_t> (at, ring_lo + start);
    set<uint64_t> (at + 8, ring_lo + free);
    set<uint64_t> (at + 16, ring_lo + end_free);
    set<uint64_t> (at + 24, ring_lo + wrap);
  }
  void counts (uint32_t w, uint32_t r)
  {
    set (syms.traceframe_write_count, w);
    set (syms.traceframe_read_count, r);
  }

  // Two frames, the second wrapped: frame of 1 at 20 with one 'V' block,
  // frame of 2 at 39 with a 'V' block up to 58, where the agent wrapped,
  // and a second 'V' block at the bottom; the end marker at 13.
  void two_frames ()
  {
    header (20, 1, 13);
    put (26, v_block (1, 11));
    header (39, 2, 26);
    put (45, v_block (2, 22));
    put (0, v_block (3, 33));
    header (13, 0, 0);
    ctrl (1, 20, 13, 20, 58);
    set<uint32_t> (syms.trace_buffer_ctrl_curr, 1 | (5 << 8) | (4 << 20));
    counts (2, 0);
  }

  std::vector<vesk_byte> mem;
  agent_trace_symbols syms;
  int holds = 0;
  int releases = 0;
};

bool
known (int tpnum)
{
  return tpnum == 1 || tpnum == 2;
}

} // namespace

TEST (AgentUpload, EqualCountsDoNothing)
{
  fake_agent agent;
  agent.two_frames ();
  agent.counts (7, 7);
  trace_buffer ring (1000);
  upload_result r = upload_agent_frames (ring, agent, known, 16);
  EXPECT_EQ (r.uploaded, 0u);
  EXPECT_EQ (agent.holds, 0);
  EXPECT_EQ (ring.frame_count (), 0u);
}

TEST (AgentUpload, FramesMoveAcrossTheAgentsWrap)
{
  fake_agent agent;
  agent.two_frames ();
  trace_buffer ring (1000);
  upload_result r = upload_agent_frames (ring, agent, known, 16);
  EXPECT_EQ (r.uploaded, 2u);
  EXPECT_FALSE (r.agent_reset);
  EXPECT_FALSE (r.buffer_full);
  EXPECT_EQ (agent.holds, 1);
  EXPECT_EQ (agent.releases, 1);
  EXPECT_EQ (tpnums (ring), (std::vector<int> { 1, 2 }));
  EXPECT_EQ (blocks_of (ring, 0), (std::vector<std::vector<vesk_byte>> {
				     v_block (1, 11) }));
  EXPECT_EQ (blocks_of (ring, 1), (std::vector<std::vector<vesk_byte>> {
				     v_block (2, 22), v_block (3, 33) }));
  // The agent's record 1 is empty again, its read count caught up, and
  // the token says the server flushed: count 5 -> 6, previous 5.
  CORE_ADDR rec = agent.syms.trace_buffer_ctrl + 32;
  EXPECT_EQ (agent.get<uint64_t> (rec), fake_agent::ring_lo);
  EXPECT_EQ (agent.get<uint64_t> (rec + 8), fake_agent::ring_lo);
  EXPECT_EQ (agent.get<uint64_t> (rec + 24),
	     fake_agent::ring_lo + fake_agent::ring_size);
  EXPECT_EQ (agent.get<uint32_t> (agent.syms.traceframe_read_count), 2u);
  EXPECT_EQ (agent.get<uint32_t> (agent.syms.trace_buffer_ctrl_curr),
	     0x80000000u | (5u << 20) | (6u << 8) | 1u);
}

TEST (AgentUpload, FullServerBufferIsReported)
{
  fake_agent agent;
  agent.two_frames ();
  trace_buffer ring (30);
  upload_result r = upload_agent_frames (ring, agent, known, 16);
  EXPECT_TRUE (r.buffer_full);
  EXPECT_EQ (tpnums (ring), (std::vector<int> { 1 }));
  EXPECT_EQ (agent.get<uint32_t> (agent.syms.traceframe_read_count), 2u);
}

// Whatever the agent's memory holds, the upload ends with a warning and an
// empty agent ring, never past the ring's bounds or in an endless loop.
TEST (AgentUpload, ImpossibleAgentStateResetsItsRing)
{
  struct mismatch_case
  {
    const char *name;
    void (*spoil) (fake_agent &);
  };
  const mismatch_case cases[] = {
    { "cursor outside the ring",
      [] (fake_agent &a) { a.ctrl (1, 20, 13, 20, 500); } },
    { "reversed bounds",
      [] (fake_agent &a) {
	a.set<uint64_t> (a.syms.trace_buffer_hi, fake_agent::ring_lo - 8);
      } },
    { "control index out of range",
      [] (fake_agent &a) { a.set<uint32_t> (a.syms.trace_buffer_ctrl_curr, 7); } },
    { "unknown tracepoint", [] (fake_agent &a) { a.header (20, 9, 13); } },
    { "end marker before the last frame",
      [] (fake_agent &a) { a.header (39, 0, 0); } },
    { "frame larger than the ring",
      [] (fake_agent &a) { a.header (20, 1, 0x7fffffff); } },
    { "block overruns its frame",
      [] (fake_agent &a) { a.header (20, 1, 10); } },
    { "header past the end",
      [] (fake_agent &a) { a.ctrl (1, 61, 13, 61, 64); } },
    { "more frames than the ring can hold",
      [] (fake_agent &a) { a.counts (0x7fffffff, 0); } },
  };
  for (const mismatch_case &c : cases)
    {
      fake_agent agent;
      agent.two_frames ();
      c.spoil (agent);
      trace_buffer ring (1000);
      testing::internal::CaptureStderr ();
      upload_result r = upload_agent_frames (ring, agent, known, 16);
      std::string err = testing::internal::GetCapturedStderr ();
      EXPECT_TRUE (r.agent_reset) << c.name;
      EXPECT_NE (err.find ("trace buffer is inconsistent"), std::string::npos)
	<< c.name << ": " << err;
      EXPECT_EQ (agent.get<uint32_t> (agent.syms.traceframe_write_count), 0u)
	<< c.name;
      EXPECT_EQ (agent.get<uint32_t> (agent.syms.trace_buffer_ctrl_curr), 0u)
	<< c.name;
      EXPECT_EQ (agent.releases, agent.holds) << c.name;
    }
}
