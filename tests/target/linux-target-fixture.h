// The Linux target driven as the front end drives it, for target-lane
// tests whose program is also its own inferior: "--child MODE ..." runs one
// of the test's small programs instead of the tests.
#ifndef TESTS_TARGET_LINUX_TARGET_FIXTURE_H
#define TESTS_TARGET_LINUX_TARGET_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "gtest-skips.h"
#include "vesklib/environ.h"
#include "vesklib/filestuff.h"
#include "vesklib/job-control.h"
#include "vesklib/signal-state.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/run-state.h"
#include "aarch64-target.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/inferiors.h"

// This program's own path; target_test_main sets it.
inline std::string &
target_test_self_path ()
{
  static std::string path;
  return path;
}

// What the server builds around the AArch64 Linux target, once for the
// test program: the process table, the breakpoint manager and the target.
struct linux_target_world
{
  process_table table;
  breakpoint_manager breakpoints { table };
  test_aarch64_target aarch64;
  linux_process_target *target = aarch64.target.get ();

  static linux_target_world &get ()
  {
    static linux_target_world world;
    return world;
  }
};

class linux_target_fixture : public testing::Test
{
protected:
  static void SetUpTestSuite ()
  {
    static bool done;
    if (done)
      return;
    done = true;
    notice_open_fds ();
    save_original_signals_state (true);
    have_job_control ();
    setenv ("SHELL", "/bin/sh", 1);
    run_state ().inferior_environment = vesk_environ::from_host_environ ();
    initialize_low ();
    set_target (linux_target_world::get ().target);
  }

  void SetUp () override
  {
    reporting = event_reporting {};
    // As debuggers do: SIGCHLD goes to the program without a stop.
    reporting.pass_signals[VESK_SIGNAL_CHLD] = 1;
    report ();
    run_state ().startup_with_shell = false;
    run_state ().non_stop = false;
    run_state ().signal_pid = 0;
    debug_config ().debug = getenv ("VESK_TEST_DEBUG") != nullptr;
  }

  void TearDown () override
  {
    for_each_process ([] (process_info *proc) { kill_process (proc); });
    EXPECT_EQ (get_first_process (), nullptr);
    EXPECT_EQ (get_first_thread (), nullptr);
  }

  linux_process_target &target () { return *linux_target_world::get ().target; }

  // Tells the target what the debugger asks to hear of: REPORTING.
  void report () { target ().set_event_reporting (reporting); }

  // Starts the test program with ARGS and returns its pid; its first stop
  // is kept in FIRST.
  int start (std::vector<std::string> args)
  {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back (a.data ());
    first = target ().create_inferior (target_test_self_path ().c_str (), argv)
	      .value ();
    return first.ptid.pid ();
  }

  event_reporting reporting;
  first_stop first;

  // What the front end does after a stop in all-stop mode.
  static void all_stopped ()
  {
    for_each_thread ([] (thread_info *t)
      {
	t->last_resume_kind = resume_stop;
	if (t->last_status.kind () == TARGET_WAITKIND_IGNORE)
	  t->last_status.set_stopped (VESK_SIGNAL_0);
      });
  }

  void resume_all (resume_kind kind = resume_continue, int sig = 0)
  {
    thread_resume r;
    r.thread = minus_one_ptid;
    r.kind = kind;
    r.sig = sig;
    target ().resume (&r, 1);
  }

  // Resumes everything and waits for the next event, as "vCont;c".
  ptid_t continue_and_wait (target_waitstatus &ws)
  {
    resume_all ();
    ptid_t ptid = target_wait (minus_one_ptid, &ws, 0);
    if (current_thread != nullptr
	&& ws.kind () != TARGET_WAITKIND_EXITED
	&& ws.kind () != TARGET_WAITKIND_SIGNALLED)
      current_thread->last_status = ws;
    all_stopped ();
    if ((ws.kind () == TARGET_WAITKIND_EXITED
	 || ws.kind () == TARGET_WAITKIND_SIGNALLED)
	&& find_process_pid (ptid.pid ()) != nullptr)
      target_mourn_process (ptid);
    return ptid;
  }
};

// One of the small programs a test program runs as its own inferior.
struct target_test_child
{
  const char *name;
  int (*fn) (int argc, char **argv);
};

// The main function of such a test program: "--child NAME ARGS..." runs
// the child NAME of CHILDREN with ARGS, anything else the tests.
inline int
target_test_main (int argc, char **argv,
		  std::span<const target_test_child> children)
{
  char buf[4096];
  ssize_t n = readlink ("/proc/self/exe", buf, sizeof buf - 1);
  target_test_self_path ().assign (buf, n > 0 ? n : 0);
  if (argc > 2 && strcmp (argv[1], "--child") == 0)
    {
      for (const target_test_child &child : children)
	if (strcmp (argv[2], child.name) == 0)
	  return child.fn (argc - 3, argv + 3);
      return 99;
    }
  // A lost event must end the run, not hang it.
  alarm (getenv ("VESK_TEST_ALARM") ? atoi (getenv ("VESK_TEST_ALARM")) : 240);
  testing::InitGoogleTest (&argc, argv);
  return gtest_report_skips (RUN_ALL_TESTS ());
}

#endif
