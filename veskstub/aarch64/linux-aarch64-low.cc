/*
 * Implements the AArch64 Linux target for both 64-bit processes and 32-bit compat processes,
 * deciding which kind a process is from the ELF class of its executable when the architecture is
 * set up. Descriptions for 64-bit processes are built once for each combination of SVE vector
 * length, pointer authentication and MTE, and are kept in a fixed cache that can also be searched
 * backwards from a description to its features. The register-set table is chosen from the current
 * description, and before each register fetch the description is switched if the thread's vector
 * length has changed. Breakpoint, PC, siginfo and system-call hooks branch on the size of register
 * 0, which is 8 bytes for 64-bit processes and 4 for 32-bit ones; the 32-bit work is handed to the
 * aarch32 helpers.
 */
#include "veskstub/aarch64/linux-aarch64-low.h"

#include <array>
#include <asm/ptrace.h>
#include <cstring>
#include <elf.h>
#include <proc_service.h>
#include <sys/ptrace.h>

#include "nat/aarch64-linux.h"
#include "nat/aarch64-scalable-linux.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/gettext.h"
#include "veskstub/aarch64/linux-aarch32-low.h"
#include "veskstub/aarch64/linux-aarch32-tdesc.h"
#include "veskstub/linux/thread-db.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/tdesc.h"

namespace
{

// The sizes follow the kernel's user_pt_regs, which holds 31 x registers, sp, pc and pstate (34 ×
// 8 = 272), and user_fpsimd_state, which holds 32 16-byte V registers, fpsr, fpcr and padding
// (528). The PAC block holds two 8-byte masks.
constexpr int GREGS_SIZE = 272;
constexpr int FPREGS_SIZE = 528;
constexpr int PAC_MASK_SIZE = 16;
constexpr int TAGGED_ADDR_CTRL_SIZE = 8;
// current_thread_features tests these bits against the AT_HWCAP and AT_HWCAP2 words of the
// process's auxiliary vector.
constexpr uint64_t HWCAP_PACA_BIT = 1ul << 30;
constexpr uint64_t HWCAP2_MTE_BIT = 1ul << 18;

// BRK #0, as it sits in memory.
const unsigned char aarch64_breakpoint[] = { 0x00, 0x00, 0x20, 0xd4 };
constexpr uint32_t aarch64_breakpoint_insn = 0xd4200000;
// The breakpoint instruction is 4 bytes, and this is the only kind sw_breakpoint_from_kind accepts
// in 64-bit state.
constexpr int aarch64_breakpoint_kind = 4;

// The number of NAME in the cache's description, -1 when it has none.
int
optional_regno (const regcache *regcache, const char *name)
{
  // This is a linear search by name: a register's index in reg_defs is its register number, and
  // the first match wins.
  const std::vector<vesk::reg> &defs = regcache->tdesc->reg_defs;
  for (size_t i = 0; i < defs.size (); i++)
    if (strcmp (defs[i].name, name) == 0)
      return (int) i;
  return -1;
}

/* The register sets of 64-bit processes.  */

void
aarch64_fill_gregset (regcache *regcache, void *buf)
{
  user_pt_regs *regs = static_cast<user_pt_regs *> (buf);
  for (int i = 0; i < AARCH64_X_REGS_NUM; i++)
    collect_register (regcache, AARCH64_X0_REGNUM + i, &regs->regs[i]);
  collect_register (regcache, AARCH64_SP_REGNUM, &regs->sp);
  collect_register (regcache, AARCH64_PC_REGNUM, &regs->pc);
  // cpsr fills the low half of the kernel's 64-bit pstate.
  collect_register (regcache, AARCH64_CPSR_REGNUM, &regs->pstate);
}

void
aarch64_store_gregset (regcache *regcache, const void *buf)
{
  const user_pt_regs *regs = static_cast<const user_pt_regs *> (buf);
  for (int i = 0; i < AARCH64_X_REGS_NUM; i++)
    supply_register (regcache, AARCH64_X0_REGNUM + i, &regs->regs[i]);
  supply_register (regcache, AARCH64_SP_REGNUM, &regs->sp);
  supply_register (regcache, AARCH64_PC_REGNUM, &regs->pc);
  supply_register (regcache, AARCH64_CPSR_REGNUM, &regs->pstate);
}

void
aarch64_fill_fpregset (regcache *regcache, void *buf)
{
  user_fpsimd_state *regs = static_cast<user_fpsimd_state *> (buf);
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    collect_register (regcache, AARCH64_V0_REGNUM + i, &regs->vregs[i]);
  collect_register (regcache, AARCH64_FPSR_REGNUM, &regs->fpsr);
  collect_register (regcache, AARCH64_FPCR_REGNUM, &regs->fpcr);
}

void
aarch64_store_fpregset (regcache *regcache, const void *buf)
{
  const user_fpsimd_state *regs = static_cast<const user_fpsimd_state *> (buf);
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    supply_register (regcache, AARCH64_V0_REGNUM + i, &regs->vregs[i]);
  supply_register (regcache, AARCH64_FPSR_REGNUM, &regs->fpsr);
  supply_register (regcache, AARCH64_FPCR_REGNUM, &regs->fpcr);
}

void
aarch64_store_pauthregset (regcache *regcache, const void *buf)
{
  // The second 8 bytes go to the register numbered right after pauth_dmask, so the description
  // must define the two masks next to each other.
  int dmask = optional_regno (regcache, "pauth_dmask");
  if (dmask < 0)
    return;
  const unsigned char *bytes = static_cast<const unsigned char *> (buf);
  supply_register (regcache, dmask, bytes);
  supply_register (regcache, dmask + 1, bytes + 8);
}

void
aarch64_fill_mteregset (regcache *regcache, void *buf)
{
  // If the description has no tag_ctl, BUF is left as it is.
  int regno = optional_regno (regcache, "tag_ctl");
  if (regno >= 0)
    collect_register (regcache, regno, buf);
}

void
aarch64_store_mteregset (regcache *regcache, const void *buf)
{
  int regno = optional_regno (regcache, "tag_ctl");
  if (regno >= 0)
    supply_register (regcache, regno, buf);
}

void
aarch64_sve_fill (regcache *regcache, void *buf)
{
  aarch64_sve_regs_copy_from_reg_buf (regcache, buf);
}

void
aarch64_sve_store (regcache *regcache, const void *buf)
{
  aarch64_sve_regs_copy_to_reg_buf (regcache, buf);
}

#define GREGSET_ENTRY							\
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_PRSTATUS, GREGS_SIZE,	\
    GENERAL_REGS, aarch64_fill_gregset, aarch64_store_gregset }
