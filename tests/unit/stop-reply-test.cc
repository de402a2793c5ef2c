// Thread ids on the wire, taking stop events and the stop replies encoded
// from them for every wait kind.
#include <cstdint>
#include <gtest/gtest.h>

#include "fake-target.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/packets/stop-reply.h"

namespace
{

// The thread's id differs from its process id, so every reply shows both parts. SetUp also adds
// the leader thread, whose id equals the process id.
const ptid_t thread_id (0x1f2a, 0x1f2b);

class StopReply : public ::testing::Test
{
protected:
  void SetUp () override
  {
    fx.target.add_fake_process (thread_id.pid ());
    // The leader goes in first. CoreLibrariesAndTheThreadSwitch relies on it being the thread left
    // current when a reply drops the thread field.
    fx.target.add_fake_thread (ptid_t (0x1f2a, 0x1f2a));
    fx.target.add_fake_thread (thread_id);
    // Register contents are given as target bytes. The reply hex-encodes them in this stored
    // order, which is where the "02:f0ffffff7f000000" and "03:3412400000000000" of regs come from.
    fx.target.set_register (thread_id, 2, { 0xf0, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0 });
    fx.target.set_register (thread_id, 3, { 0x34, 0x12, 0x40, 0, 0, 0, 0, 0 });
    ctx.multi_process = true;
    // The encoder records the general thread through this pointer, so tests read the effect in
    // general. It starts as the null ptid.
    ctx.general_thread = &general;
  }

  // Takes the stop and encodes it, as the dispatcher does.
  std::string reply (target_waitstatus status, ptid_t ptid = thread_id)
  {
    // take_stop_event receives this by-value copy of status, so whatever it takes out of the
    // status (an exec path, for one) never affects the caller's object.
    return encode (take_stop_event (ptid, status, ctx));
  }

  std::string encode (const stop_event &event)
  {
    // PBUFSIZ + 1 bytes, like the server's packet buffer. prepare_resume_reply leaves a
    // NUL-terminated reply, and the return reads up to that NUL.
    std::vector<char> buf (PBUFSIZ + 1);
    prepare_resume_reply (buf.data (), event, ctx);
    return buf.data ();
  }

