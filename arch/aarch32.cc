// The 32-bit Arm register features served for compat processes.
#include "arch/aarch32.h"

#include "vesklib/common-utils.h"

#ifndef VESK_FEATURE_PREFIX
// Used only when the build defines no prefix of its own; every feature name of the 32-bit family
// starts with it.
#define VESK_FEATURE_PREFIX "org.oskel.vesk"
#endif

std::string
aarch32_feature_name (const char *suffix)
{
  // With the default prefix, "core" gives "org.oskel.vesk.arm.core".
  return std::string (VESK_FEATURE_PREFIX) + ".arm." + suffix;
}

void
aarch32_create_features (const tdesc_feature_maker &make_feature)
{
  tdesc_feature *core = make_feature (aarch32_feature_name ("core").c_str ());
  // ARM_SP_REGNUM is 13, so this names r0 to r12 with numbers 0 to 12; numbers 16 to 24 stay
  // unused, and cpsr takes 25.
  for (int i = 0; i < ARM_SP_REGNUM; i++)
    tdesc_create_reg (core, string_printf ("r%d", i).c_str (), i, 1, nullptr,
		      32, "uint32");
  tdesc_create_reg (core, "sp", ARM_SP_REGNUM, 1, nullptr, 32, "data_ptr");
  tdesc_create_reg (core, "lr", ARM_LR_REGNUM, 1, nullptr, 32, "int");
  tdesc_create_reg (core, "pc", ARM_PC_REGNUM, 1, nullptr, 32, "code_ptr");
  tdesc_create_reg (core, "cpsr", ARM_CPSR_REGNUM, 1, nullptr, 32, "int");

  tdesc_feature *vfp = make_feature (aarch32_feature_name ("vfp").c_str ());
  // d0 to d31 take 26 to 57, which leaves fpscr its fixed number 58.
  for (int i = 0; i < ARM_D_REGS_NUM; i++)
    tdesc_create_reg (vfp, string_printf ("d%d", i).c_str (),
		      ARM_D0_REGNUM + i, 1, nullptr, 64, "ieee_double");
  tdesc_create_reg (vfp, "fpscr", ARM_FPSCR_REGNUM, 1, "float", 32, "int");

  // Present but empty: it tells the debugger the d registers carry NEON's
  // q views.
  make_feature (aarch32_feature_name ("neon").c_str ());
}

const char *const *
aarch32_expedite_regs ()
{
  // Static, so the array outlives the call; the null entry ends the list.
  static const char *const regs[] = { "r11", "sp", "pc", nullptr };
  return regs;
}