// The masks are read-only: the kernel chooses them.
#define OPTIONAL_ENTRIES						\
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_ARM_PAC_MASK, PAC_MASK_SIZE,	\
    OPTIONAL_REGS, nullptr, aarch64_store_pauthregset },		\
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_ARM_TAGGED_ADDR_CTRL,	\
    TAGGED_ADDR_CTRL_SIZE, OPTIONAL_REGS, aarch64_fill_mteregset,	\
    aarch64_store_mteregset }
#define END_ENTRY { 0, 0, 0, -1, GENERAL_REGS, nullptr, nullptr }

// The SVE table keeps the same general, PAC and MTE entries but puts the SVE set where the FP set
// would be.
regset_info aarch64_regsets[] = {
  GREGSET_ENTRY,
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_FPREGSET, FPREGS_SIZE,
    FP_REGS, aarch64_fill_fpregset, aarch64_store_fpregset },
  OPTIONAL_ENTRIES,
  END_ENTRY,
};

regset_info aarch64_sve_regsets[] = {
  GREGSET_ENTRY,
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_ARM_SVE, SVE_REGSET_MAX_SIZE,
    EXTENDED_REGS, aarch64_sve_fill, aarch64_sve_store },
  OPTIONAL_ENTRIES,
  END_ENTRY,
};

// The count 4 covers the entries before END_ENTRY in each table.
regsets_info aarch64_regsets_info = { aarch64_regsets, 4, {} };
regsets_info aarch64_sve_regsets_info = { aarch64_sve_regsets, 4, {} };
regs_info regs_info_aarch64 = { nullptr, nullptr, &aarch64_regsets_info };
regs_info regs_info_aarch64_sve = { nullptr, nullptr,
				    &aarch64_sve_regsets_info };

/* Descriptions.  */

struct cached_description
{
  aarch64_features features;
  const target_desc *tdesc = nullptr;
};

// Indexed by (VQ, pauth, mte); filled on first request, never freed.
std::array<cached_description, (AARCH64_MAX_SVE_VQ + 1) * 2 * 2> &
description_cache ()
{
  // The slot index is (vq*2 + pauth)*2 + mte; for example, vq 2 with pauth and without MTE gives
  // (4+1)*2+0 = 10. The array size allows every vq from 0 to AARCH64_MAX_SVE_VQ.
  static std::array<cached_description, (AARCH64_MAX_SVE_VQ + 1) * 2 * 2>
    cache;
  return cache;
}

