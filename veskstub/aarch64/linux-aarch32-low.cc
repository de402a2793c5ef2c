// Register sets and breakpoints of 32-bit (compat) processes.
#include "veskstub/aarch64/linux-aarch32-low.h"

#include <cstring>
#include <elf.h>
#include <sys/ptrace.h>

#include "arch/aarch32.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"

namespace
{

// Eighteen 4-byte words make up the kernel's general register block, and the CPSR sits in word 16.
constexpr int GREGS_SIZE = 18 * 4;
constexpr int VFP_SIZE = 32 * 8 + 4;
constexpr int CPSR_WORD = 16;
// Bits 20-23 of the kernel's word are not the program's status (the
// kernel keeps its own state there): a write keeps them, a read hides them.
constexpr uint32_t CPSR_KERNEL_BITS = 0x00f00000;
constexpr uint32_t CPSR_THUMB = 1u << 5;

// The CPSR is merged with the word already in BUF, so BUF must hold the kernel's current block
// before the fill. For example, a CPSR of 0x60f00010 and a kernel word of 0x00200000 give
// 0x60200010.
void
arm_fill_gregset (regcache *regcache, void *buf)
{
  uint32_t *words = static_cast<uint32_t *> (buf);
  for (int i = 0; i < ARM_CORE_REGS_NUM; i++)
    collect_register (regcache, i, &words[i]);
  uint32_t cpsr;
  collect_register (regcache, ARM_CPSR_REGNUM, &cpsr);
  words[CPSR_WORD] = (cpsr & ~CPSR_KERNEL_BITS)
		     | (words[CPSR_WORD] & CPSR_KERNEL_BITS);
}

void
arm_store_gregset (regcache *regcache, const void *buf)
{
  const uint32_t *words = static_cast<const uint32_t *> (buf);
  for (int i = 0; i < ARM_CORE_REGS_NUM; i++)
    supply_register (regcache, i, &words[i]);
  // The register numbers between the core registers and the CPSR have nothing in the kernel block,
  // so they are supplied as zero and not left stale.
  for (int i = ARM_CORE_REGS_NUM; i < ARM_CPSR_REGNUM; i++)
    supply_register_zeroed (regcache, i);
  uint32_t cpsr = words[CPSR_WORD] & ~CPSR_KERNEL_BITS;
  supply_register (regcache, ARM_CPSR_REGNUM, &cpsr);
}

// D registers are 8 bytes each, laid out in order, and FPSCR follows right after the last one,
// which is the offset VFP_SIZE's "+ 4" allows for.
void
arm_fill_vfpregset (regcache *regcache, void *buf)
{
  unsigned char *bytes = static_cast<unsigned char *> (buf);
  for (int i = 0; i < ARM_D_REGS_NUM; i++)
    collect_register (regcache, ARM_D0_REGNUM + i, bytes + 8 * i);
  collect_register (regcache, ARM_FPSCR_REGNUM, bytes + 8 * ARM_D_REGS_NUM);
}

void
arm_store_vfpregset (regcache *regcache, const void *buf)
{
  const unsigned char *bytes = static_cast<const unsigned char *> (buf);
  for (int i = 0; i < ARM_D_REGS_NUM; i++)
    supply_register (regcache, ARM_D0_REGNUM + i, bytes + 8 * i);
  supply_register (regcache, ARM_FPSCR_REGNUM, bytes + 8 * ARM_D_REGS_NUM);
}

regset_info aarch32_regsets[] = {
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_PRSTATUS, GREGS_SIZE,
    GENERAL_REGS, arm_fill_gregset, arm_store_gregset },
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_ARM_VFP, VFP_SIZE,
    EXTENDED_REGS, arm_fill_vfpregset, arm_store_vfpregset },
  { 0, 0, 0, -1, GENERAL_REGS, nullptr, nullptr },
};

// The count 2 covers the two real entries and leaves out the terminating entry of size -1.
regsets_info aarch32_regsets_info = { aarch32_regsets, 2, {} };

const unsigned char thumb_breakpoint[] = { 0x01, 0xde };
const unsigned char thumb2_breakpoint[] = { 0xf0, 0xf7, 0x00, 0xa0 };
const unsigned char arm_breakpoint[] = { 0xf0, 0x01, 0xf0, 0xe7 };

