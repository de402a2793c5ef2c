// The debug-register mirror against the guest kernel: the capacity probe,
// a watchpoint over an unaligned 3-byte range that traps for a write inside
// it and not beside it and reports the requested address, and a hardware
// breakpoint on a function.
#include <asm/ptrace.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat/aarch64-linux-hw-point.h"
#include "nat/eintr.h"
#include "stopped-child.h"

namespace
{

using namespace vesk;

alignas (16) volatile unsigned char watched[16];
volatile int progress;

__attribute__ ((noinline)) void
hw_target_function ()
{
  progress = 42;
  asm volatile ("" ::: "memory");
}

// Continues PID and returns the siginfo of its next stop (si_signo 0 when
// it exited instead).
siginfo_t
run (pid_t pid)
{
  siginfo_t info {};
  ptrace (PTRACE_CONT, pid, nullptr, nullptr);
  int status = 0;
  if (vesk::waitpid (pid, &status, 0) != pid || !WIFSTOPPED (status))
    return info;
  ptrace (PTRACE_GETSIGINFO, pid, nullptr, &info);
  return info;
}

uint64_t
pc_of (pid_t pid)
{
  user_pt_regs regs {};
  iovec iov = { &regs, sizeof regs };
  ptrace (PTRACE_GETREGSET, pid, (void *) NT_PRSTATUS, &iov);
  return regs.pc;
}

int
peek_int (pid_t pid, const volatile int *addr)
{
  return (int) ptrace (PTRACE_PEEKDATA, pid, const_cast<int *> (addr), nullptr);
}

constexpr int TRAP_HW_POINT = 4;

void
write_beside_then_inside ()
{
  watched[2] = 1;
  progress = 1;
  watched[4] = 1;
  progress = 2;
}

TEST (HwPoint, CapacityAndWatchpoint)
{
  stopped_child c (write_beside_then_inside);
  aarch64_debug_caps caps;
  aarch64_linux_get_debug_reg_capacity (c.pid, caps);
  printf ("hardware breakpoints %d, watchpoints %d\n", caps.num_bp_regs,
	  caps.num_wp_regs);
  ASSERT_GT (caps.num_wp_regs, 0);
  ASSERT_GT (caps.num_bp_regs, 0);
  ASSERT_LE (caps.num_wp_regs, AARCH64_HWP_MAX_NUM);

  aarch64_debug_reg_state state;
  debug_reg_notify ignore = [] (bool, int) {};
  CORE_ADDR start = (CORE_ADDR) &watched[3];
  ASSERT_EQ (aarch64_handle_watchpoint (caps, state, hw_write, start, 3, true,
					ignore), 0);
  aarch64_linux_set_debug_regs (caps, state, c.pid, true, ignore);
  siginfo_t info = run (c.pid);
  ASSERT_EQ (info.si_signo, SIGTRAP);
  EXPECT_EQ (info.si_code & 0xffff, TRAP_HW_POINT);
  // The write beside the range went by; the one inside stopped.
  EXPECT_EQ (peek_int (c.pid, &progress), 1);
  CORE_ADDR trap = aarch64_remove_top_byte ((CORE_ADDR) info.si_addr);
  EXPECT_EQ (aarch64_stopped_data_address (caps, state, trap), start);
}

void
call_target ()
{
  hw_target_function ();
}

TEST (HwPoint, BreakpointOnFunction)
{
  stopped_child c (call_target);
  aarch64_debug_caps caps;
  aarch64_linux_get_debug_reg_capacity (c.pid, caps);
  ASSERT_GT (caps.num_bp_regs, 0);
  aarch64_debug_reg_state state;
  debug_reg_notify ignore = [] (bool, int) {};
  CORE_ADDR fn = (CORE_ADDR) &hw_target_function;
  ASSERT_EQ (aarch64_handle_breakpoint (caps, state, fn, 4, true, false, ignore), 0);
  aarch64_linux_set_debug_regs (caps, state, c.pid, false, ignore);
  siginfo_t info = run (c.pid);
  ASSERT_EQ (info.si_signo, SIGTRAP);
  EXPECT_EQ (info.si_code & 0xffff, TRAP_HW_POINT);
  EXPECT_EQ (pc_of (c.pid), fn);
  EXPECT_NE (peek_int (c.pid, &progress), 42);
}

} // namespace
