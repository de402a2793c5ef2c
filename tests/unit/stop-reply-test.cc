// Thread ids on the wire and stop replies for every wait kind.
#include <gtest/gtest.h>

#include "fake-target.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/packets/stop-reply.h"

namespace
{

const ptid_t thread_id (0x1f2a, 0x1f2b);

class StopReply : public ::testing::Test
{
protected:
  void SetUp () override
  {
    fx.target.add_fake_process (thread_id.pid ());
    fx.target.add_fake_thread (ptid_t (0x1f2a, 0x1f2a));
    fx.target.add_fake_thread (thread_id);
    fx.target.set_register (thread_id, 2, { 0xf0, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0 });
    fx.target.set_register (thread_id, 3, { 0x34, 0x12, 0x40, 0, 0, 0, 0, 0 });
    ctx.multi_process = true;
    ctx.general_thread = &general;
  }

  std::string reply (target_waitstatus status, ptid_t ptid = thread_id)
  {
    std::vector<char> buf (PBUFSIZ + 1);
    prepare_resume_reply (buf.data (), ptid, status, ctx);
    return buf.data ();
  }

  fake_target_fixture fx;
  stop_reply_context ctx;
  ptid_t general;
};

// The fields every T reply of this thread ends with.
const std::string regs = "02:f0ffffff7f000000;03:3412400000000000;";
const std::string tail = regs + "thread:p1f2a.1f2b;";

TEST_F(StopReply, EveryWaitKind)
{
  ctx.report_fork_events = ctx.report_vfork_events = true;
  ctx.report_exec_events = ctx.report_thread_events = true;
  struct
  {
    const char *name;
    target_waitstatus status;
    std::string expected;
  } cases[] = {
    { "stopped", target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP), "T05" + tail },
    { "stopped by SIGUSR1", target_waitstatus ().set_stopped (VESK_SIGNAL_USR1), "T1e" + tail },
    { "exited", target_waitstatus ().set_exited (0), "W0;process:1f2a" },
    { "signalled", target_waitstatus ().set_signalled (VESK_SIGNAL_KILL), "X9;process:1f2a" },
    { "thread exited", target_waitstatus ().set_thread_exited (3), "w3;p1f2a.1f2b" },
    { "no resumed", target_waitstatus ().set_no_resumed (), "N" },
    { "forked", target_waitstatus ().set_forked (ptid_t (0x2000, 0x2000)),
      "T05fork:p2000.2000;" + tail },
    { "vforked", target_waitstatus ().set_vforked (ptid_t (0x2000, 0x2001)),
      "T05vfork:p2000.2001;" + tail },
    { "vfork done", target_waitstatus ().set_vfork_done (), "T05vforkdone:;" + tail },
    { "execd", target_waitstatus ().set_execd ("/bin/ls"),
      "T05exec:2f62696e2f6c73;" + tail },
    { "thread created", target_waitstatus ().set_thread_created (), "T05create:;" + tail },
    { "syscall entry", target_waitstatus ().set_syscall_entry (0x40),
      "T05syscall_entry:40;" + tail },
    { "syscall return", target_waitstatus ().set_syscall_return (0xdd),
      "T05syscall_return:dd;" + tail },
  };
  for (auto &c : cases)
    EXPECT_EQ (reply (c.status), c.expected) << c.name;
  EXPECT_EQ (general, thread_id);
}

TEST_F(StopReply, UnwantedEventsAreReportedAsPlainTraps)
{
  target_waitstatus kinds[] = {
    target_waitstatus ().set_forked (ptid_t (0x2000, 0x2000)),
    target_waitstatus ().set_vforked (ptid_t (0x2000, 0x2000)),
    target_waitstatus ().set_vfork_done (),
    target_waitstatus ().set_execd ("/bin/ls"),
    target_waitstatus ().set_thread_created (),
  };
  for (auto &status : kinds)
    EXPECT_EQ (reply (status), "T05" + tail)
      << target_waitstatus_to_string (status);
}

TEST_F(StopReply, WithoutMultiProcess)
{
  ctx.multi_process = false;
  EXPECT_EQ (reply (target_waitstatus ().set_exited (0)), "W00");
  EXPECT_EQ (reply (target_waitstatus ().set_signalled (VESK_SIGNAL_SEGV)), "X0b");
  EXPECT_EQ (reply (target_waitstatus ().set_thread_exited (0)), "w0;1f2b");
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05" + regs + "thread:1f2b;");
}

TEST_F(StopReply, ExecGivesUpItsPathName)
{
  ctx.report_exec_events = true;
  target_waitstatus status;
  status.set_execd ("/bin/ls");
  std::vector<char> buf (PBUFSIZ + 1);
  prepare_resume_reply (buf.data (), thread_id, status, ctx);
  EXPECT_EQ (status.execd_pathname (), "");
}