constexpr uint16_t THUMB_BKPT = 0xde01;
constexpr uint16_t THUMB2_BKPT_FIRST = 0xf7f0;
constexpr uint16_t THUMB2_BKPT_SECOND = 0xa000;
constexpr uint32_t ARM_BKPT = 0xe7f001f0;
constexpr uint32_t ARM_EABI_BKPT = 0xef9f0001;

// Bit 5 of the CPSR in the thread's register cache gives the state; passing 1 to
// get_thread_regcache asks for a filled cache.
bool
current_thread_is_thumb ()
{
  uint32_t cpsr;
  collect_register_by_name (get_thread_regcache (current_thread, 1), "cpsr",
			    &cpsr);
  return (cpsr & CPSR_THUMB) != 0;
}

// This reads sizeof (T) bytes in host byte order and succeeds only when read_memory returns 0.
template <typename T>
bool
read_raw (CORE_ADDR where, T *value)
{
  return the_target->read_memory (where, (unsigned char *) value,
				  sizeof *value) == 0;
}

// A 32-bit Thumb instruction starts with a halfword whose top three bits
// are set and whose bits 11-12 are not both clear.
bool
starts_thumb2_insn (uint16_t halfword)
{
  // For example, 0xf7f0 passes both tests and starts a 32-bit instruction, while 0xde01 fails the
  // first test (0xde01 & 0xe000 is 0xc000), so it is a 16-bit one.
  return (halfword & 0xe000) == 0xe000 && (halfword & 0x1800) != 0;
}

int
thumb_kind_at (CORE_ADDR pc)
{
  uint16_t halfword;
  // If the halfword cannot be read, the 16-bit Thumb kind is returned.
  if (target_read_memory (pc, (unsigned char *) &halfword,
			  sizeof halfword) != 0)
    return ARM_BP_KIND_THUMB;
  return starts_thumb2_insn (halfword) ? ARM_BP_KIND_THUMB2
				       : ARM_BP_KIND_THUMB;
}

int
kind_from_pc (CORE_ADDR *pcptr, bool thumb_state)
{
  // Bit 0 of the address marks Thumb code and is always cleared. For example, 0x8001 is treated as
  // Thumb, becomes 0x8000, and the halfword at 0x8000 decides between the 16-bit and 32-bit kinds.
  bool thumb = thumb_state || (*pcptr & 1) != 0;
  *pcptr &= ~(CORE_ADDR) 1;
  return thumb ? thumb_kind_at (*pcptr) : ARM_BP_KIND_ARM;
}

} // namespace

regs_info regs_info_aarch32 = { nullptr, nullptr, &aarch32_regsets_info };

bool
arm_breakpoint_at (CORE_ADDR where)
{
  if (current_thread_is_thumb ())
    {
      uint16_t first, second;
      if (!read_raw (where, &first))
	return false;
      if (first == THUMB_BKPT)
	return true;
      // The second halfword is read only when the first one matches the start of the 32-bit Thumb
      // breakpoint.
      return first == THUMB2_BKPT_FIRST && read_raw (where + 2, &second)
	     && second == THUMB2_BKPT_SECOND;
    }
  uint32_t insn;
  // ARM state accepts either of the two 32-bit encodings.
  return read_raw (where, &insn) && (insn == ARM_BKPT || insn == ARM_EABI_BKPT);
}

int
arm_breakpoint_kind_from_pc (CORE_ADDR *pcptr)
{
  return kind_from_pc (pcptr, false);
}

int
arm_breakpoint_kind_from_current_state (CORE_ADDR *pcptr)
{
  return kind_from_pc (pcptr, current_thread_is_thumb ());
}

const unsigned char *
arm_sw_breakpoint_from_kind (int kind, int *size)
{
  *size = 4;
  // *size is already 4, so only the 16-bit Thumb kind has to change it.
  switch (kind)
    {
    case ARM_BP_KIND_THUMB:
      *size = sizeof thumb_breakpoint;
      return thumb_breakpoint;
    case ARM_BP_KIND_THUMB2:
      return thumb2_breakpoint;
    case ARM_BP_KIND_ARM:
      return arm_breakpoint;
    default:
      return nullptr;
    }
}