// Whether the program of PID is a 64-bit ELF file (also when it cannot be
// read: then nothing says otherwise).
bool
is_64bit_program (int pid)
{
  std::string path = string_printf ("/proc/%d/exe", pid);
  vesk_file_up f = vesk_fopen_cloexec (path.c_str (), "r");
  unsigned char ident[EI_NIDENT];
  // Only the first EI_NIDENT bytes are read. A file that is missing, short or not ELF counts as
  // 64-bit.
  if (f == nullptr || fread (ident, 1, sizeof ident, f.get ()) != sizeof ident
      || memcmp (ident, ELFMAG, SELFMAG) != 0)
    return true;
  return ident[EI_CLASS] == ELFCLASS64;
}

// The hardware-capability words of a 64-bit process, from its auxiliary
// vector; zero when it cannot be read.
struct hwcaps
{
  uint64_t hwcap = 0;
  uint64_t hwcap2 = 0;
};

hwcaps
read_hwcaps (int pid)
{
  hwcaps caps;
  std::string path = string_printf ("/proc/%d/auxv", pid);
  vesk_file_up f = vesk_fopen_cloexec (path.c_str (), "r");
  uint64_t entry[2];
  // The vector is read as pairs of 64-bit words. The loop stops at AT_NULL, at a short read or
  // when the file did not open, and a later duplicate entry overwrites an earlier one.
  while (f != nullptr && fread (entry, sizeof entry, 1, f.get ()) == 1
	 && entry[0] != AT_NULL)
    {
      if (entry[0] == AT_HWCAP)
	caps.hwcap = entry[1];
      else if (entry[0] == AT_HWCAP2)
	caps.hwcap2 = entry[1];
    }
  return caps;
}

aarch64_features
current_thread_features ()
{
  hwcaps caps = read_hwcaps (current_process ()->pid);
  aarch64_features features;
  features.vq = aarch64_sve_get_vq ((pid_t) lwpid_of (current_thread));
  features.pauth = (caps.hwcap & HWCAP_PACA_BIT) != 0;
  features.mte = (caps.hwcap2 & HWCAP2_MTE_BIT) != 0;
  return features;
}

// The program may change a thread's vector length at any time; the
// cache must be laid out for the length the kernel will hand out, or the
// vectors land in the wrong registers.
void
follow_vector_length (regcache *regcache)
{
  const aarch64_features *features
    = aarch64_description_features (regcache->tdesc);
  // Descriptions with vq 0, descriptions outside the cache, and caches that do not own their
  // register buffer are left alone.
  if (features == nullptr || features->vq == 0 || !regcache->registers_owned)
    return;
  uint64_t vq = aarch64_sve_get_vq ((pid_t) lwpid_of (current_thread));
  // For example, if the description was built for vq 2 and the thread now reports 4, the process
  // switches to the vq 4 description with the same pauth and MTE settings and the cache is re-laid
  // out. A reported 0 changes nothing.
  if (vq == 0 || vq == features->vq)
    return;
  aarch64_features now = *features;
  now.vq = vq;
  const target_desc *tdesc = aarch64_linux_read_description (now);
  current_process ()->tdesc = tdesc;
  init_register_cache (regcache, tdesc, nullptr);
}

} // namespace

// Nothing to probe: every feature is looked up per process.
std::unique_ptr<linux_process_target>
make_aarch64_linux_target (linux_target_events &events)
{
  return std::make_unique<aarch64_target> (events);
}

target_desc *
aarch64_create_description
  (const char *arch, const std::function<void (const tdesc_feature_maker &)>
   &build, const char *const *expedite)
{
  // The description is released from its owner and never freed. The features are created through
  // the callback before init_target_desc sees them together with the expedite list.
  target_desc *desc = allocate_target_description ().release ();
  set_tdesc_architecture (desc, arch);
  set_tdesc_osabi (desc, "GNU/Linux");
  build ([desc] (const char *name) { return tdesc_create_feature (desc, name); });
  init_target_desc (desc, expedite);
  return desc;
}

const target_desc *
aarch64_linux_read_description (const aarch64_features &features)
{
  // This check keeps the slot index inside the cache array.
  if (features.vq > AARCH64_MAX_SVE_VQ)
    error (_("VQ is %lu, maximum supported value is %d"),
	   (unsigned long) features.vq, AARCH64_MAX_SVE_VQ);
  cached_description &slot
    = description_cache ()[(features.vq * 2 + features.pauth) * 2
			   + features.mte];
  if (slot.tdesc == nullptr)
    {
      // The features are stored next to the description so that aarch64_description_features can
      // map it back to them.
      slot.features = features;
      slot.tdesc = aarch64_create_description
	("aarch64",
	 [&features] (const tdesc_feature_maker &make)
	   { aarch64_create_features (features, make); },
	 aarch64_expedite_regs (features.vq));
    }
  return slot.tdesc;
}

