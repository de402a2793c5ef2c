// Collection at tracepoint hits against the in-memory target: the blocks a
// hit records, what a failed memory read, a looping expression and
// while-stepping do to the frame and the run.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake-target.h"
#include "unit/trace-blocks.h"
#include "veskstub/model/regcache.h"
#include "veskstub/tracing/trace-collection.h"

namespace
{

constexpr int PID = 0x10;
const ptid_t MAIN (PID, 0x10);
constexpr CORE_ADDR TP_ADDR = 0x1000;
// The test description's register block: r0, r1, sp, pc, cpsr, v0.
constexpr size_t regs_size = 8 * 4 + 4 + 16;

std::vector<vesk_byte>
le64 (uint64_t v)
{
  std::vector<vesk_byte> b (8);
  memcpy (b.data (), &v, 8);
  return b;
}

class TraceCollection : public testing::Test
{
protected:
  void SetUp () override
  {
    server_tracing () = tracing_state {};
    fx.target.add_fake_process (PID);
    thread = fx.target.add_fake_thread (MAIN);
    current_thread = thread;
    fx.target.set_register (MAIN, 1, le64 (0x5000));
    fx.target.set_register (MAIN, 3, le64 (TP_ADDR));
  }

  void TearDown () override { server_tracing () = tracing_state {}; }

  // Defines tracepoint 1 at TP_ADDR from DEFINITION (after the address)
  // with the action pieces PIECES, and starts a run without installing.
  void define (const std::string &definition,
	       const std::vector<std::string> &pieces)
  {
    tracing_state &state = server_tracing ();
    auto def = parse_tracepoint_definition ("1:1000:" + definition, 4);
    ASSERT_TRUE (def.has_value ()) << definition;
    ASSERT_TRUE (add_tracepoint (state, std::move (def->tp)));
    for (const std::string &piece : pieces)
      {
	auto actions = parse_action_piece ("-1:1000:" + piece);
	ASSERT_TRUE (actions.has_value ()) << piece;
	ASSERT_TRUE (add_actions (state, std::move (*actions)));
      }
    state.tracing = true;
  }

  // The blocks of frame N, each whole (type letter first).
  std::vector<std::vector<vesk_byte>> blocks (int n)
  {
    trace_buffer &ring = server_tracing ().buffer;
    std::vector<std::vector<vesk_byte>> out;
    std::optional<size_t> at = ring.find_frame (n);
    EXPECT_TRUE (at.has_value ()) << "frame " << n;
    if (!at.has_value ())
      return out;
    ring.walk_frame (*at, regs_size, [&] (const trace_block &b) {
      std::vector<vesk_byte> block { (vesk_byte) b.type };
      block.insert (block.end (), b.body.begin (), b.body.end ());
      out.push_back (block);
      return true;
    });
    return out;
  }

  fake_target_fixture fx;
  thread_info *thread = nullptr;
  trace_collector collector { server_tracing () };
};

} // namespace

TEST_F (TraceCollection, RegistersRecordTheTracepointAsPc)
{
  define ("E:0:0-", { "R1" });
  // The thread already moved past the breakpoint instruction.
  fx.target.set_register (MAIN, 3, le64 (TP_ADDR + 4));
  EXPECT_TRUE (collector.note_tracepoint_hit (thread, TP_ADDR));
  std::vector<std::vector<vesk_byte>> b = blocks (0);
  ASSERT_EQ (b.size (), 1u);
  ASSERT_EQ (b[0].size (), 1 + regs_size);
  uint64_t pc;
  memcpy (&pc, &b[0][1 + 24], 8);
  EXPECT_EQ (pc, TP_ADDR);
  EXPECT_EQ (fx.target.get_register (MAIN, 3), le64 (TP_ADDR + 4));
}

TEST_F (TraceCollection, MemoryRangesStringsAndVariables)
{
  fx.target.poke (0x5010, { 1, 2, 3, 4 });
  fx.target.poke (0x5020, { 'h', 'i', 0, 'x' });
  define_trace_state_variable (server_tracing (), 2, 7, {});
  // r1 + 0x10, 4 bytes; the string at r1 + 0x20 up to its NUL (limit 8);
  // variable 2.
  define ("E:0:0-", { "M1,10,4-", "Xa,26000122200222082f27-", "X4,2e000227" });
  EXPECT_TRUE (collector.note_tracepoint_hit (thread, TP_ADDR));
  EXPECT_EQ (blocks (0), (std::vector<std::vector<vesk_byte>> {
			   m_block (0x5010, { 1, 2, 3, 4 }),
			   m_block (0x5020, { 'h', 'i', 0 }),
			   v_block (2, 7),
			 }));
  EXPECT_TRUE (server_tracing ().tracing);
}

