// The memory packets "m", "M" and "X" decoded with their bounds.  Shared by
// the packet dispatcher and by the exchanges in which the debugger reads or
// writes memory while the server waits for its answer (symbol look-up,
// instruction relocation), so that the same limits hold everywhere.
#ifndef VESKSTUB_MEMORY_REQUESTS_H
#define VESKSTUB_MEMORY_REQUESTS_H

#include <cstddef>

#include "vesklib/common-types.h"
#include "veskstub/common/packet-size.h"

// The longest read whose hex text (two digits per byte) and NUL still fit
// the reply buffer of PBUFSIZ + 1 bytes.
constexpr unsigned int MAX_MEMORY_READ = PBUFSIZ / 2;

struct memory_read_request
{
  CORE_ADDR addr;
  // Clamped to MAX_MEMORY_READ: the protocol lets a read reply carry fewer
  // bytes than asked for, and the debugger asks again for the rest.
  unsigned int len;
};

// "ADDR,LENGTH", the body of an "m" packet after the letter.
memory_read_request decode_memory_read (const char *body);

// An "M" or "X" PACKET (letter included, PACKET_LEN bytes) decoded into
// BUF, which holds CAPACITY bytes.  False when LENGTH exceeds the buffer or
// the data does not make exactly LENGTH bytes (twice LENGTH hex digits for
// "M", LENGTH bytes after unescaping for "X"): nothing stale from the buffer
// may reach the program.  A bad hex digit raises.
bool decode_memory_write (const char *packet, int packet_len, vesk_byte *buf,
			  size_t capacity, CORE_ADDR *addr, unsigned int *len);

#endif