const aarch64_features *
aarch64_description_features (const target_desc *tdesc)
{
  // Empty slots also hold a null tdesc, so the null test stops a null argument from matching them.
  // Descriptions not in the cache, such as the 32-bit one, give null.
  for (const cached_description &slot : description_cache ())
    if (slot.tdesc == tdesc && tdesc != nullptr)
      return &slot.features;
  return nullptr;
}

bool
is_64bit_tdesc ()
{
  // With no thread or no description yet, the process counts as 64-bit; otherwise register 0 is 8
  // bytes for x0 and 4 for r0.
  if (current_thread == nullptr)
    return true;
  const target_desc *tdesc = current_process ()->tdesc;
  return tdesc == nullptr || register_size (tdesc, 0) == 8;
}

/* Target operations.  */

void
aarch64_target::fetch_registers (regcache *regcache, int regno)
{
  // The description is switched first, so that the fetched SVE data lands in a cache laid out for
  // the thread's current vector length.
  follow_vector_length (regcache);
  linux_process_target::fetch_registers (regcache, regno);
}

bool
aarch64_target::supports_z_point_type (char z_type)
{
  return z_type >= '0' && z_type <= '4';
}

bool
aarch64_target::supports_tracepoints ()
{
  // Tracepoints are offered only to 64-bit processes, or when no thread exists yet.
  return current_thread == nullptr || is_64bit_tdesc ();
}

bool aarch64_target::supports_fast_tracepoints () { return true; }
int aarch64_target::get_min_fast_tracepoint_insn_len () { return 4; }

int
aarch64_target::breakpoint_kind_from_pc (CORE_ADDR *pcptr)
{
  // In 64-bit state there is a single kind and *pcptr is left unchanged; the 32-bit helpers may
  // clear the Thumb bit.
  if (is_64bit_tdesc ())
    return aarch64_breakpoint_kind;
  return arm_breakpoint_kind_from_pc (pcptr);
}

int
aarch64_target::breakpoint_kind_from_current_state (CORE_ADDR *pcptr)
{
  if (is_64bit_tdesc ())
    return aarch64_breakpoint_kind;
  return arm_breakpoint_kind_from_current_state (pcptr);
}

const unsigned char *
aarch64_target::sw_breakpoint_from_kind (int kind, int *size)
{
  if (!is_64bit_tdesc ())
    return arm_sw_breakpoint_from_kind (kind, size);
  *size = sizeof aarch64_breakpoint;
  // Any other kind names an instruction this state does not have:
  // the caller refuses the breakpoint rather than plant nothing.
  return kind == aarch64_breakpoint_kind ? aarch64_breakpoint : nullptr;
}

bool aarch64_target::supports_hardware_single_step () { return true; }

/* Hooks: registers and breakpoints.  */

const regs_info *
aarch64_target::get_regs_info ()
{
  // 32-bit processes are checked first. After that, a cached description with vq above 0 selects
  // the SVE table, and anything else selects the plain one.
  if (!is_64bit_tdesc ())
    return &regs_info_aarch32;
  const target_desc *tdesc = current_target_desc ();
  const aarch64_features *features = aarch64_description_features (tdesc);
  if (features != nullptr && features->vq > 0)
    return &regs_info_aarch64_sve;
  return &regs_info_aarch64;
}

void
aarch64_target::low_arch_setup ()
{
  process_info *proc = current_process ();
  // The choice goes by the executable's ELF class, not by the thread's registers, because no
  // description exists yet to say how to read them.
  if (is_64bit_program (proc->pid))
    proc->tdesc = aarch64_linux_read_description (current_thread_features ());
  else
    proc->tdesc = aarch32_linux_read_description ();
  // Now, while the thread is stopped: in non-stop mode a later insert may
  // find every thread running.
  read_debug_reg_capacity (lwpid_of (current_thread));
}

bool
aarch64_target::low_cannot_fetch_register (int)
{
  vesk_assert_not_reached_in
    ("virtual bool aarch64_target::low_cannot_fetch_register(int)",
     "linux target op low_cannot_fetch_register is not implemented by the "
     "target");
}

bool
aarch64_target::low_cannot_store_register (int)
{
  vesk_assert_not_reached_in
    ("virtual bool aarch64_target::low_cannot_store_register(int)",
     "linux target op low_cannot_store_register is not implemented by the "
     "target");
}

bool aarch64_target::low_supports_breakpoints () { return true; }

