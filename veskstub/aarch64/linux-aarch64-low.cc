#include "veskstub/aarch64/linux-aarch64-low.h"

#include <asm/ptrace.h>
#include <cstring>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/tdesc.h"

namespace
{

const int num_x_regs = 31;
const int sp_regnum = 31;
const int pc_regnum = 32;
const int cpsr_regnum = 33;

// BRK #0, as it sits in memory.
const unsigned char aarch64_breakpoint[] = { 0x00, 0x00, 0x20, 0xd4 };
const uint32_t aarch64_breakpoint_insn = 0xd4200000;

const char *const expedite_regs[] = { "x29", "sp", "pc", nullptr };

void
aarch64_fill_gregset (regcache *regcache, void *buf)
{
  user_pt_regs *regs = static_cast<user_pt_regs *> (buf);
  for (int i = 0; i < num_x_regs; i++)
    collect_register (regcache, i, &regs->regs[i]);
  collect_register (regcache, sp_regnum, &regs->sp);
  collect_register (regcache, pc_regnum, &regs->pc);
  uint32_t cpsr;
  collect_register (regcache, cpsr_regnum, &cpsr);
  regs->pstate = cpsr;
}

void
aarch64_store_gregset (regcache *regcache, const void *buf)
{
  const user_pt_regs *regs = static_cast<const user_pt_regs *> (buf);
  for (int i = 0; i < num_x_regs; i++)
    supply_register (regcache, i, &regs->regs[i]);
  supply_register (regcache, sp_regnum, &regs->sp);
  supply_register (regcache, pc_regnum, &regs->pc);
  uint32_t cpsr = (uint32_t) regs->pstate;
  supply_register (regcache, cpsr_regnum, &cpsr);
}

regset_info aarch64_regsets[] = {
  { PTRACE_GETREGSET, PTRACE_SETREGSET, NT_PRSTATUS, sizeof (user_pt_regs),
    GENERAL_REGS, aarch64_fill_gregset, aarch64_store_gregset },
  { 0, 0, 0, -1, GENERAL_REGS, nullptr, nullptr },
};

regsets_info aarch64_regsets_info = { aarch64_regsets, 1, {} };

regs_info aarch64_regs_info = { nullptr, nullptr, &aarch64_regsets_info };

// Whether the program of PID is a 64-bit ELF file (also when it cannot be
// read: then nothing says otherwise).
bool
is_64bit_program (int pid)
{
  std::string path = string_printf ("/proc/%d/exe", pid);
  vesk_file_up f = vesk_fopen_cloexec (path.c_str (), "r");
  unsigned char ident[EI_NIDENT];
  if (f == nullptr || fread (ident, 1, sizeof ident, f.get ()) != sizeof ident
      || memcmp (ident, ELFMAG, SELFMAG) != 0)
    return true;
  return ident[EI_CLASS] == ELFCLASS64;
}

aarch64_target the_aarch64_target;

} // namespace

linux_process_target *the_linux_target = &the_aarch64_target;

// Nothing to probe yet: the core registers need no kernel feature.
void
initialize_low_arch ()
{
}

const target_desc *
aarch64_core_description ()
{
  static target_desc *tdesc = []
    {
      target_desc *desc = allocate_target_description ().release ();
      set_tdesc_architecture (desc, "aarch64");
      set_tdesc_osabi (desc, "GNU/Linux");
      tdesc_feature *core = tdesc_create_feature (desc,
						  "org.gnu.gdb.aarch64.core");
      for (int i = 0; i < num_x_regs; i++)
	tdesc_create_reg (core, string_printf ("x%d", i).c_str (), i, 1,
			  nullptr, 64, "int");
      tdesc_create_reg (core, "sp", sp_regnum, 1, nullptr, 64, "data_ptr");
      tdesc_create_reg (core, "pc", pc_regnum, 1, nullptr, 64, "code_ptr");
      tdesc_create_reg (core, "cpsr", cpsr_regnum, 1, nullptr, 32, "int");
      init_target_desc (desc, expedite_regs);
      return desc;
    } ();
  return tdesc;
}

const regs_info *
aarch64_target::get_regs_info ()
{
  return &aarch64_regs_info;
}

void
aarch64_target::low_arch_setup ()
{
  process_info *proc = current_process ();
  if (!is_64bit_program (proc->pid))
    error (_("Debugging 32-bit process %d is not supported yet"), proc->pid);
  proc->tdesc = aarch64_core_description ();
}

bool
aarch64_target::low_cannot_fetch_register (int)
{
  internal_error (__FILE__, __LINE__,
		  "registers are transferred by sets only; one-word "
		  "transfers are not supported yet");
}

bool
aarch64_target::low_cannot_store_register (int)
{
  internal_error (__FILE__, __LINE__,
		  "registers are transferred by sets only; one-word "
		  "transfers are not supported yet");
}

bool aarch64_target::low_supports_breakpoints () { return true; }

CORE_ADDR
aarch64_target::low_get_pc (regcache *regcache)
{
  uint64_t pc;
  collect_register_by_name (regcache, "pc", &pc);
  return pc;
}

void
aarch64_target::low_set_pc (regcache *regcache, CORE_ADDR newpc)
{
  uint64_t pc = newpc;
  supply_register_by_name (regcache, "pc", &pc);
}

bool
aarch64_target::low_breakpoint_at (CORE_ADDR where)
{
  uint32_t insn;
  if (read_memory (where, (unsigned char *) &insn, sizeof insn) != 0)
    return false;
  return insn == aarch64_breakpoint_insn;
}

const unsigned char *
aarch64_target::sw_breakpoint_from_kind (int, int *size)
{
  *size = sizeof aarch64_breakpoint;
  return aarch64_breakpoint;
}

bool aarch64_target::supports_hardware_single_step () { return true; }
