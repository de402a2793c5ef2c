// Decoding waitpid statuses: each case a status built the way the kernel
// packs it, and what every accessor makes of it.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/ptrace.h>

#include "veskstub/common/kernel-wait-status.h"

namespace
{

// The kernel's packing: exit code in bits 8-15, a killing signal in bits
// 0-6, a stop as 0x7f with the signal in bits 8-15 and a ptrace event
// above them.
int exit_with (int code) { return (code & 0xff) << 8; }
int killed_by (int sig) { return sig & 0x7f; }
int
stop_with (int sig, int event = 0)
{
  return (event << 16) | (sig << 8) | 0x7f;
}

struct decoding_case
{
  const char *name;
  int raw;
  bool exited, signalled, stopped;
  int exit_code, term_signal, stop_signal, ptrace_event;
  bool syscall_stop, maybe_breakpoint;
  const char *text;
};

const decoding_case cases[] = {
  { "exit-0", exit_with (0), true, false, false, 0, 0, 0, 0, false, false,
    "Exited (0)" },
  { "exit-3", exit_with (3), true, false, false, 3, 0, 0, 0, false, false,
    "Exited (3)" },
  { "killed-by-kill", killed_by (SIGKILL), false, true, false, 0, SIGKILL,
    0, 0, false, false, "Terminated (SIGKILL)" },
  { "stop-sigstop", stop_with (SIGSTOP), false, false, true, 0, 0, SIGSTOP,
    0, false, false, "Stopped (signal) (SIGSTOP)" },
  { "stop-sigtrap", stop_with (SIGTRAP), false, false, true, 0, 0, SIGTRAP,
    0, false, true, "Stopped (signal) (SIGTRAP)" },
  { "stop-sigill", stop_with (SIGILL), false, false, true, 0, 0, SIGILL,
    0, false, true, "Stopped (signal) (SIGILL)" },
  { "stop-sigsegv", stop_with (SIGSEGV), false, false, true, 0, 0, SIGSEGV,
    0, false, true, "Stopped (signal) (SIGSEGV)" },
  { "syscall-stop", stop_with (SIGTRAP | 0x80), false, false, true, 0, 0,
    SIGTRAP | 0x80, 0, true, false, "Stopped (syscall)" },
  { "clone-event", stop_with (SIGTRAP, PTRACE_EVENT_CLONE), false, false,
    true, 0, 0, SIGTRAP, PTRACE_EVENT_CLONE, false, true,
    "Stopped (signal) (SIGTRAP)" },
  { "exec-event", stop_with (SIGTRAP, PTRACE_EVENT_EXEC), false, false,
    true, 0, 0, SIGTRAP, PTRACE_EVENT_EXEC, false, true,
    "Stopped (signal) (SIGTRAP)" },
  // Only a SIGTRAP stop carries an event; high bits of another stop are
  // not one.
  { "group-stop-bits", stop_with (SIGSTOP, PTRACE_EVENT_STOP), false, false,
    true, 0, 0, SIGSTOP, 0, false, false, "Stopped (signal) (SIGSTOP)" },
};

TEST(KernelWaitStatus, DecodesEachKind)
{
  for (const decoding_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      kernel_wait_status s (c.raw);
      EXPECT_EQ (s.raw (), c.raw);
      EXPECT_EQ (s.exited (), c.exited);
      EXPECT_EQ (s.signalled (), c.signalled);
      EXPECT_EQ (s.stopped (), c.stopped);
      EXPECT_EQ (s.ended (), c.exited || c.signalled);
      if (c.exited)
	{
	  EXPECT_EQ (s.exit_code (), c.exit_code);
	}
      if (c.signalled)
	{
	  EXPECT_EQ (s.term_signal (), c.term_signal);
	}
      if (c.stopped)
	{
	  EXPECT_EQ (s.stop_signal (), c.stop_signal);
	  EXPECT_TRUE (s.stopped_by (c.stop_signal));
	}
      EXPECT_EQ (s.ptrace_event (), c.ptrace_event);
      EXPECT_EQ (s.syscall_stop (), c.syscall_stop);
      EXPECT_EQ (s.maybe_breakpoint (), c.maybe_breakpoint);
      EXPECT_EQ (s.to_string (), c.text);
    }
}

TEST(KernelWaitStatus, NoStopSignalOutsideAStop)
{
  EXPECT_FALSE (kernel_wait_status (exit_with (SIGTRAP)).stopped_by (SIGTRAP));
  EXPECT_FALSE (kernel_wait_status (killed_by (SIGTRAP)).stopped_by (SIGTRAP));
  EXPECT_EQ (kernel_wait_status (), kernel_wait_status (exit_with (0)));
}

} // namespace
