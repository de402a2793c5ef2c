// Target-description builders for 64-bit Arm: the register features of a
// process with or without the scalable vector extension, pointer
// authentication and memory tagging.  The server's AArch64 target creates
// the description object and hands each feature in here to be filled; the
// register numbering is fixed by the order of the features.
#ifndef ARCH_AARCH64_H
#define ARCH_AARCH64_H

#include <cstdint>
#include <functional>
#include <string>

#include "vesklib/tdesc.h"

// What a 64-bit description depends on.
struct aarch64_features
{
  // SVE vector length in 128-bit units (1-16); 0 without SVE.
  uint64_t vq = 0;
  bool pauth = false;
  bool mte = false;

  bool operator== (const aarch64_features &other) const = default;
};

// Fixed numbers of the core and vector registers.
enum aarch64_regnum : int
{
  AARCH64_X0_REGNUM = 0,
  AARCH64_X_REGS_NUM = 31,
  AARCH64_SP_REGNUM = 31,
  AARCH64_PC_REGNUM = 32,
  AARCH64_CPSR_REGNUM = 33,
  AARCH64_V0_REGNUM = 34,
  AARCH64_FPSR_REGNUM = 66,
  AARCH64_FPCR_REGNUM = 67,
  AARCH64_SVE_Z0_REGNUM = 34,
  AARCH64_SVE_P0_REGNUM = 68,
  AARCH64_SVE_FFR_REGNUM = 84,
  AARCH64_SVE_VG_REGNUM = 85,
  AARCH64_V_REGS_NUM = 32,
  AARCH64_SVE_P_REGS_NUM = 16,
};

// The largest vector length the descriptions cover, in 128-bit units.
constexpr int AARCH64_MAX_SVE_VQ = 16;

// The first register after the vector features: where the pointer-
// authentication (or else the tagging) registers begin.
int aarch64_pauth_regnum (uint64_t vq);
// The number of "tag_ctl" in a description with these features.
int aarch64_tag_ctl_regnum (const aarch64_features &features);

// The feature name for SUFFIX ("core", "fpu", ...) in the 64-bit family:
// the build's feature prefix, ".aarch64.", SUFFIX.
std::string aarch64_feature_name (const char *suffix);

// Creates a feature of the given name in the description being built.
using tdesc_feature_maker = std::function<tdesc_feature *(const char *name)>;

// Adds every feature that FEATURES call for, in numbering order.
void aarch64_create_features (const aarch64_features &features,
			      const tdesc_feature_maker &make_feature);

// The registers sent with every stop reply, null-terminated.
const char *const *aarch64_expedite_regs (uint64_t vq);

#endif
