// The server's register and memory hooks of the agent-expression
// interpreter, against the in-memory test target and real register caches.
#include <gtest/gtest.h>
#include <vector>

#include "fake-target.h"
#include "veskstub/model/regcache.h"
#include "veskstub/tracing/ax.h"

namespace {

class AxHost : public testing::Test
{
protected:
  // Process 100 gets one thread whose register 0 holds eight known bytes. That thread's register
  // cache then goes into ctx, which is the only context the register hooks below read through.
  AxHost ()
  {
    fx.target.add_fake_process (100);
    thread = fx.target.add_fake_thread (ptid_t (100, 100, 0));
    fx.target.set_register (ptid_t (100, 100, 0), 0,
			    { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 });
    ctx.regcache = get_thread_regcache (thread, 1);
  }

  fake_target_fixture fx;
  thread_info *thread;
  eval_agent_expr_context ctx;
};

TEST_F (AxHost, RegisterSizesComeFromTheDescription)
{
  // The test description: r0, r1, sp, pc (8 bytes), cpsr (4), v0 (16).
  EXPECT_EQ (agent_register_size (&ctx, 0), 8);
  // Sizes follow the description's order: 4 is cpsr at 4 bytes and 5 is v0 at 16.
  EXPECT_EQ (agent_register_size (&ctx, 4), 4);
  EXPECT_EQ (agent_register_size (&ctx, 5), 16);
}

TEST_F (AxHost, RegistersOutsideTheDescriptionHaveNoSize)
{
  // 6 is one past the last described register; 0xffff and -1 check the upper bound and the
  // negative one.
  EXPECT_EQ (agent_register_size (&ctx, 6), -1);
  EXPECT_EQ (agent_register_size (&ctx, 0xffff), -1);
  EXPECT_EQ (agent_register_size (&ctx, -1), -1);
  // A default context has no register cache, so even register 0 reports -1.
  eval_agent_expr_context no_registers;
  EXPECT_EQ (agent_register_size (&no_registers, 0), -1);
}

TEST_F (AxHost, CollectsTheThreadsRegister)
{
  std::vector<vesk_byte> buf (8);
  // The bytes come back in the same order set_register stored them.
  agent_collect_register (&ctx, 0, buf.data ());
  EXPECT_EQ (buf, (std::vector<vesk_byte> { 0x11, 0x22, 0x33, 0x44, 0x55,
					    0x66, 0x77, 0x88 }));
}

TEST_F (AxHost, ReadsMemoryThroughTheTarget)
{
  fx.target.poke (0x4000, { 'h', 'i', 0 });
  vesk_byte buf[3] = {};
  ASSERT_EQ (agent_read_memory (0x4000, buf, 3), 0);
  EXPECT_EQ (buf[0], 'h');
  EXPECT_EQ (buf[1], 'i');
  // 0x9000 was never poked, so the read through the target fails with a nonzero result.
  EXPECT_NE (agent_read_memory (0x9000, buf, 1), 0);
}

} // namespace
