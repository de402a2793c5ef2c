// Decoders of the address, length and data fields of memory packets.  All
// numbers are hex of either case; a character that is not a hex digit where
// one is due raises "Invalid hex digit %d", which the dispatcher answers
// with "E01".  Every data decoder checks the length against its buffer.
#ifndef VESKSTUB_PACKET_FIELDS_H
#define VESKSTUB_PACKET_FIELDS_H

#include <cstddef>
#include <vector>

#include "vesklib/common-types.h"

// "ADDR,LENGTH" ("m"); the length runs to the end of the text.
void decode_m_packet (const char *from, CORE_ADDR *mem_addr_ptr,
		      unsigned int *len_ptr);
// "ADDR,LENGTH" followed by BREAK_CHAR; returns the position after it.
const char *decode_m_packet_params (const char *from, CORE_ADDR *mem_addr_ptr,
				    unsigned int *len_ptr, char break_char);
// "ADDR,LENGTH:HEX" ("M"): LENGTH bytes into TO, which holds CAPACITY.
void decode_M_packet (const char *from, CORE_ADDR *mem_addr_ptr,
		      unsigned int *len_ptr, vesk_byte *to, size_t capacity);
// "ADDR,LENGTH:ESCAPED" ("X") of PACKET_LEN bytes: returns -1 unless
// exactly LENGTH bytes result.
int decode_X_packet (const char *from, int packet_len,
		     CORE_ADDR *mem_addr_ptr, unsigned int *len_ptr,
		     vesk_byte *to, size_t capacity);
// "OFFSET:ESCAPED" (transfer-object writes).
void decode_xfer_write (const char *buf, int packet_len, CORE_ADDR *offset,
			std::vector<vesk_byte> *data);
// "START;LENGTH;ESCAPED-PATTERN" (memory search).
void decode_search_memory_packet (const char *buf, int packet_len,
				  CORE_ADDR *start_addrp,
				  CORE_ADDR *search_space_lenp,
				  std::vector<vesk_byte> *pattern);
// LEN characters of hex.
void decode_address (CORE_ADDR *addrp, const char *start, int len);
// Hex up to ";" or the end; returns the position after the ";".
const char *decode_address_to_semicolon (CORE_ADDR *addrp, const char *start);

#endif
