// Numbers and addresses as text for replies and messages.
//
// Every function returning `const char *` formats into one cell of a
// process-wide ring of PRINT_CELLS buffers, so a result stays valid until
// PRINT_CELLS further cells have been taken and one message may combine up
// to PRINT_CELLS results.  Single-threaded use only.
#ifndef VESKLIB_PRINT_UTILS_H
#define VESKLIB_PRINT_UTILS_H

#include "vesklib/common-types.h"

constexpr int PRINT_CELLS = 16;
constexpr int PRINT_CELL_SIZE = 50;

// Advance the ring and return the next cell (the first call returns cell 1).
char *get_print_cell ();

const char *pulongest (ULONGEST u);
const char *plongest (LONGEST l);
// Zero-padded hex of SIZE bytes (2, 4 or 8; anything else counts as 8).
const char *phex (ULONGEST l, int size);
// Hex without leading zeros; 0 prints as "0".
const char *phex_nz (ULONGEST l, int size);
const char *hex_string (LONGEST num);
// "0x" and at least WIDTH digits; never truncates.
const char *hex_string_custom (LONGEST num, int width);
// VAL in RADIX 8, 10 or 16, padded to WIDTH.
const char *int_string (LONGEST val, int radix, int signed_value, int width,
			int with_prefix);
// "0x" and always 16 digits.
const char *core_addr_to_string (CORE_ADDR addr);
const char *core_addr_to_string_nz (CORE_ADDR addr);
const char *host_address_to_string_1 (const void *addr);
// An address in messages: hex without leading zeros and without "0x".
const char *paddress (CORE_ADDR addr);

#endif