TEST_F(StopReply, TPacketsDisabledGiveSAndTheSignalOnly)
{
  ctx.disable_T = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)), "S05");
  ctx.report_fork_events = true;
  EXPECT_EQ (reply (target_waitstatus ().set_forked (ptid_t (5, 5))), "S05");
  EXPECT_EQ (general, ptid_t ());
}

TEST_F(StopReply, StopReasons)
{
  fx.target.stopped_by_watch = true;
  fx.target.data_address = 0x10;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05watch:0000000000000010;" + tail);

  fx.target.stopped_by_watch = false;
  fx.target.stopped_by_sw = fx.target.stopped_by_hw = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)), "T05" + tail);
  ctx.hwbreak_feature = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05hwbreak:;" + tail);
  ctx.swbreak_feature = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05swbreak:;" + tail);
}

TEST_F(StopReply, CoreLibrariesAndTheThreadSwitch)
{
  fx.target.cores[0x1f2b] = 3;
  loaded_dll (find_process_pid (0x1f2a), "libc.so", 0x1000);
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05" + tail + "core:3;library:;");
  // The flag is reported once.
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05" + tail + "core:3;");

  ctx.disable_Tthread = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)), "T05" + regs);
  EXPECT_EQ (current_thread->id, ptid_t (0x1f2a, 0x1f2a));
}

TEST_F(StopReply, NonStopLeavesTheGeneralThreadAlone)
{
  ctx.non_stop = true;
  reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP));
  EXPECT_EQ (general, ptid_t ());
}

TEST_F(StopReply, KindsThatCannotBeReportedAreErrors)
{
  target_waitstatus kinds[] = {
    target_waitstatus ().set_loaded (), target_waitstatus ().set_spurious (),
    target_waitstatus ().set_ignore (), target_waitstatus ().set_no_history (),
  };
  for (auto &status : kinds)
    EXPECT_THROW (reply (status), vesk_exception_error);
}

/* Thread ids.  */

TEST_F(StopReply, ThreadIdsWritten)
{
  struct
  {
    ptid_t ptid;
    bool multi;
    const char *text;
  } cases[] = {
    { ptid_t (0x1f2a, 0x1f2b), true, "p1f2a.1f2b" },
    { ptid_t (0x1f2a, 0x1f2b), false, "1f2b" },
    { ptid_t (1, -1), true, "p1.-1" },
    { ptid_t (1, -1), false, "-1" },
    { minus_one_ptid, true, "p-1.0" },
    { null_ptid, true, "p0.0" },
    { null_ptid, false, "0" },
  };
  for (const auto &c : cases)
    {
      char buf[64];
      char *end = ptid_to_wire (buf, c.ptid, c.multi);
      EXPECT_EQ (std::string (buf, end), c.text);
    }
}

TEST_F(StopReply, ThreadIdsRead)
{
  struct
  {
    const char *text;
    ptid_t ptid;
    const char *rest;
  } cases[] = {
    { "p1f2a.1f2b", ptid_t (0x1f2a, 0x1f2b), "" },
    { "p1.-1", ptid_t (1, -1), "" },
    { "pA.b;rest", ptid_t (10, 11), ";rest" },
    { "p-1.0", minus_one_ptid, "" },
    { "1f2b", ptid_t (0x1f2a, 0x1f2b), "" },
    { "1F2B,", ptid_t (0x1f2a, 0x1f2b), "," },
    { "-1", ptid_t (0x1f2a, -1), "" },
    { "0", ptid_t (0x1f2a, 0), "" },
  };
  for (const auto &c : cases)
    {
      const char *end = nullptr;
      EXPECT_EQ (ptid_from_wire (c.text, &end), c.ptid) << c.text;
      EXPECT_STREQ (end, c.rest) << c.text;
    }
  // The third id never travels.
  EXPECT_EQ (ptid_from_wire ("p5.6").tid (), 0);
}

TEST_F(StopReply, PFormWithoutDotIsInvalid)
{
  try
    {
      ptid_from_wire ("p1f2a");
      FAIL ();
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (), "invalid remote ptid: p1f2a\n");
    }
}

TEST(ThreadIdWithoutProcess, PlainFormFailsCleanlyWhenNoProcessExists)
{
  fake_target_fixture fx;
  EXPECT_THROW (ptid_from_wire ("1f2b"), vesk_exception_error);
  EXPECT_THROW (ptid_from_wire ("-1"), vesk_exception_error);
  EXPECT_THROW (ptid_from_wire ("0"), vesk_exception_error);
  // The multi-process form needs no process.
  EXPECT_EQ (ptid_from_wire ("p1.-1"), ptid_t (1, -1));
}

} // namespace
