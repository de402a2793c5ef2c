// The AArch64 register-set conversions: the SVE set in both layouts and
// both directions with its header checks, 32-bit signal information, and
// the breakpoint instructions by kind.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "arch/aarch64.h"
#include "nat/aarch64-linux.h"
#include "nat/aarch64-scalable-linux.h"
#include "vesklib/common-exceptions.h"
#include "aarch64-target.h"
#include "veskstub/aarch64/linux-aarch32-low.h"
#include "veskstub/aarch64/linux-aarch64-low.h"
#include "veskstub/model/regcache.h"

namespace
{

using bytes = std::vector<unsigned char>;

// Vector length in 16-byte units, so buffers below use a VL of 32 bytes.
constexpr uint64_t VQ = 2;

// A kernel buffer of the largest size with a header for VL and FLAGS;
// every byte after the header holds a value derived from its offset.
bytes
kernel_buffer (uint16_t vl, uint16_t flags)
{
  bytes buf (SVE_REGSET_MAX_SIZE, 0);
  uint64_t vq = vl / 16;
  sve_header header {};
  header.vl = vl;
  header.max_vl = 256;
  header.flags = flags;
  // The SVE layout ends 16 bytes past the FPSR offset; the FPSIMD layout has a fixed size.
  header.size = (flags & SVE_HEADER_FLAG_SVE) != 0
		? sve_fpsr_offset (vq) + 16 : SVE_FPSIMD_SIZE;
  memcpy (buf.data (), &header, sizeof header);
  // Every byte after the header is i * 7 + 1, truncated to a byte, so neighbouring bytes differ
  // and a slice read from the wrong offset shows up in the comparison.
  for (size_t i = SVE_HEADER_SIZE; i < header.size; i++)
    buf[i] = (unsigned char) (i * 7 + 1);
  return buf;
}

bytes
slice (const bytes &buf, size_t offset, size_t len)
{
  // Takes no bounds check; offset plus len must stay within buf.
  return bytes (buf.begin () + offset, buf.begin () + offset + len);
}

bytes
reg_value (regcache *rc, int regno)
{
  // Sized by the cache's own register size, so Z and P values have the length that the cache's VQ
  // gives.
  bytes value (regcache_register_size (rc, regno));
  collect_register (rc, regno, value.data ());
  return value;
}

sve_header
header_of (const bytes &buf)
{
  sve_header header;
  memcpy (&header, buf.data (), sizeof header);
  return header;
}

// A cache laid out for VQ, every register unavailable.
regcache_up
sve_cache ()
{
  return new_register_cache (aarch64_linux_read_description ({ VQ, false,
								false }));
}

bytes
block_of (const regcache_up &rc)
{
  // The raw register block, registers_size bytes, used to prove that a refused conversion changed
  // nothing.
  return bytes (rc->registers, rc->registers + rc->tdesc->registers_size);
}

class SveConversion : public testing::Test
{
protected:
  regcache_up rc = sve_cache ();
  const int fpsr_off = sve_fpsr_offset (VQ);
};

// SVE layout after the 16-byte header: 32 Z registers of 16*VQ bytes, then 16 P registers of 2*VQ
// bytes from 16 + 512*VQ, then FFR at 16 + 544*VQ. With VQ 2, z5 starts at 176, p0 at 1040 and ffr
// at 1104.
TEST_F(SveConversion, SveLayoutIntoTheCache)
{
  bytes buf = kernel_buffer (16 * VQ, SVE_HEADER_FLAG_SVE);
  aarch64_sve_regs_copy_to_reg_buf (rc.get (), buf.data ());
  for (int i : { 0, 5, 31 })
    EXPECT_EQ (reg_value (rc.get (), AARCH64_SVE_Z0_REGNUM + i),
	       slice (buf, 16 + 16 * VQ * i, 16 * VQ)) << "z" << i;
  for (int i : { 0, 15 })
    EXPECT_EQ (reg_value (rc.get (), AARCH64_SVE_P0_REGNUM + i),
	       slice (buf, 16 + 512 * VQ + 2 * VQ * i, 2 * VQ)) << "p" << i;
  EXPECT_EQ (reg_value (rc.get (), AARCH64_SVE_FFR_REGNUM),
	     slice (buf, 16 + 544 * VQ, 2 * VQ));
  EXPECT_EQ (reg_value (rc.get (), AARCH64_FPSR_REGNUM),
	     slice (buf, fpsr_off, 4));
  EXPECT_EQ (reg_value (rc.get (), AARCH64_FPCR_REGNUM),
	     slice (buf, fpsr_off + 4, 4));
  uint64_t vg;
  collect_register (rc.get (), AARCH64_SVE_VG_REGNUM, &vg);
  // VG counts 8-byte units, so 32 bytes give 4.
  EXPECT_EQ (vg, 2 * VQ);
}

// In the FPSIMD layout the 16-byte V registers start at 16, and FPSR and FPCR follow at 16 + 32*16
// = 528 and 532. Each Z register receives its V value in its low 16 bytes with the rest zero, and
// P and FFR become all zeros.
TEST_F(SveConversion, FpsimdLayoutIntoTheCacheIsWidenedWithZeros)
{
  bytes buf = kernel_buffer (16 * VQ, 0);
  aarch64_sve_regs_copy_to_reg_buf (rc.get (), buf.data ());
  for (int i : { 0, 7, 31 })
    {
      bytes want = slice (buf, 16 + 16 * i, 16);
      want.resize (16 * VQ, 0);
      EXPECT_EQ (reg_value (rc.get (), AARCH64_SVE_Z0_REGNUM + i), want)
	<< "z" << i;
    }
  EXPECT_EQ (reg_value (rc.get (), AARCH64_SVE_P0_REGNUM + 3),
	     bytes (2 * VQ, 0));
  EXPECT_EQ (reg_value (rc.get (), AARCH64_SVE_FFR_REGNUM), bytes (2 * VQ, 0));
  EXPECT_EQ (reg_value (rc.get (), AARCH64_FPSR_REGNUM), slice (buf, 528, 4));
  EXPECT_EQ (reg_value (rc.get (), AARCH64_FPCR_REGNUM), slice (buf, 532, 4));
}

struct bad_header_case
{
  const char *name;
  uint16_t vl;
  uint16_t flags;
  // Added to the size the header would otherwise carry, to make it inconsistent.
  int size_change;
};

class SveBadHeader : public testing::TestWithParam<bad_header_case>
{
};

// The cache is first filled from a good buffer, so a partial write by a refused call changes the
// block and is caught. Each bad header must be refused in both directions with the same message.
TEST_P(SveBadHeader, RefusedBothWaysAndNothingChanges)
{
  const bad_header_case &c = GetParam ();
  regcache_up rc = sve_cache ();
  bytes good = kernel_buffer (16 * VQ, SVE_HEADER_FLAG_SVE);
  aarch64_sve_regs_copy_to_reg_buf (rc.get (), good.data ());
  const bytes before = block_of (rc);

  bytes buf = kernel_buffer (16 * VQ, c.flags);
  sve_header header = header_of (buf);
  header.vl = c.vl;
  header.size += c.size_change;
  memcpy (buf.data (), &header, sizeof header);
  // Kept to show that the refused copy out of the cache wrote nothing into the kernel buffer.
  const bytes kernel = buf;

  for (bool into_cache : { true, false })
    {
      try
	{
	  if (into_cache)
	    aarch64_sve_regs_copy_to_reg_buf (rc.get (), buf.data ());
	  else
	    aarch64_sve_regs_copy_from_reg_buf (rc.get (), buf.data ());
	  ADD_FAILURE () << "accepted, into_cache " << into_cache;
	}
      catch (const vesk_exception_error &ex)
	{
	  EXPECT_STREQ (ex.what (), "Invalid SVE header from kernel.");
	}
      EXPECT_EQ (block_of (rc), before);
      EXPECT_EQ (buf, kernel);
    }
}

const bad_header_case bad_header_cases[] = {
  { "ZeroLength", 0, SVE_HEADER_FLAG_SVE, 0 },
  { "NotAMultipleOf16", 24, SVE_HEADER_FLAG_SVE, 0 },
  { "BeyondTheArchitecture", 8208, SVE_HEADER_FLAG_SVE, 0 },
  { "SveSizeOff", 16 * VQ, SVE_HEADER_FLAG_SVE, 16 },
  { "FpsimdSizeOff", 16 * VQ, 0, -4 },
  // Valid by itself, but not the length the cache is laid out for.
  { "OtherVectorLength", 16 * (VQ + 1), SVE_HEADER_FLAG_SVE, 544 },
};

INSTANTIATE_TEST_SUITE_P (Headers, SveBadHeader,
			  testing::ValuesIn (bad_header_cases),
			  [] (const auto &info) { return info.param.name; });

// The debugger's change to the cache, and the layout the kernel must get.
struct write_back_case
{
  const char *name;
  int regno;
  int byte;
  bool sve_layout;
};

class SveWriteBack : public testing::TestWithParam<write_back_case>
{
};

// The kernel buffer starts in FPSIMD layout and one byte of one register is flipped. If the change
// fits in the low 16 bytes of a Z register, the buffer keeps its layout and only that byte
// differs. Otherwise it is rewritten in the SVE layout for the cache's VQ.
TEST_P(SveWriteBack, FpsimdBufferKeepsItsLayoutUnlessItCannotCarryTheValues)
{
  const write_back_case &c = GetParam ();
  regcache_up rc = sve_cache ();
  const bytes kernel = kernel_buffer (16 * VQ, 0);
  aarch64_sve_regs_copy_to_reg_buf (rc.get (), kernel.data ());
  bytes value = reg_value (rc.get (), c.regno);
  // XOR with 0xa5 changes the byte whatever value it had.
  value[c.byte] ^= 0xa5;
  supply_register (rc.get (), c.regno, value.data ());

  bytes buf = kernel;
  aarch64_sve_regs_copy_from_reg_buf (rc.get (), buf.data ());
  sve_header header = header_of (buf);
  const int fpsr_off = sve_fpsr_offset (VQ);
  if (!c.sve_layout)
    {
      EXPECT_EQ (header.flags & SVE_HEADER_FLAG_SVE, 0);
      bytes want = kernel;
      // z5's V slot in the FPSIMD layout starts at 16 + 16*5.
      want[16 + 16 * 5 + c.byte] ^= 0xa5;
      EXPECT_EQ (buf, want);
      return;
    }
  EXPECT_EQ (header.flags & SVE_HEADER_FLAG_SVE, SVE_HEADER_FLAG_SVE);
  EXPECT_EQ (header.size, (uint32_t) fpsr_off + 16);
  EXPECT_EQ (header.vl, 16 * VQ);
  // Every vector moved to its z slot, the status words to theirs, and the
  // changed register is there in full.
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    EXPECT_EQ (slice (buf, 16 + 16 * VQ * i, 16 * VQ),
	       reg_value (rc.get (), AARCH64_SVE_Z0_REGNUM + i)) << "z" << i;
  // The bound includes FFR, which follows p15 both in register numbers and in the buffer at 16 +
  // 544*VQ.
  for (int i = 0; i <= AARCH64_SVE_P_REGS_NUM; i++)
    EXPECT_EQ (slice (buf, 16 + 512 * VQ + 2 * VQ * i, 2 * VQ),
	       reg_value (rc.get (), AARCH64_SVE_P0_REGNUM + i)) << "p" << i;
  // FPSR and FPCR move from FPSIMD offset 528 to the SVE offset.
  EXPECT_EQ (slice (buf, fpsr_off, 8), slice (kernel, 528, 8));

  // Read back, the kernel's SVE buffer gives the cache it came from.
  regcache_up again = new_register_cache (rc->tdesc);
  aarch64_sve_regs_copy_to_reg_buf (again.get (), buf.data ());
  EXPECT_EQ (block_of (again), block_of (rc));
}

// Byte 3 of z5 fits in its V slot, byte 20 does not, and P and FFR have no FPSIMD slot at all.
const write_back_case write_back_cases[] = {
  { "LowBitsOfZ5", AARCH64_SVE_Z0_REGNUM + 5, 3, false },
  { "HighBitsOfZ5", AARCH64_SVE_Z0_REGNUM + 5, 20, true },
  { "P3", AARCH64_SVE_P0_REGNUM + 3, 1, true },
  { "Ffr", AARCH64_SVE_FFR_REGNUM, 0, true },
};

INSTANTIATE_TEST_SUITE_P (Changes, SveWriteBack,
			  testing::ValuesIn (write_back_cases),
			  [] (const auto &info) { return info.param.name; });

// z2 is made unavailable by supplying null, and the output buffer has every byte after the header
// changed by XOR with 0x3c. z1 must carry the cache's new value, while z2's slot keeps whatever
// the buffer already held.
TEST_F(SveConversion, SveBufferKeepsTheSlotsOfUnavailableRegisters)
{
  bytes buf = kernel_buffer (16 * VQ, SVE_HEADER_FLAG_SVE);
  aarch64_sve_regs_copy_to_reg_buf (rc.get (), buf.data ());
  bytes z1 = reg_value (rc.get (), AARCH64_SVE_Z0_REGNUM + 1);
  z1[0] ^= 0xff;
  supply_register (rc.get (), AARCH64_SVE_Z0_REGNUM + 1, z1.data ());
  supply_register (rc.get (), AARCH64_SVE_Z0_REGNUM + 2, nullptr);
  bytes fresh = kernel_buffer (16 * VQ, SVE_HEADER_FLAG_SVE);
  for (size_t i = 16; i < fresh.size (); i++)
    fresh[i] ^= 0x3c;
  bytes out = fresh;
  aarch64_sve_regs_copy_from_reg_buf (rc.get (), out.data ());
  EXPECT_EQ (slice (out, 16 + 16 * VQ, 16 * VQ), z1);
  EXPECT_EQ (slice (out, 16 + 32 * VQ, 16 * VQ),
	     slice (fresh, 16 + 32 * VQ, 16 * VQ));
}

/* Signal information of 32-bit processes.  */

struct siginfo_case
{
  const char *name;
  int signo;
  int code;
  // Sets the signal-specific fields on a zeroed native siginfo.
  void (*fill) (siginfo_t *);
  // Checks those fields in the narrowed union.
  void (*check) (const compat_siginfo &);
};

const siginfo_case siginfo_cases[] = {
  { "SentByUser", SIGTERM, SI_USER,
    [] (siginfo_t *s) { s->si_pid = 77; s->si_uid = 1000; },
    [] (const compat_siginfo &c)
      { EXPECT_EQ (c.fields.kill.pid, 77); EXPECT_EQ (c.fields.kill.uid, 1000u); } },
  { "Timer", SIGALRM, SI_TIMER,
    [] (siginfo_t *s)
      { s->si_timerid = 3; s->si_overrun = 9; s->si_value.sival_int = -2; },
    [] (const compat_siginfo &c)
      { EXPECT_EQ (c.fields.timer.tid, 3); EXPECT_EQ (c.fields.timer.overrun, 9);
	EXPECT_EQ (c.fields.timer.value, -2); } },
  { "Queued", SIGUSR1, SI_QUEUE,
    [] (siginfo_t *s) { s->si_pid = 5; s->si_uid = 6; s->si_value.sival_int = 0x1234; },
    [] (const compat_siginfo &c)
      { EXPECT_EQ (c.fields.kill.pid, 5); EXPECT_EQ (c.fields.kill.value, 0x1234); } },
  { "SegvAddress", SIGSEGV, SEGV_MAPERR,
    [] (siginfo_t *s) { s->si_addr = reinterpret_cast<void *> (0xfffff00cul); },
    [] (const compat_siginfo &c) { EXPECT_EQ (c.fields.fault.addr, 0xfffff00cu); } },
  { "ChildTimesAreSigned", SIGCHLD, CLD_EXITED,
    [] (siginfo_t *s)
      { s->si_pid = 40; s->si_uid = 2; s->si_status = 3; s->si_utime = -5;
	s->si_stime = 6; },
    [] (const compat_siginfo &c)
      { EXPECT_EQ (c.fields.chld.pid, 40); EXPECT_EQ (c.fields.chld.status, 3);
	EXPECT_EQ (c.fields.chld.utime, -5); EXPECT_EQ (c.fields.chld.stime, 6); } },
  { "PollBandIsSigned", SIGPOLL, POLL_IN,
    [] (siginfo_t *s) { s->si_band = -7; s->si_fd = 4; },
    [] (const compat_siginfo &c)
      { EXPECT_EQ (c.fields.poll.band, -7); EXPECT_EQ (c.fields.poll.fd, 4); } },
};

class CompatSiginfo : public testing::TestWithParam<siginfo_case>
{
};

// The native value is zeroed so that the final memcmp also covers padding. Both conversion targets
// start as 0xee, so any byte a conversion leaves unwritten breaks a comparison. Widening back must
// reproduce the native value exactly.
TEST_P(CompatSiginfo, NarrowsAtOffsetTwelveAndWidensBack)
{
  const siginfo_case &c = GetParam ();
  siginfo_t native;
  memset (&native, 0, sizeof native);
  native.si_signo = c.signo;
  native.si_errno = 11;
  native.si_code = c.code;
  c.fill (&native);

  compat_siginfo compat;
  memset (&compat, 0xee, sizeof compat);
  aarch64_compat_siginfo_from_siginfo (&compat, &native);
  EXPECT_EQ (compat.si_signo, c.signo);
  EXPECT_EQ (compat.si_errno, 11);
  EXPECT_EQ (compat.si_code, c.code);
  // The union follows the three 4-byte fields signo, errno and code.
  EXPECT_EQ ((char *) &compat.fields - (char *) &compat, 12);
  c.check (compat);

  siginfo_t back;
  memset (&back, 0xee, sizeof back);
  aarch64_siginfo_from_compat_siginfo (&back, &compat);
  EXPECT_EQ (memcmp (&back, &native, sizeof native), 0);
}

INSTANTIATE_TEST_SUITE_P (Kinds, CompatSiginfo, testing::ValuesIn (siginfo_cases),
			  [] (const auto &info) { return info.param.name; });

// With SI_USER, widening still copies the child status and times for SIGCHLD, not just the
// sender's pid and uid.
TEST(CompatSiginfoWidening, UserSentChildSignalAlsoGetsTheChildFields)
{
  compat_siginfo compat {};
  compat.si_signo = SIGCHLD;
  compat.si_code = SI_USER;
  compat.fields.chld.pid = 9;
  compat.fields.chld.uid = 8;
  compat.fields.chld.status = 7;
  compat.fields.chld.utime = -1;
  siginfo_t native;
  aarch64_siginfo_from_compat_siginfo (&native, &compat);
  EXPECT_EQ (native.si_pid, 9);
  EXPECT_EQ (native.si_uid, 8u);
  EXPECT_EQ (native.si_status, 7);
  EXPECT_EQ (native.si_utime, -1);
}

/* Breakpoint instructions.  */

struct kind_case
{
  int kind;
  bytes insn;			// Empty: no instruction.
};

// The size must equal the instruction's byte count. Kinds 1 and 5 have no instruction, yet size is
// still set to 4.
TEST(BreakpointKinds, ThirtyTwoBitInstructionsByKind)
{
  const kind_case cases[] = {
    { 1, {} },
    { 2, { 0x01, 0xde } },
    { 3, { 0xf0, 0xf7, 0x00, 0xa0 } },
    { 4, { 0xf0, 0x01, 0xf0, 0xe7 } },
    { 5, {} },
  };
  for (const kind_case &c : cases)
    {
      int size = -1;
      const unsigned char *insn = arm_sw_breakpoint_from_kind (c.kind, &size);
      if (c.insn.empty ())
	{
	  EXPECT_EQ (insn, nullptr) << c.kind;
	  EXPECT_EQ (size, 4) << c.kind;
	  continue;
	}
      ASSERT_NE (insn, nullptr) << c.kind;
      EXPECT_EQ (bytes (insn, insn + size), c.insn) << c.kind;
    }
}

// Only kind 4 yields the 4-byte instruction; every other kind, including 0 and 8, returns null.
TEST(BreakpointKinds, SixtyFourBitKnowsOnlyKindFour)
{
  // No thread selected: the server's own (64-bit) state.
  test_aarch64_target target;
  for (int kind : { 0, 1, 2, 3, 4, 5, 8 })
    {
      int size = -1;
      const unsigned char *insn
	= target->sw_breakpoint_from_kind (kind, &size);
      if (kind != 4)
	{
	  EXPECT_EQ (insn, nullptr) << kind;
	  continue;
	}
      ASSERT_NE (insn, nullptr);
      EXPECT_EQ (bytes (insn, insn + size),
		 (bytes { 0x00, 0x00, 0x20, 0xd4 }));
    }
}

TEST(SyscallTrap, SixtyFourBitTakesTheLowHalfOfX8)
{
  regcache_up rc = new_register_cache
    (aarch64_linux_read_description ({ 0, false, false }));
  // Bit 32 is set, and only the low 32 bits of x8 become the syscall number, giving 0x40.
  uint64_t x8 = 0x100000040ull;
  supply_register (rc.get (), 8, &x8);
  int sysno = -1;
  test_aarch64_target target;
  target->low_get_syscall_trapinfo (rc.get (), &sysno);
  EXPECT_EQ (sysno, 0x40);
}

} // namespace
