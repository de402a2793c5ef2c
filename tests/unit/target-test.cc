// The target interface's defaults and the wrappers around the_target.
#include <cerrno>
#include <gtest/gtest.h>

#include "fake-target.h"
#include "unit/error-text.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "veskstub/model/target.h"

namespace
{

// gtest builds a new Target for every test, so fx and the fake target inside it start fresh each
// time, also for the MemoryAccess tests that derive from it.
class Target : public ::testing::Test
{
protected:
  fake_target_fixture fx;
};

// The special ptids have fixed texts; otherwise a nonzero tid wins over the lwp, so ptid (5, 7,
// 255) prints as "Thread 5.0xff" with the lwp dropped, a nonzero lwp alone gives "LWP 5.7", and
// neither gives "Process 5".
TEST(TargetPidToStr, Forms)
{
  EXPECT_STREQ (target_pid_to_str (minus_one_ptid), "<all threads>");
  EXPECT_STREQ (target_pid_to_str (null_ptid), "<null thread>");
  EXPECT_STREQ (target_pid_to_str (ptid_t (5, 7, 0)), "LWP 5.7");
  EXPECT_STREQ (target_pid_to_str (ptid_t (5, 0, 0)), "Process 5");
  EXPECT_STREQ (target_pid_to_str (ptid_t (5, 7, 255)), "Thread 5.0xff");
}

TEST_F(Target, DefaultsOfOptionalOperations)
{
  process_stratum_target &t = fx.target;
  // Only the all-stop request succeeds by default: asking for non-stop gets -1, leaving it gets 0.
  EXPECT_EQ (t.start_non_stop (true), -1);
  EXPECT_EQ (t.start_non_stop (false), 0);
  EXPECT_EQ (t.insert_point (raw_bkpt_type_sw, 0x1000, 4, nullptr), 1);
  // Both kind queries answer 4 without using their argument, so nullptr is enough here.
  EXPECT_EQ (t.breakpoint_kind_from_pc (nullptr), 4);
  EXPECT_EQ (t.breakpoint_kind_from_current_state (nullptr), 4);
  EXPECT_EQ (t.emit_ops (), nullptr);
  EXPECT_FALSE (t.supports_agent ());
  EXPECT_EQ (t.get_min_fast_tracepoint_insn_len (), 0);
  EXPECT_EQ (t.thread_name (ptid_t (1, 1)), nullptr);
}

TEST_F(Target, UnsupportedOperationsAreInternalErrors)
{
  // EXPECT_DEATH reads its text as a regular expression, so the parentheses and the star of the
  // full signature in the message are escaped.
  EXPECT_DEATH (fx.target.read_auxv (0, nullptr, 0),
		"virtual int process_stratum_target::read_auxv\\(CORE_ADDR, "
		"unsigned char \\*, unsigned int\\): target op read_auxv not "
		"supported");
  EXPECT_DEATH (fx.target.pid_to_exec_file (1),
		"target op pid_to_exec_file not supported");
  // The qualified call skips virtual dispatch and reaches the base read_pc even if the fake target
  // overrides it.
  EXPECT_DEATH (fx.target.process_stratum_target::read_pc (nullptr),
		"process_target::read_pc: Unable to find PC");
}

TEST_F(Target, BranchTracingIsAnOrdinaryError)
{
  // Branch tracing throws a catchable vesk_exception_error instead of killing the process; FAIL
  // runs only if nothing was thrown, and an exception of another type ends the test as an error.
  try
    {
      fx.target.enable_btrace (nullptr, nullptr);
      FAIL ();
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (), "Target does not support branch tracing.");
    }
}

/* Memory.  */

// A shadow that marks every byte it saw, standing in for the breakpoint
// manager.
struct recorded_shadow final : memory_shadow
{
  // One (address, length) pair per shadow_read call, so a test can count the reads that reached
  // the shadow.
  std::vector<std::pair<CORE_ADDR, int>> reads;
  // The caller's bytes from the latest shadow_write; assign keeps only the last call.
  std::vector<vesk_byte> write_source;

  // For a read at 0x1000 of length 4, 0x1002 lies inside and buf[2] becomes 0xaa, whatever the
  // target returned there.
  void shadow_read (CORE_ADDR addr, unsigned char *buf, int len) override
  {
    reads.emplace_back (addr, len);
    // The planted instruction at 0x1002 hides the saved byte 0xaa.
    if (addr <= 0x1002 && 0x1002 < addr + len)
      buf[0x1002 - addr] = 0xaa;
  }

  // Records myaddr as given and plants 0xd4 only in buf, so the two can be told apart: myaddr
  // holds what the caller asked to write, buf what reaches the target.
  void shadow_write (CORE_ADDR addr, unsigned char *buf,
		     const unsigned char *myaddr, int len) override
  {
    write_source.assign (myaddr, myaddr + len);
    if (addr <= 0x1002 && 0x1002 < addr + len)
      buf[0x1002 - addr] = 0xd4;
  }
};

