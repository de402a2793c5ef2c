// Memory packets decoded with their bounds.
#include "veskstub/codecs/memory-requests.h"

#include <algorithm>

#include "vesklib/protocol-encoding.h"
#include "veskstub/codecs/packet-fields.h"

memory_read_request
decode_memory_read (const char *body)
{
  memory_read_request req;
  decode_m_packet (body, &req.addr, &req.len);
  req.len = std::min (req.len, MAX_MEMORY_READ);
  return req;
}

namespace
{

bool
decode_hex_data (const char *packet, int packet_len, vesk_byte *buf,
		 size_t capacity, CORE_ADDR *addr, unsigned int *len)
{
  const char *data = decode_m_packet_params (packet + 1, addr, len, ':');
  if (*len > capacity)
    return false;
  if (packet_len - (data - packet) != 2 * (long) *len)
    return false;
  hex2bin (data, buf, (int) *len);
  return true;
}

bool
decode_binary_data (const char *packet, int packet_len, vesk_byte *buf,
		    size_t capacity, CORE_ADDR *addr, unsigned int *len)
{
  // The length is checked before the decoder sees it, so that an oversized
  // request is refused like any other malformed one.
  decode_m_packet_params (packet + 1, addr, len, ':');
  if (*len > capacity)
    return false;
  return decode_X_packet (packet + 1, packet_len - 1, addr, len, buf,
			  capacity) == 0;
}

} // namespace

bool
decode_memory_write (const char *packet, int packet_len, vesk_byte *buf,
		     size_t capacity, CORE_ADDR *addr, unsigned int *len)
{
  if (packet[0] == 'M')
    return decode_hex_data (packet, packet_len, buf, capacity, addr, len);
  return decode_binary_data (packet, packet_len, buf, capacity, addr, len);
}
