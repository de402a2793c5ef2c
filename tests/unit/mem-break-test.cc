// The breakpoint manager against the in-memory test target: shared
// physical points, hiding planted instructions from reads and writes,
// points the program overwrote, jumps under breakpoints, conditions, and
// the copies a forked child gets.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake-target.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/tracing/ax.h"
#include "veskstub/tracing/breakpoint-bytecode.h"

namespace
{

using bytes = std::vector<vesk_byte>;

const bytes brk = { 0x00, 0x00, 0x20, 0xd4 };
const CORE_ADDR code = 0x4000;
// Eight instructions of "program".
const bytes program = { 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
			0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
			0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
			0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f };

// Plants software breakpoints the way the Linux target does.
class planting_target : public fake_target
{
public:
  bool supports_z_point_type (char z_type) override { return z_type == '0'; }
  int insert_point (raw_bkpt_type, CORE_ADDR, int, raw_breakpoint *bp) override
  {
    return write_sw_breakpoint (bp);
  }
  int remove_point (raw_bkpt_type, CORE_ADDR, int, raw_breakpoint *bp) override
  {
    return restore_sw_breakpoint (bp);
  }
};

int
raw_count (process_info *proc)
{
  int n = 0;
  for (raw_breakpoint *r = proc->raw_breakpoints; r != nullptr; r = r->next)
    n++;
  return n;
}

class MemBreak : public testing::Test
{
protected:
  MemBreak ()
  {
    set_target (&target);
    proc = target.add_fake_process (100);
    current_thread = target.add_fake_thread (ptid_t (100, 100, 0));
    // "Z0" works on the debugger's general thread.
    general = current_thread->id;
    target.poke (code, program);
  }

  bytes shadowed (CORE_ADDR addr, int len)
  {
    bytes buf (len);
    EXPECT_EQ (read_inferior_memory (addr, buf.data (), len), 0);
    return buf;
  }

  bytes slice (CORE_ADDR addr, size_t len)
  {
    return bytes (program.begin () + (addr - code),
		  program.begin () + (addr - code) + len);
  }

  breakpoint *z0 (CORE_ADDR addr, int kind = 4)
  {
    int err = 0;
    return add_client_breakpoint (general, '0', addr, kind, &err);
  }