// A read that fails part-way must not record the bytes as if the program
// held them; the run goes on.
TEST_F (TraceCollection, UnreadableMemoryIsRecordedAsZeros)
{
  fx.target.poke (0x6000, { 9, 9, 9, 9 });
  define ("E:0:0-", { "M-1,6000,8" });
  EXPECT_TRUE (collector.note_tracepoint_hit (thread, TP_ADDR));
  EXPECT_EQ (blocks (0), (std::vector<std::vector<vesk_byte>> {
			   m_block (0x6000, std::vector<vesk_byte> (8, 0)),
			 }));
  EXPECT_TRUE (server_tracing ().tracing);
  EXPECT_EQ (server_tracing ().eval_result, expr_result_ok);
}

// An expression that loops forever loses that hit's remaining actions but
// does not end the run; another error does.
TEST_F (TraceCollection, ExpressionErrorsAndTheInstructionBudget)
{
  struct
  {
    const char *name;
    std::string action;
    bool still_tracing;
    std::string reason;
  } cases[] = {
    { "endless loop", "X3,210000-", true, "tnotrun" },
    { "divide by zero", "X6,220122000527-", false, "terror:divide by zero" },
  };
  for (const auto &c : cases)
    {
      server_tracing () = tracing_state {};
      define ("E:0:0-", { c.action, "R1" });
      EXPECT_TRUE (collector.note_tracepoint_hit (thread, TP_ADDR)) << c.name;
      EXPECT_EQ (server_tracing ().tracing, c.still_tracing) << c.name;
      EXPECT_EQ (server_tracing ().stop_reason, c.reason) << c.name;
      std::vector<std::vector<vesk_byte>> b = blocks (0);
      // The loop ends the collection before the registers; an error in
      // an action does not.
      EXPECT_EQ (b.size (), c.still_tracing ? 0u : 1u) << c.name;
    }
}

TEST_F (TraceCollection, ConditionsPassCountsAndStops)
{
  struct
  {
    const char *name;
    std::string definition;
    int hits;
    int frames;
    std::string reason;
  } cases[] = {
    // r0 is 0: "r0 == 1" never holds.
    { "false condition", "E:0:0:X7,26000022011327", 3, 0, "" },
    { "pass count 2", "E:0:2", 3, 2, "tpasscount" },
    { "disabled", "D:0:0", 3, 0, "" },
    { "condition divides by zero", "E:0:0:X6,220122000527", 3, 0,
      "terror:divide by zero" },
  };
  for (const auto &c : cases)
    {
      server_tracing () = tracing_state {};
      define (c.definition + "-", { "R1" });
      for (int i = 0; i < c.hits && server_tracing ().tracing; i++)
	collector.note_tracepoint_hit (thread, TP_ADDR);
      EXPECT_EQ ((int) server_tracing ().buffer.frame_count (), c.frames)
	<< c.name;
      if (c.reason.empty ())
	EXPECT_TRUE (server_tracing ().tracing) << c.name;
      else
	EXPECT_EQ (server_tracing ().stop_reason, c.reason) << c.name;
    }
}

TEST_F (TraceCollection, WhileSteppingCollectsEachStepThenCountsThePass)
{
  define ("E:2:1-", { "R1-", "SR1" });
  EXPECT_TRUE (collector.note_tracepoint_hit (thread, TP_ADDR));
  // Pass count 1 waits for the steps.
  EXPECT_TRUE (server_tracing ().tracing);
  ASSERT_EQ (thread->while_stepping.size (), 1u);
  EXPECT_TRUE (collector.finish_while_step (thread, TP_ADDR + 4));
  EXPECT_TRUE (server_tracing ().tracing);
  EXPECT_TRUE (collector.finish_while_step (thread, TP_ADDR + 8));
  EXPECT_TRUE (thread->while_stepping.empty ());
  EXPECT_EQ (server_tracing ().stop_reason, "tpasscount");
  EXPECT_EQ (server_tracing ().buffer.frame_count (), 3u);
  uint64_t pc;
  memcpy (&pc, &blocks (2)[0][1 + 24], 8);
  EXPECT_EQ (pc, TP_ADDR + 8);
  EXPECT_FALSE (collector.finish_while_step (thread, TP_ADDR + 12));
}

TEST_F (TraceCollection, AFullLinearBufferStopsTheRun)
{
  server_tracing ().buffer.resize (0x20);
  define ("E:0:0-", { "M-1,6000,4" });
  fx.target.poke (0x6000, { 1, 2, 3, 4 });
  for (int i = 0; i < 8 && server_tracing ().tracing; i++)
    collector.note_tracepoint_hit (thread, TP_ADDR);
  EXPECT_EQ (server_tracing ().stop_reason, "tfull");
}
