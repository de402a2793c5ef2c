#include "veskstub/aarch64/linux-aarch32-tdesc.h"

#include "arch/aarch32.h"
#include "veskstub/aarch64/linux-aarch64-low.h"

const target_desc *
aarch32_linux_read_description ()
{
  // "arm": a debugger that is told "aarch64" lays the registers out as a
  // 64-bit process's and rejects the description.
  static const target_desc *tdesc
    = aarch64_create_description ("arm", aarch32_create_features,
				  aarch32_expedite_regs ());
  return tdesc;
}
