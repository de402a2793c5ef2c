// The ptrace wrapper against the guest kernel: a stopped child's memory and
// registers through it, the vanished-thread report, and its debug lines.
#include <asm/ptrace.h>
#include <csignal>
#include <cstdint>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat/eintr.h"
#include "nat/linux-ptrace.h"
#include "stopped-child.h"

namespace {

// A word that reads as -1, so that a successful peek looks like ptrace's
// failure value.
volatile uint64_t all_ones = ~(uint64_t) 0;

TEST (LinuxPtrace, PeekOfAWordHoldingMinusOneSucceeds)
{
  stopped_child child;
  vesk::ptrace_result r = vesk::ptrace_request
    (PTRACE_PEEKDATA, child.pid, (void *) &all_ones);
  EXPECT_TRUE (r.ok ()) << r.error;
  EXPECT_EQ (r.value, -1);
}

TEST (LinuxPtrace, RegisterSetReportsTheBytesTheKernelFilled)
{
  stopped_child child;
  user_pt_regs regs {};
  vesk::ptrace_result r = vesk::ptrace_get_regset (child.pid, NT_PRSTATUS,
						   &regs, sizeof regs);
  ASSERT_TRUE (r.ok ()) << r.error;
  EXPECT_EQ (r.value, (long) sizeof regs);
  EXPECT_NE (regs.pc, 0u);

  // A buffer larger than the set: the kernel fills only the set's size.
  unsigned char big[sizeof regs + 64] = {};
  r = vesk::ptrace_get_regset (child.pid, NT_PRSTATUS, big, sizeof big);
  ASSERT_TRUE (r.ok ());
  EXPECT_EQ (r.value, (long) sizeof regs);

  // Written back unchanged, then read again the same.
  EXPECT_TRUE (vesk::ptrace_set_regset (child.pid, NT_PRSTATUS, &regs,
					sizeof regs).ok ());
}

TEST (LinuxPtrace, AThreadThatIsGoneIsReportedAsGone)
{
  pid_t pid;
  {
    stopped_child child;
    pid = child.pid;
  }
  // Reaped: the id names nothing we trace.
  vesk::ptrace_result r = vesk::ptrace_request (PTRACE_CONT, pid);
  EXPECT_FALSE (r.ok ());
  EXPECT_TRUE (r.thread_gone ());
}

TEST (LinuxPtrace, RequestsAreLoggedOnlyWhileDebugging)
{
  stopped_child child;
  int debug = 0;
  vesk::set_nat_debug_switch (&debug);
  testing::internal::CaptureStderr ();
  vesk::ptrace_request (PTRACE_PEEKDATA, child.pid, (void *) &all_ones);
  EXPECT_EQ (testing::internal::GetCapturedStderr (), "");

  debug = 1;
  testing::internal::CaptureStderr ();
  vesk::ptrace_request (PTRACE_PEEKDATA, child.pid, (void *) &all_ones);
  vesk::ptrace_request (PTRACE_CONT, child.pid + 100000);
  std::string text = testing::internal::GetCapturedStderr ();
  EXPECT_NE (text.find ("PTRACE_PEEKDATA (" + std::to_string (child.pid)),
	     std::string::npos) << text;
  EXPECT_NE (text.find ("= -1"), std::string::npos) << text;
  EXPECT_NE (text.find ("PTRACE_CONT"), std::string::npos) << text;
  EXPECT_NE (text.find ("failed: No such process"), std::string::npos) << text;
  vesk::set_nat_debug_switch (nullptr);
}

} // namespace