TEST_F(Target, ReadsPassThroughTheShadowEvenWhenTheyFail)
{
  recorded_shadow recorded;
  shadowed_target_memory memory (recorded);
  // The target itself holds 0xd4 at 0x1002; reads must show the shadow's 0xaa there instead.
  fx.target.poke (0x1000, { 1, 2, 0xd4, 4 });

  unsigned char buf[4] = {};
  EXPECT_EQ (memory.read_memory (0x1000, buf, 4), 0);
  EXPECT_EQ (std::vector<vesk_byte> (buf, buf + 4),
	     (std::vector<vesk_byte> { 1, 2, 0xaa, 4 }));

  unsigned char tail[8] = {};
  // The 8-byte read from 0x1002 runs past the poked bytes and fails with EIO, yet tail[0] holds
  // 0xaa and the read count reaches 2: the shadow was applied to the failed read as well.
  EXPECT_EQ (target_read_memory (memory, 0x1002, tail, 8), EIO);
  EXPECT_EQ (tail[0], 0xaa);
  EXPECT_EQ (recorded.reads.size (), 2u);

  uint32_t word = 0;
  // The bytes 01 02 aa 04, first byte lowest, form 0x04aa0201, so the word read also sees the
  // shadowed byte.
  EXPECT_EQ (target_read_uint32 (memory, 0x1000, &word), 0);
  EXPECT_EQ (word, 0x04aa0201u);
}

TEST_F(Target, WritesGoThroughAPrivateCopy)
{
  recorded_shadow recorded;
  shadowed_target_memory memory (recorded);
  const unsigned char data[4] = { 9, 9, 9, 9 };
  EXPECT_EQ (target_write_memory (memory, 0x1000, data, 4), 0);
  // The target receives 9 9 d4 9 while write_source and data itself keep 9, so the planted byte
  // went into a copy, never into the caller's const data.
  EXPECT_EQ (fx.target.peek (0x1000, 4),
	     (std::vector<vesk_byte> { 9, 9, 0xd4, 9 }));
  EXPECT_EQ (recorded.write_source,
	     (std::vector<vesk_byte> { 9, 9, 9, 9 }));
  EXPECT_EQ (data[2], 9);
}

/* Choosing a thread for memory access.  */

class MemoryAccess : public Target
{
protected:
  void SetUp () override
  {
    // Two processes: pid 10 with lwps 10, 11 and 12, and pid 20 with lwp 20; each test then marks
    // lwps stopped or dead.
    fx.target.add_fake_process (10);
    fx.target.add_fake_process (20);
    for (int lwp : { 10, 11, 12 })
      fx.target.add_fake_thread (ptid_t (10, lwp));
    fx.target.add_fake_thread (ptid_t (20, 20));
    fx.target.thread_stopped_supported = true;
  }
};

TEST_F(MemoryAccess, PrefersAStoppedLiveThreadOfTheProcess)
{
  // Of the stopped lwps 10 is dead, so 12 is chosen; while the access lives general names that
  // thread, and the destructor puts back the pid-only (10).
  fx.target.stopped_lwps = { 10, 12 };
  fx.target.dead_lwps = { 10 };
  ptid_t general (10);
  {
    scoped_memory_access access (general);
    ASSERT_EQ (access.result (), 0);
    EXPECT_EQ (current_thread->id, ptid_t (10, 12));
    EXPECT_EQ (general, ptid_t (10, 12));
  }
  EXPECT_EQ (general, ptid_t (10));
}

TEST_F(MemoryAccess, ThenTheGeneralThreadThenTheFirst)
{
  // A live general thread is used as it is, and current_thread stays on it after the access ends.
  ptid_t general (10, 11);
  {
    scoped_memory_access access (general);
    ASSERT_EQ (access.result (), 0);
    EXPECT_EQ (current_thread->id, ptid_t (10, 11));
  }
  EXPECT_EQ (current_thread->id, ptid_t (10, 11));

  // With only the pid given, no stopped list and lwp 10 dead, the first live thread of process 10,
  // lwp 11, is chosen.
  general = ptid_t (10);
  fx.target.dead_lwps = { 10 };
  scoped_memory_access access (general);
  ASSERT_EQ (access.result (), 0);
  EXPECT_EQ (current_thread->id, ptid_t (10, 11));
}

TEST_F(MemoryAccess, NoLiveThreadFinishesAndFails)
{
  // Every thread of pid 20 is dead: the result is 1 and general is left as it was.
  fx.target.dead_lwps = { 20 };
  ptid_t general (20, 20);
  EXPECT_EQ (scoped_memory_access (general).result (), 1);
  EXPECT_EQ (general, ptid_t (20, 20));
  // select_general_thread succeeds for the dead but known (20, 20); for the unknown (30, 30) it
  // fails and current_thread ends up null.
  EXPECT_TRUE (select_general_thread (general));
  EXPECT_FALSE (select_general_thread (ptid_t (30, 30)));
  EXPECT_EQ (current_thread, nullptr);
}

