// The AArch64 register helpers against real stopped children in the VM: the
// thread pointer, the vector length and the SVE set read and written back
// through the kernel.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <elf.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "aarch64-target.h"
#include "nat/aarch64-linux.h"
#include "nat/aarch64-scalable-linux.h"
#include "nat/linux-ptrace.h"
#include "veskstub/aarch64/linux-aarch64-low.h"
#include "veskstub/model/regcache.h"

namespace
{

// What the child tells us before it stops itself.
struct child_report
{
  uint64_t tpidr;
  int vl;
};

// A child that sets VL (0: keeps its own), reports its thread pointer and
// vector length through a pipe, and stops; killed when the test ends.
class stopped_child
{
public:
  explicit stopped_child (int vl)
  {
    int fds[2];
    EXPECT_EQ (pipe (fds), 0);
    m_pid = fork ();
    if (m_pid == 0)
      {
	ptrace (PTRACE_TRACEME, 0, nullptr, nullptr);
	if (vl != 0)
	  prctl (PR_SVE_SET_VL, vl);
	child_report r {};
	asm volatile ("mrs %0, tpidr_el0" : "=r" (r.tpidr));
	r.vl = (getauxval (AT_HWCAP) & HWCAP_SVE) != 0
	       ? prctl (PR_SVE_GET_VL) & PR_SVE_VL_LEN_MASK : 0;
	if (write (fds[1], &r, sizeof r) != sizeof r)
	  _exit (2);
	raise (SIGSTOP);
	_exit (0);
      }
    close (fds[1]);
    EXPECT_EQ (read (fds[0], &report, sizeof report), (ssize_t) sizeof report);
    close (fds[0]);
    int status;
    EXPECT_EQ (waitpid (m_pid, &status, 0), m_pid);
    EXPECT_TRUE (WIFSTOPPED (status));
  }

  ~stopped_child ()
  {
    kill (m_pid, SIGKILL);
    waitpid (m_pid, nullptr, 0);
  }

  pid_t pid () const { return m_pid; }
  child_report report {};

private:
  pid_t m_pid = -1;
};

TEST(Aarch64Regs, ThreadPointerIsTheChildsOwn)
{
  stopped_child child (0);
  test_aarch64_target target;
  CORE_ADDR addr = 0;
  EXPECT_EQ (target->low_get_thread_area (child.pid (), &addr), 0);
  EXPECT_EQ (addr, child.report.tpidr);
  EXPECT_NE (addr, 0u);
  EXPECT_EQ (target->low_get_thread_area (-1, &addr), -1);
}

TEST(Aarch64Regs, VectorLengthAsTheChildSetsIt)
{
  if ((getauxval (AT_HWCAP) & HWCAP_SVE) == 0)
    GTEST_SKIP () << "no SVE";
  for (int vl : { 16, 32, 64 })
    {
      stopped_child child (vl);
      EXPECT_EQ (aarch64_sve_get_vq (child.pid ()), (uint64_t) child.report.vl / 16)
	<< vl;
    }
}

TEST(Aarch64Regs, SveSetRoundTripsThroughTheKernel)
{
  if ((getauxval (AT_HWCAP) & HWCAP_SVE) == 0)
    GTEST_SKIP () << "no SVE";
  stopped_child child (32);
  uint64_t vq = aarch64_sve_get_vq (child.pid ());
  ASSERT_EQ (vq, 2u);
  regcache_up rc = new_register_cache
    (aarch64_linux_read_description ({ vq, false, false }));
  std::vector<unsigned char> buf (SVE_REGSET_MAX_SIZE);
  ASSERT_TRUE (vesk::ptrace_get_regset (child.pid (), NT_ARM_SVE, buf.data (),
					buf.size ()).ok ());
  aarch64_sve_regs_copy_to_reg_buf (rc.get (), buf.data ());

  // A value in the high half of z5 and in p3: the kernel must take the
  // set in the SVE layout whatever layout it handed out.
  std::vector<unsigned char> z5 (16 * vq);
  for (size_t i = 0; i < z5.size (); i++)
    z5[i] = (unsigned char) (0x40 + i);
  supply_register (rc.get (), AARCH64_SVE_Z0_REGNUM + 5, z5.data ());
  const unsigned char p3[4] = { 0x11, 0x22, 0x33, 0x44 };
  supply_register (rc.get (), AARCH64_SVE_P0_REGNUM + 3, p3);
  aarch64_sve_regs_copy_from_reg_buf (rc.get (), buf.data ());
  ASSERT_TRUE (vesk::ptrace_set_regset (child.pid (), NT_ARM_SVE, buf.data (),
					buf.size ()).ok ());

  regcache_up back = new_register_cache (rc->tdesc);
  std::vector<unsigned char> again (SVE_REGSET_MAX_SIZE);
  ASSERT_TRUE (vesk::ptrace_get_regset (child.pid (), NT_ARM_SVE, again.data (),
					again.size ()).ok ());
  aarch64_sve_regs_copy_to_reg_buf (back.get (), again.data ());
  std::vector<unsigned char> z5_back (16 * vq), p3_back (2 * vq);
  collect_register (back.get (), AARCH64_SVE_Z0_REGNUM + 5, z5_back.data ());
  collect_register (back.get (), AARCH64_SVE_P0_REGNUM + 3, p3_back.data ());
  EXPECT_EQ (z5_back, z5);
  EXPECT_EQ (memcmp (p3_back.data (), p3, sizeof p3), 0);
}

} // namespace