CORE_ADDR
aarch64_target::low_get_pc (regcache *regcache)
{
  // A 32-bit PC is read into a 32-bit variable and returned zero-extended.
  if (register_size (regcache->tdesc, 0) == 8)
    {
      uint64_t pc;
      collect_register_by_name (regcache, "pc", &pc);
      return pc;
    }
  uint32_t pc;
  collect_register_by_name (regcache, "pc", &pc);
  return pc;
}

// 64-bit threads only: the general registers hold the PC.
bool
aarch64_target::low_read_pc (lwp_info *lwp, CORE_ADDR *pc)
{
  // This reads NT_PRSTATUS straight through ptrace, without the register cache, and fails for
  // 32-bit processes or processes with no description.
  const target_desc *tdesc = get_thread_process (lwp->thread)->tdesc;
  if (tdesc == nullptr || register_size (tdesc, 0) != 8)
    return false;
  user_pt_regs regs;
  if (!vesk::ptrace_get_regset ((pid_t) lwpid_of (lwp->thread), NT_PRSTATUS,
				&regs, sizeof regs).ok ())
    return false;
  *pc = regs.pc;
  return true;
}

void
aarch64_target::low_set_pc (regcache *regcache, CORE_ADDR newpc)
{
  if (register_size (regcache->tdesc, 0) == 8)
    {
      uint64_t pc = newpc;
      supply_register_by_name (regcache, "pc", &pc);
      return;
    }
  // The PC is truncated to its low 32 bits; for example, 0x100008000 becomes 0x8000.
  uint32_t pc = (uint32_t) newpc;
  supply_register_by_name (regcache, "pc", &pc);
}

bool
aarch64_target::low_breakpoint_at (CORE_ADDR where)
{
  if (!is_64bit_tdesc ())
    return arm_breakpoint_at (where);
  uint32_t insn;
  // If the memory cannot be read, no breakpoint is reported.
  if (read_memory (where, (unsigned char *) &insn, sizeof insn) != 0)
    return false;
  return insn == aarch64_breakpoint_insn;
}

/* Hooks: signals, threads, system calls.  */

bool
aarch64_target::low_siginfo_fixup (siginfo_t *native, void *inf,
				   int direction)
{
  // Returning false means no conversion was done. For 32-bit processes, direction 0 converts the
  // native siginfo into the compat layout in INF, and any other direction converts back.
  if (is_64bit_tdesc ())
    return false;
  compat_siginfo *compat = static_cast<compat_siginfo *> (inf);
  if (direction == 0)
    aarch64_compat_siginfo_from_siginfo (compat, native);
  else
    aarch64_siginfo_from_compat_siginfo (native, compat);
  return true;
}

int
aarch64_target::low_get_thread_area (int lwpid, CORE_ADDR *addrp)
{
  return aarch64_linux_read_tls (lwpid, 8, addrp) ? 0 : -1;
}

// The thread library's question for a thread's descriptor: the thread
// pointer less IDX, the bias between the two in the C library's layout.
// Without it the library maps no thread, so thread handles and
// thread-local addresses stay unknown.
extern "C" ps_err_e
ps_get_thread_area (ps_prochandle *ph, lwpid_t lwpid, int idx, void **base)
{
  // The size is 8 unless the LWP is known and its process is 32-bit. For example, a thread pointer
  // of 0x7f0000 with IDX 16 gives a base of 0x7efff0.
  int size = 8;
  if (lwp_info *lwp = thread_db_target (ph).find_lwp_pid (ptid_t (lwpid)))
    {
      const target_desc *tdesc = get_thread_process (lwp->thread)->tdesc;
      if (tdesc != nullptr && register_size (tdesc, 0) == 4)
	size = 4;
    }
  CORE_ADDR tp;
  if (!aarch64_linux_read_tls (lwpid, size, &tp))
    return PS_ERR;
  *base = reinterpret_cast<void *> (static_cast<uintptr_t> (tp - idx));
  return PS_OK;
}

bool aarch64_target::low_supports_range_stepping () { return true; }
bool aarch64_target::low_supports_catch_syscall () { return true; }

void
aarch64_target::low_get_syscall_trapinfo (regcache *regcache, int *sysno)
{
  if (register_size (regcache->tdesc, 0) == 8)
    {
      // Only the low 32 bits of x8 are kept; for example, 0xffffffff00000040 gives 64. In 32-bit
      // processes the number is taken from r7.
      uint64_t x8;
      collect_register_by_name (regcache, "x8", &x8);
      *sysno = (int) (uint32_t) x8;
      return;
    }
  uint32_t r7;
  collect_register_by_name (regcache, "r7", &r7);
  *sysno = (int) r7;
}
