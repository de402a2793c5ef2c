// The AArch64 specialisation of the Linux target.  So far it knows the
// general registers (NT_PRSTATUS) and the core target description: enough
// to start, attach, stop, step and show where a thread stopped.  Range
// stepping is not offered yet.  The
// floating-point, vector, pointer-authentication and tag registers,
// hardware breakpoints and 32-bit processes come later and are refused
// with a clear message until then.
#ifndef VESKSTUB_AARCH64_LINUX_AARCH64_LOW_H
#define VESKSTUB_AARCH64_LINUX_AARCH64_LOW_H

#include "veskstub/linux/linux-low.h"

class aarch64_target final : public linux_process_target
{
public:
  const regs_info *get_regs_info () override;
  const unsigned char *sw_breakpoint_from_kind (int kind, int *size) override;
  bool supports_hardware_single_step () override;

  void low_arch_setup () override;
  bool low_cannot_fetch_register (int regno) override;
  bool low_cannot_store_register (int regno) override;
  bool low_supports_breakpoints () override;
  CORE_ADDR low_get_pc (regcache *regcache) override;
  void low_set_pc (regcache *regcache, CORE_ADDR newpc) override;
  bool low_breakpoint_at (CORE_ADDR where) override;
};

// The description of a 64-bit process with the core registers only:
// x0-x30, sp, pc, cpsr.  Built once, never freed.
const target_desc *aarch64_core_description ();

#endif
