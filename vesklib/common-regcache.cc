// Reading a register as an unsigned number.
#include "vesklib/common-regcache.h"

#include "vesklib/common-exceptions.h"

// Turns an unavailable status into an ERRCODE_NOT_AVAILABLE error, so callers only ever receive a
// read value.
ULONGEST
regcache_raw_get_unsigned (reg_buffer_common *regcache, int regnum)
{
  ULONGEST value;
  if (regcache_raw_read_unsigned (regcache, regnum, &value) == REG_UNAVAILABLE)
    throw_error (ERRCODE_NOT_AVAILABLE, "Register %d is not available",
		 regnum);
  return value;
}