// The target is done with every access it prepared, however the access
// ends, and with none that it refused to prepare.
TEST_F(MemoryAccess, TheTargetIsDoneWithEveryAccessItPrepared)
{
  ptid_t general (10, 11);
  EXPECT_EQ (error_of ([&]
    {
      scoped_memory_access access (general);
      // The error leaves the scope by exception; the destructor still marks the access done and
      // restores general, giving 1 prepared and 1 done.
      error ("The access fails.");
    }), "The access fails.");
  EXPECT_EQ (general, ptid_t (10, 11));
  EXPECT_EQ (fx.target.memory_accesses_prepared, 1);
  EXPECT_EQ (fx.target.memory_accesses_done, 1);

  // A failed preparation becomes the result and is not finished: prepared rises to 2 while done
  // stays 1.
  fx.target.prepare_memory_result = EIO;
  EXPECT_EQ (scoped_memory_access (general).result (), EIO);
  EXPECT_EQ (fx.target.memory_accesses_prepared, 2);
  EXPECT_EQ (fx.target.memory_accesses_done, 1);

  fx.target.prepare_memory_result = 0;
  // With every thread of pid 10 dead the result is 1, but preparation succeeded, so done still
  // rises to 2.
  fx.target.dead_lwps = { 10, 11, 12 };
  EXPECT_EQ (scoped_memory_access (general).result (), 1);
  EXPECT_EQ (fx.target.memory_accesses_done, 2);
}

/* Waiting and resuming.  */

TEST_F(Target, LibraryLoadsAreReportedAsPlainStops)
{
  // A library-load status pushed for (10, 10) comes out of wait_for_target_event as a plain stop
  // with VESK_SIGNAL_TRAP for the same ptid.
  fx.target.push_event (ptid_t (10, 10), target_waitstatus ().set_loaded ());
  target_waitstatus ws;
  EXPECT_EQ (wait_for_target_event (minus_one_ptid, &ws, 0, true), ptid_t (10, 10));
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
}

TEST_F(Target, ExitsAreAnnouncedOnStandardError)
{
  fx.target.push_event (ptid_t (10), target_waitstatus ().set_exited (3));
  fx.target.push_event (ptid_t (11), target_waitstatus ().set_signalled (VESK_SIGNAL_USR1));
  target_waitstatus ws;
  testing::internal::CaptureStderr ();
  wait_for_target_event (minus_one_ptid, &ws, 0, true);
  wait_for_target_event (minus_one_ptid, &ws, 0, true);
  // Each announcement starts with a newline; the signal is shown as its host number, 0xa for
  // SIGUSR1, and then its name.
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "\nChild exited with status 3\n"
	     "\nChild terminated with signal = 0xa (SIGUSR1)\n");
}

TEST_F(Target, StopAndWaitForcesNonStopForTheWaitOnly)
{
  struct non_stop_spy : fake_target
  {
    bool *flag = nullptr;
    bool seen = false;
    ptid_t wait (ptid_t ptid, target_waitstatus *status,
		 target_wait_flags options) override
    {
      // Reads the caller's flag at the moment of the wait, the only point where a forced value can
      // be seen.
      seen = *flag;
      return fake_target::wait (ptid, status, options);
    }
  } spy;
  bool non_stop = false;
  spy.flag = &non_stop;
  set_target (&spy);
  spy.push_event (ptid_t (10, 10), target_waitstatus ().set_stopped (VESK_SIGNAL_0));
  // non_stop enters false, is true during the wait and false again afterwards; the stop is
  // requested as one resume_stop with signal 0.
  target_stop_and_wait (ptid_t (10, 10), non_stop, true);
  EXPECT_TRUE (spy.seen);
  EXPECT_FALSE (non_stop);
  ASSERT_EQ (spy.resumed.size (), 1u);
  EXPECT_EQ (spy.resumed[0].kind, resume_stop);
  EXPECT_EQ (spy.resumed[0].sig, 0);
}

TEST_F(Target, ContinueConvertsTheSignalToTheHost)
{
  // VESK_SIGNAL_USR1 reaches the target as host signal 10, and the no-signal form as 0.
  target_continue (minus_one_ptid, VESK_SIGNAL_USR1);
  target_continue_no_signal (ptid_t (10));
  ASSERT_EQ (fx.target.resumed.size (), 2u);
  EXPECT_EQ (fx.target.resumed[0].thread, minus_one_ptid);
  EXPECT_EQ (fx.target.resumed[0].kind, resume_continue);
  EXPECT_EQ (fx.target.resumed[0].sig, 10);
  EXPECT_EQ (fx.target.resumed[1].sig, 0);
}

TEST_F(Target, KillAndMourn)
{
  process_info *proc = fx.target.add_fake_process (10);
  fx.target.add_fake_thread (ptid_t (10, 10));
  // kill_process returns 0 and the fake records pid 10; mourning by a thread's ptid then removes
  // process 10 and its only thread.
  EXPECT_EQ (kill_process (proc), 0);
  EXPECT_EQ (fx.target.killed, std::vector<int> { 10 });
  target_mourn_process (ptid_t (10, 10));
  EXPECT_EQ (find_process_pid (10), nullptr);
  EXPECT_EQ (get_first_thread (), nullptr);
}

} // namespace
