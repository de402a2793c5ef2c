// Searching target memory for a byte pattern in bounded chunks ("qSearch").
#ifndef VESKLIB_SEARCH_H
#define VESKLIB_SEARCH_H

#include <functional>

#include "vesklib/common-types.h"

// Reads LEN bytes of target memory at ADDR into BUF; true on success.
using target_read_memory_ftype
  = std::function<bool (CORE_ADDR addr, vesk_byte *buf, size_t len)>;

// 1 with *FOUND_OUT set, 0 when the pattern is absent, -1 when a read
// failed (after a warning).
int simple_search_memory (const target_read_memory_ftype &read_memory,
			  CORE_ADDR start_addr, ULONGEST search_space_len,
			  const vesk_byte *pattern, ULONGEST pattern_len,
			  CORE_ADDR *found_out);

#endif
