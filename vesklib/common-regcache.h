// What every register buffer offers, independent of who owns it: the
// server's per-thread cache and the in-process agent's view of a raw block
// both derive from reg_buffer_common.
#ifndef VESKLIB_COMMON_REGCACHE_H
#define VESKLIB_COMMON_REGCACHE_H

#include "vesklib/common-types.h"

enum register_status : signed char
{
  // The value was not obtained (stored as the byte 0xff).
  REG_UNAVAILABLE = -1,
  // The value in the block is the thread's value.
  REG_VALID = 1,
};

struct reg_buffer_common
{
  virtual ~reg_buffer_common () = default;
  virtual register_status get_register_status (int regnum) const = 0;
  // Copies the register in from BUF; a null BUF marks it unavailable.
  virtual void raw_supply (int regnum, const void *buf) = 0;
  virtual void raw_collect (int regnum, void *buf) const = 0;
  // True when the register's bytes from OFFSET on equal BUF.
  virtual bool raw_compare (int regnum, const void *buf, int offset) const = 0;
};

// Supplied by the owner of the cache (veskstub/regcache.cc).
register_status regcache_raw_read_unsigned (reg_buffer_common *regcache,
					    int regnum, ULONGEST *val);
int regcache_register_size (const reg_buffer_common *regcache, int n);

// The register as a number; raises ERRCODE_NOT_AVAILABLE ("Register %d is
// not available") when its value is unavailable.
ULONGEST regcache_raw_get_unsigned (reg_buffer_common *regcache, int regnum);

#endif
