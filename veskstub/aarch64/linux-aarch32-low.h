// 32-bit (compat) processes under the AArch64 target: their register sets
// and their breakpoint instructions, which depend on the ARM or Thumb state
// of the code.
#ifndef VESKSTUB_AARCH64_LINUX_AARCH32_LOW_H
#define VESKSTUB_AARCH64_LINUX_AARCH32_LOW_H

#include "vesklib/common-types.h"
#include "veskstub/linux/linux-low.h"

extern regs_info regs_info_aarch32;

// Kinds of 32-bit breakpoints: the instruction's size and state.
enum arm_breakpoint_kind : int
{
  ARM_BP_KIND_THUMB = 2,
  ARM_BP_KIND_THUMB2 = 3,
  ARM_BP_KIND_ARM = 4,
};

// Whether one of the breakpoint instructions of the current state sits at
// WHERE.
bool arm_breakpoint_at (CORE_ADDR where);
// Clears the Thumb bit of *PCPTR; the kind of the instruction there.
int arm_breakpoint_kind_from_pc (CORE_ADDR *pcptr);
// Likewise, Thumb also when the current thread is in Thumb state.
int arm_breakpoint_kind_from_current_state (CORE_ADDR *pcptr);
// The instruction for KIND; null (and size 4) for a kind the 32-bit
// instruction sets do not have.
const unsigned char *arm_sw_breakpoint_from_kind (int kind, int *size);

#endif
