// Memory-packet field decoders.
#include "veskstub/codecs/packet-fields.h"

#include <cstring>

#include "vesklib/errors.h"
#include "vesklib/protocol-encoding.h"

namespace
{

// Hex digits up to STOP (or the end of text when STOP is NUL); returns the
// position of the stop character.  A missing STOP or a value beyond 64
// bits is an error.
const char *
hex_until (const char *p, char stop, ULONGEST *value)
{
  // Accumulates one digit per character; when STOP is NUL the loop ends on the terminator itself,
  // so the error below fires only when a real stop character never appears.
  ULONGEST v = 0;
  while (*p != stop)
    {
      if (*p == '\0')
	error (_("Malformed packet field: missing '%c'"), stop);
      v = push_hex_digit (v, *p++);
    }
  *value = v;
  return p;
}

unsigned int
checked_length (ULONGEST len, size_t capacity)
{
  // Raises instead of truncating, so an oversized length never reaches the unsigned cast or a copy
  // into the buffer.
  if (len > capacity)
    error (_("Packet data length %s exceeds the buffer"),
	   std::to_string (len).c_str ());
  return (unsigned int) len;
}

} // namespace

const char *
decode_m_packet_params (const char *from, CORE_ADDR *mem_addr_ptr,
			unsigned int *len_ptr, char break_char)
{
  ULONGEST addr, len;
  // For "1000,4:..." the address is 0x1000 and the length 4; the second scan starts after the
  // comma.
  const char *p = hex_until (from, ',', &addr);
  p = hex_until (p + 1, break_char, &len);
  // The length is stored in an unsigned int, so "ffffffff" is accepted and "100000000" raises.
  if (len > 0xffffffffu)
    error (_("Packet length too large"));
  *mem_addr_ptr = addr;
  *len_ptr = (unsigned int) len;
  // With a NUL break character P already sits on the terminator, and stepping past it would leave
  // the text.
  return *p == '\0' ? p : p + 1;
}

void
decode_m_packet (const char *from, CORE_ADDR *mem_addr_ptr,
		 unsigned int *len_ptr)
{
  decode_m_packet_params (from, mem_addr_ptr, len_ptr, '\0');
}

void
decode_M_packet (const char *from, CORE_ADDR *mem_addr_ptr,
		 unsigned int *len_ptr, vesk_byte *to, size_t capacity)
{
  const char *data = decode_m_packet_params (from, mem_addr_ptr, len_ptr, ':');
  // The length is checked against the buffer before any byte is decoded into it.
  unsigned int len = checked_length (*len_ptr, capacity);
  // Short data would leave stale buffer bytes to be written to memory.
  if (strlen (data) < 2 * (size_t) len)
    error (_("Packet data shorter than its length"));
  hex2bin (data, to, (int) len);
}

int
decode_X_packet (const char *from, int packet_len, CORE_ADDR *mem_addr_ptr,
		 unsigned int *len_ptr, vesk_byte *to, size_t capacity)
{
  const char *data = decode_m_packet_params (from, mem_addr_ptr, len_ptr, ':');
  unsigned int len = checked_length (*len_ptr, capacity);
  // Counted from PACKET_LEN rather than by scanning for NUL, because escaped binary data may
  // contain NUL bytes.
  int data_len = packet_len - (int) (data - from);
  if (data_len < 0)
    return -1;
  // Decoding is bounded by the buffer's capacity, not by LENGTH, and the count is compared
  // afterwards; with LENGTH 4 and data that unescapes to 3 bytes, the result is -1.
  int decoded = remote_unescape_input ((const vesk_byte *) data, data_len, to,
				       (int) capacity);
  return decoded == (int) len ? 0 : -1;
}

void
decode_xfer_write (const char *buf, int packet_len, CORE_ADDR *offset,
		   std::vector<vesk_byte> *data)
{
  ULONGEST off;
  const char *p = hex_until (buf, ':', &off);
  // Steps over the ':' where hex_until stopped; it raises if the ':' is missing.
  p++;
  *offset = off;
  int escaped_len = packet_len - (int) (p - buf);
  // Sized to the escaped length, with a negative value clamped to empty, then trimmed to the
  // number of bytes actually decoded.
  data->resize (escaped_len > 0 ? escaped_len : 0);
  int n = remote_unescape_input ((const vesk_byte *) p, escaped_len,
				 data->data (), (int) data->size ());
  data->resize (n);
}

void
decode_search_memory_packet (const char *buf, int packet_len,
			     CORE_ADDR *start_addrp,
			     CORE_ADDR *search_space_lenp,
			     std::vector<vesk_byte> *pattern)
{
  ULONGEST start, len;
  const char *p = hex_until (buf, ';', &start);
  // For "START;LENGTH;PATTERN", two scans to ';', then the pattern starts after the second one.
  p = hex_until (p + 1, ';', &len);
  p++;
  *start_addrp = start;
  *search_space_lenp = len;
  int escaped_len = packet_len - (int) (p - buf);
  pattern->resize (escaped_len > 0 ? escaped_len : 0);
  int n = remote_unescape_input ((const vesk_byte *) p, escaped_len,
				 pattern->data (), (int) pattern->size ());
  pattern->resize (n);
}

void
decode_address (CORE_ADDR *addrp, const char *start, int len)
{
  CORE_ADDR addr = 0;
  // Reads exactly LEN characters and needs no terminator; LEN 0 gives address 0.
  for (int i = 0; i < len; i++)
    addr = push_hex_digit (addr, start[i]);
  *addrp = addr;
}

const char *
decode_address_to_semicolon (CORE_ADDR *addrp, const char *start)
{
  const char *end = start;
  while (*end != '\0' && *end != ';')
    end++;
  decode_address (addrp, start, (int) (end - start));
  // For "abc;rest" the address is 0xabc and the result points at "rest"; with no ';', it points at
  // the terminator.
  return *end == ';' ? end + 1 : end;
}
