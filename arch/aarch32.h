// Target-description builder for 32-bit Arm (compat) processes: the core,
// VFP and NEON features.  Numbers 16-24 name no register.
#ifndef ARCH_AARCH32_H
#define ARCH_AARCH32_H

#include <string>

#include "arch/aarch64.h"

enum aarch32_regnum : int
{
  ARM_R0_REGNUM = 0,
  ARM_SP_REGNUM = 13,
  ARM_LR_REGNUM = 14,
  ARM_PC_REGNUM = 15,
  ARM_CORE_REGS_NUM = 16,
  ARM_CPSR_REGNUM = 25,
  ARM_D0_REGNUM = 26,
  ARM_D_REGS_NUM = 32,
  ARM_FPSCR_REGNUM = 58,
};

// The feature name for SUFFIX in the 32-bit family: the build's feature
// prefix, ".arm.", SUFFIX.
std::string aarch32_feature_name (const char *suffix);

void aarch32_create_features (const tdesc_feature_maker &make_feature);

const char *const *aarch32_expedite_regs ();

#endif
