// Integer types used across the system for target addresses and values.
#ifndef VESKLIB_COMMON_TYPES_H
#define VESKLIB_COMMON_TYPES_H

#include <cstdint>

typedef int64_t LONGEST;
typedef uint64_t ULONGEST;
// A target address; always 64 bits wide, also for 32-bit debugged programs.
typedef uint64_t CORE_ADDR;
// One byte of target memory or register contents.
typedef unsigned char vesk_byte;

#endif