  fake_target_fixture fx;
  stop_reply_context ctx;
  ptid_t general;
};

// The fields every T reply of this thread ends with.
const std::string regs = "02:f0ffffff7f000000;03:3412400000000000;";
// In multi-process form the thread field is "p<pid>.<lwp>" in hex. Here that is p1f2a.1f2b, and it
// always follows the expedited registers.
const std::string tail = regs + "thread:p1f2a.1f2b;";

TEST_F(StopReply, EveryWaitKind)
{
  // With every report flag on, each wait kind gets its own named field. Compare
  // UnwantedEventsAreReportedAsPlainTraps, where the same kinds collapse to "T05".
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
    { "exited", target_waitstatus ().set_exited (0), "W00;process:1f2a" },
    { "signalled", target_waitstatus ().set_signalled (VESK_SIGNAL_KILL), "X09;process:1f2a" },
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
  // The case name is streamed into each failure so a mismatch points at its wait kind.
  for (auto &c : cases)
    EXPECT_EQ (reply (c.status), c.expected) << c.name;
  // Replies in all-stop mode make the reported thread the general one. The last case leaves
  // thread_id there.
  EXPECT_EQ (general, thread_id);
}

TEST_F(StopReply, UnwantedEventsAreReportedAsPlainTraps)
{
  target_waitstatus kinds[] = {
    target_waitstatus ().set_forked (ptid_t (0x2000, 0x2000)),
    target_waitstatus ().set_vforked (ptid_t (0x2000, 0x2000)),
    target_waitstatus ().set_vfork_done (),
    target_waitstatus ().set_thread_created (),
  };
  // All report flags are off in ctx here. So fork, vfork, vfork-done and thread-created events
  // read exactly like an ordinary SIGTRAP stop.
  for (auto &status : kinds)
    EXPECT_EQ (reply (status), "T05" + tail)
      << target_waitstatus_to_string (status);
  // An exec still says what it was, in the field LLDB reads.
  EXPECT_EQ (reply (target_waitstatus ().set_execd ("/bin/ls")),
	     "T05reason:exec;" + tail);
}

TEST_F(StopReply, WithoutMultiProcess)
{
  // Without multi-process, exit and signal replies lose the ";process:" part, and thread ids
  // travel as the bare lwp. 0x1f2b is written "1f2b".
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
  stop_event event = take_stop_event (thread_id, status, ctx);
  // take_stop_event moves the path out of the caller's status instead of copying it, leaving an
  // empty string behind.
  EXPECT_EQ (status.execd_pathname (), "");
  // The event took it over.
  EXPECT_EQ (encode (event), "T05exec:2f62696e2f6c73;" + tail);
}

// Once taken, an event is a value: what happens to the thread and the
// server's state later changes neither its reply nor anything else when it
// is encoded, however often.
TEST_F(StopReply, AnEventIsEncodedFromItsValueAlone)
{
  ctx.report_exec_events = true;
  fx.target.cores[0x1f2b] = 3;
  fx.target.stopped_by_watch = true;
  fx.target.data_address = 0x10;
  process_info *proc = find_process_pid (0x1f2a);
  loaded_dll (proc, "libc.so", 0x1000);
  target_waitstatus status;
  status.set_execd ("/bin/ls");
  stop_event event = take_stop_event (thread_id, status, ctx);
  // Taking the event consumed the library-change flag into the event, so it is already clear here.
  EXPECT_FALSE (proc->dlls_changed);
  EXPECT_EQ (general, thread_id);

  general = ptid_t ();
  fx.target.stopped_by_watch = false;
  fx.target.cores[0x1f2b] = 1;
  fx.target.set_register (thread_id, 2, { 1, 2, 3, 4, 5, 6, 7, 8 });
  regcache_invalidate_thread (find_thread_ptid (thread_id));
  loaded_dll (proc, "libm.so", 0x2000);
  // Core 3, the 0x10 watch address and the original register bytes are the values captured at take
  // time. The later core 1, registers 1..8 and the libm load are all absent.
  const std::string expected = "T05exec:2f62696e2f6c73;watch:0000000000000010;"
			       + tail + "core:3;library:;";
  EXPECT_EQ (encode (event), expected);
  // A second encoding yields identical text, so encoding mutates neither the event nor anything it
  // reads.
  EXPECT_EQ (encode (event), expected);
  EXPECT_EQ (general, ptid_t ());
  // The libm load set the flag again, and encoding did not clear it; only taking an event does.
  EXPECT_TRUE (proc->dlls_changed);
  EXPECT_EQ (event.status.execd_pathname (), "/bin/ls");
}

// A thread gone before its stop is taken: the reply still names it, with
// nothing read from it.
TEST_F(StopReply, AVanishedThreadIsReportedWithoutItsState)
{
  // The lwp 0x99 was never added to the fake target. No registers, core or reasons can be read, so
  // only the signal and the thread field remain.
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP),
		    ptid_t (0x1f2a, 0x99)),
	     "T05thread:p1f2a.99;");
}

TEST_F(StopReply, TPacketsDisabledGiveSAndTheSignalOnly)
{
  // With T packets disabled, the reply is "S" plus the signal in two hex digits, even for a fork
  // that would otherwise be reported. The general thread is left untouched.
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
  // The data address is written as 16 hex digits (0x10 becomes 0000000000000010).
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05watch:0000000000000010;" + tail);

  fx.target.stopped_by_watch = false;
  fx.target.stopped_by_sw = fx.target.stopped_by_hw = true;
  // The target says both software and hardware breakpoint, but neither field appears until the
  // matching feature is negotiated.
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)), "T05" + tail);
  ctx.hwbreak_feature = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05hwbreak:;" + tail);
  ctx.swbreak_feature = true;
  // With both features on and both target flags set, only swbreak is reported; it takes precedence
  // over hwbreak.
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05swbreak:;" + tail);
}

// Until the thread first moves, its trap is the start's, and says so in a
// field that debuggers other than LLDB skip; a real stop reason wins.
TEST_F(StopReply, TheFirstStopSaysItIsNoBreakpointHit)
{
  find_thread_ptid (thread_id)->at_first_stop = true;
  // The description value is hex-encoded text, like the exec path.
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05reason:exception;description:7369676e616c2053494754524150;"
	     + tail);
  // A real stop reason replaces the first-stop reason and description fields, even while
  // at_first_stop is still set.
  ctx.swbreak_feature = fx.target.stopped_by_sw = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05swbreak:;" + tail);
  ctx.swbreak_feature = fx.target.stopped_by_sw = false;
  find_thread_ptid (thread_id)->at_first_stop = false;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)), "T05" + tail);
}