  // Declared first: cleans the tables after the target below is gone.
  fake_target_fixture fx;
  planting_target target;
  process_info *proc = nullptr;
  ptid_t general = null_ptid;
};

TEST_F (MemBreak, ClientAndInternalBreakpointsShareOnePoint)
{
  breakpoint *client = z0 (code + 8);
  breakpoint *internal = set_internal_breakpoint_at (code + 8, nullptr);
  ASSERT_NE (client, nullptr);
  ASSERT_NE (internal, nullptr);
  EXPECT_EQ (client->raw, internal->raw);
  EXPECT_EQ (client->raw->refcount, 2);
  EXPECT_EQ (target.peek (code + 8, 4), brk);
  EXPECT_EQ (remove_client_breakpoint (general, '0', code + 8, 4), 0);
  EXPECT_EQ (target.peek (code + 8, 4), brk);
  EXPECT_EQ (remove_breakpoint (internal), 0);
  EXPECT_EQ (target.peek (code + 8, 4), slice (code + 8, 4));
  EXPECT_EQ (proc->raw_breakpoints, nullptr);
}

TEST_F (MemBreak, RepeatedRequestsReuseOrSupersede)
{
  breakpoint *first = z0 (code);
  // The program's bytes are saved once: a second write would save brk.
  EXPECT_EQ (z0 (code), first);
  EXPECT_EQ (raw_count (proc), 1);
  // Another kind: the old point is dropped without touching memory.
  target.poke (code, slice (code, 4));
  breakpoint *other = z0 (code, 2);
  ASSERT_NE (other, nullptr);
  EXPECT_EQ (raw_count (proc), 1);
  EXPECT_EQ (other->raw->kind, 2);
  EXPECT_EQ (shadowed (code, 4), slice (code, 4));
  EXPECT_EQ (remove_client_breakpoint (general, '0', code, 4), -1);
}

TEST_F (MemBreak, ReadsOverBreakpointsShowTheProgram)
{
  z0 (code + 4);
  z0 (code + 12);
  struct window { CORE_ADDR start; int len; } cases[] = {
    { code, 32 }, { code + 4, 4 }, { code + 6, 2 }, { code + 2, 4 },
    { code + 7, 6 }, { code + 14, 18 }, { code, 1 },
  };
  for (const window &w : cases)
    EXPECT_EQ (shadowed (w.start, w.len), slice (w.start, w.len))
      << "window at +" << (w.start - code) << ", " << w.len << " bytes";
}

TEST_F (MemBreak, WritesOverABreakpointAreKeptUnderIt)
{
  z0 (code + 8);
  const bytes patch = { 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5 };
  ASSERT_EQ (target_write_memory (code + 6, patch.data (), patch.size ()), 0);
  // Memory keeps the breakpoint; reads show what was written.
  EXPECT_EQ (target.peek (code + 8, 4), brk);
  EXPECT_EQ (shadowed (code + 6, 6), patch);
  EXPECT_EQ (remove_client_breakpoint (general, '0', code + 8, 4), 0);
  EXPECT_EQ (target.peek (code + 6, 6), patch);
}

TEST_F (MemBreak, ABreakpointTheProgramOverwroteIsDropped)
{
  z0 (code + 8);
  const bytes theirs = { 0x55, 0x66, 0x77, 0x88 };
  target.poke (code + 8, theirs);
  EXPECT_EQ (shadowed (code + 8, 4), theirs);
  EXPECT_EQ (proc->breakpoints, nullptr);
  EXPECT_EQ (target.peek (code + 8, 4), theirs);
}

TEST_F (MemBreak, BreakpointOverAJump)
{
  const bytes jump = { 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7 };
  fast_tracepoint_jump *jp = plant_fast_tracepoint_jump (code + 8, jump.data (), 8);
  ASSERT_NE (jp, nullptr);
  EXPECT_EQ (target.peek (code + 8, 8), jump);
  z0 (code + 12);
  EXPECT_EQ (target.peek (code + 12, 4), brk);
  EXPECT_EQ (shadowed (code + 8, 8), slice (code + 8, 8));
  EXPECT_EQ (remove_client_breakpoint (general, '0', code + 12, 4), 0);
  EXPECT_EQ (target.peek (code + 8, 8), jump);
  EXPECT_EQ (drop_fast_tracepoint_jump (jp), 0);
  EXPECT_EQ (target.peek (code + 8, 8), slice (code + 8, 8));
}

// Bytecode: x0 == 5 (reg 0; const8 5; equal; end), 1 and 0 (const8; end).
const std::string x0_is_5 = "X7,26000022051327";
const std::string one = "X3,220127";
const std::string zero = "X3,220027";

TEST_F (MemBreak, ConditionsDecideWhetherTheDebuggerStops)
{
  struct condition_case
  {
    const char *name;
    std::vector<std::string> conditions;
    uint64_t x0;
    bool holds;
  } cases[] = {
    { "none", {}, 0, true },
    { "true", { x0_is_5 }, 5, true },
    { "false", { x0_is_5 }, 4, false },
    // 1 / 0: an evaluation error counts as true.
    { "fails to evaluate", { "X6,220122000527" }, 4, true },
    { "one of two holds", { x0_is_5, one }, 4, true },
    { "neither holds", { x0_is_5, zero }, 4, false },
  };
  for (const condition_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Dropped first: dropping a cache writes it back.
      regcache_invalidate_thread (current_thread);
      target.set_register (ptid_t (100, 100, 0), 0,
			   { bytes (reinterpret_cast<const vesk_byte *> (&c.x0),
				    reinterpret_cast<const vesk_byte *> (&c.x0) + 8) });
      breakpoint *bp = z0 (code);
      clear_client_breakpoint_lists (bp);
      for (const std::string &text : c.conditions)
	{
	  const char *p = text.c_str ();
	  ASSERT_TRUE (attach_breakpoint_condition (bp, &p));
	}
      EXPECT_EQ (client_condition_holds_at (code), c.holds);
    }
}

TEST_F (MemBreak, ForkedChildGetsItsOwnCountedCopies)
{
  breakpoint *client = z0 (code + 8);
  set_internal_breakpoint_at (code + 8, nullptr);
  for (const std::string &text : { x0_is_5, one })
    {
      const char *p = text.c_str ();
      ASSERT_TRUE (attach_breakpoint_condition (client, &p));
    }

  process_info *child = target.add_fake_process (200);
  thread_info *child_thread = target.add_fake_thread (ptid_t (200, 200, 0));
  copy_breakpoints_to_child (child_thread, current_thread);

  ASSERT_EQ (raw_count (child), 2);
  for (raw_breakpoint *r = child->raw_breakpoints; r != nullptr; r = r->next)
    EXPECT_EQ (r->refcount, 1);
  // Same order as the parent's lists, conditions included.
  breakpoint *copy = child->breakpoints;
  EXPECT_EQ (copy->type, internal_bkpt);
  copy = copy->next;
  ASSERT_EQ (copy->type, client_bkpt_Z0);
  std::vector<int> lengths;
  for (const breakpoint_expr_up &cond : copy->conditions)
    lengths.push_back (cond->length);
  // Newest first, as the parent holds them: "one", then x0 == 5.
  EXPECT_EQ (lengths, (std::vector<int> { 3, 7 }));

  // Every breakpoint of the child gone: nothing of it is left planted.
  current_thread = child_thread;
  remove_all_breakpoints ();
  EXPECT_EQ (child->breakpoints, nullptr);
  EXPECT_EQ (child->raw_breakpoints, nullptr);
}

} // namespace