TEST_F(StopReply, CoreLibrariesAndTheThreadSwitch)
{
  // The core field follows the thread field. "library:" appears only while the process has an
  // unreported library change.
  fx.target.cores[0x1f2b] = 3;
  loaded_dll (find_process_pid (0x1f2a), "libc.so", 0x1000);
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05" + tail + "core:3;library:;");
  // The flag is reported once.
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)),
	     "T05" + tail + "core:3;");

  // Dropping the thread field also drops the core field here. The current thread ends up as the
  // process's leader, not thread_id.
  ctx.disable_Tthread = true;
  EXPECT_EQ (reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP)), "T05" + regs);
  EXPECT_EQ (current_thread->id, ptid_t (0x1f2a, 0x1f2a));
}

TEST_F(StopReply, NonStopLeavesTheGeneralThreadAlone)
{
  // In non-stop mode the reply must not touch the general thread, so general stays the null ptid.
  ctx.non_stop = true;
  reply (target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP));
  EXPECT_EQ (general, ptid_t ());
}

TEST_F(StopReply, KindsThatCannotBeReportedAreErrors)
{
  // These four wait kinds have no stop-reply form. Taking or encoding them throws
  // vesk_exception_error instead of producing a packet.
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
    { ptid_t (INT32_MIN, INT64_MIN), true, "p-80000000.-8000000000000000" },
  };
  for (const auto &c : cases)
    {
      char buf[64];
      // ptid_to_wire returns the end of what it wrote, so the expected text is compared against
      // [buf, end) rather than relying on a terminator.
      char *end = ptid_to_wire (buf, c.ptid, c.multi);
      // Negative fields are written as a minus sign followed by the hex magnitude. INT32_MIN
      // becomes -80000000, and minus_one_ptid's zero lwp becomes ".0".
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
    // The ends of each field's range, and leading zeros beyond its width.
    { "p7fffffff.1", ptid_t (INT32_MAX, 1), "" },
    { "p-80000000.1", ptid_t (INT32_MIN, 1), "" },
    { "p1.7fffffffffffffff", ptid_t (1, INT64_MAX), "" },
    { "p1.-8000000000000000", ptid_t (1, INT64_MIN), "" },
    { "p0000000000000000000a.00000000000000000000b", ptid_t (10, 11), "" },
  };
  // Parsing stops at the first character that is not part of the id and reports that position
  // through end. Both cases of hex digits are accepted.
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
      // The "p" form needs both fields separated by '.'. The exception text carries the input and
      // a trailing newline.
      ptid_from_wire ("p1f2a");
      FAIL ();
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (), "invalid remote ptid: p1f2a\n");
    }
}

// Numbers beyond a field's range are refused, not wrapped or truncated
// into some other id.
TEST_F(StopReply, NumbersThatDoNotFitTheirFieldAreInvalid)
{
  // Each text would fit only if wrapped or cut. For example, 0x100000010 cut to 32 bits gives
  // process 0x10, so the parser must reject it rather than return a wrong id.
  const char *cases[] = {
    "p-8000000000000000.1",	// the most negative 64-bit value
    "p80000000.1",		// one past the largest process id
    "p-80000001.1",		// one below the smallest
    "p100000010.1",		// would truncate to process 0x10
    "p1.8000000000000000",	// one past the largest thread id
    "p1.-8000000000000001",
    "p1.10000000000000001",	// 17 digits: would wrap to 1
    "10000000000000001",
    "-8000000000000001",
  };
  for (const char *text : cases)
    {
      try
	{
	  ptid_t ptid = ptid_from_wire (text);
	  ADD_FAILURE () << text << " read as " << ptid.pid () << "." << ptid.lwp ();
	}
      catch (const vesk_exception_error &ex)
	{
	  // The message repeats the rejected text verbatim, so each case can be matched exactly.
	  EXPECT_EQ (ex.what (), "invalid remote ptid: " + std::string (text) + "\n");
	}
    }
}

TEST(ThreadIdWithoutProcess, PlainFormFailsCleanlyWhenNoProcessExists)
{
  // This fixture has no process. Plain ids cannot be given a process id, so they throw rather than
  // invent one.
  fake_target_fixture fx;
  EXPECT_THROW (ptid_from_wire ("1f2b"), vesk_exception_error);
  EXPECT_THROW (ptid_from_wire ("-1"), vesk_exception_error);
  EXPECT_THROW (ptid_from_wire ("0"), vesk_exception_error);
  // The multi-process form needs no process.
  EXPECT_EQ (ptid_from_wire ("p1.-1"), ptid_t (1, -1));
}

} // namespace
