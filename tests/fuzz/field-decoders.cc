// Fuzz target: the field decoders every packet handler shares: thread ids,
// and the address, length and data fields of the memory, transfer and
// search packets.  A decoder may raise an error for a malformed field; it
// must never write past the buffer it was given (each buffer is exactly
// its capacity, so AddressSanitizer sees a byte too many) nor report more
// data than fits.
//
// Input: one byte choosing the decoder (and, for thread ids, whether a
// process exists), one byte for the buffer capacity, then the field text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz-input.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/codecs/memory-requests.h"
#include "veskstub/codecs/packet-fields.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/packets/stop-reply.h"

namespace
{

struct field
{
  const std::string &text;
  size_t capacity;
};

void
thread_id (const field &f, bool with_process)
{
  process_table table;
  if (with_process)
    add_process (0x10, 0);
  try
    {
      const char *end = nullptr;
      ptid_from_wire (f.text.c_str (), &end);
      if (end < f.text.c_str () || end > f.text.c_str () + f.text.size ())
	abort ();
    }
  catch (const vesk_exception_error &)
    {
    }
  for_each_process ([] (process_info *p) { remove_process (p); });
}

void
memory_read (const field &f)
{
  memory_read_request r = decode_memory_read (f.text.c_str ());
  if (r.len > MAX_MEMORY_READ)
    abort ();
}

void
memory_write (const field &f)
{
  auto buf = std::make_unique<vesk_byte[]> (f.capacity);
  CORE_ADDR addr;
  unsigned int len;
  if (decode_memory_write (f.text.c_str (), (int) f.text.size (), buf.get (),
			   f.capacity, &addr, &len)
      && len > f.capacity)
    abort ();
}

void
m_fields (const field &f)
{
  CORE_ADDR addr;
  unsigned int len;
  const char *end = decode_m_packet_params (f.text.c_str (), &addr, &len, ':');
  if (end < f.text.c_str () || end > f.text.c_str () + f.text.size ())
    abort ();
}

void
M_fields (const field &f)
{
  auto buf = std::make_unique<vesk_byte[]> (f.capacity);
  CORE_ADDR addr;
  unsigned int len;
  decode_M_packet (f.text.c_str (), &addr, &len, buf.get (), f.capacity);
}

void
X_fields (const field &f)
{
  auto buf = std::make_unique<vesk_byte[]> (f.capacity);
  CORE_ADDR addr;
  unsigned int len;
  if (decode_X_packet (f.text.c_str (), (int) f.text.size (), &addr, &len,
		       buf.get (), f.capacity) >= 0
      && len > f.capacity)
    abort ();
}

void
xfer_write (const field &f)
{
  CORE_ADDR offset;
  std::vector<vesk_byte> data;
  decode_xfer_write (f.text.c_str (), (int) f.text.size (), &offset, &data);
  if (data.size () > f.text.size ())
    abort ();
}

void
search_memory (const field &f)
{
  CORE_ADDR start, length;
  std::vector<vesk_byte> pattern;
  decode_search_memory_packet (f.text.c_str (), (int) f.text.size (), &start,
			       &length, &pattern);
  if (pattern.size () > f.text.size ())
    abort ();
}

void
address_to_semicolon (const field &f)
{
  CORE_ADDR addr;
  const char *end = decode_address_to_semicolon (&addr, f.text.c_str ());
  if (end < f.text.c_str () || end > f.text.c_str () + f.text.size () + 1)
    abort ();
}

void
address (const field &f)
{
  CORE_ADDR addr;
  decode_address (&addr, f.text.c_str (), (int) f.text.size ());
}

using decoder = void (*) (const field &);

const decoder decoders[] = {
  [] (const field &f) { thread_id (f, false); },
  [] (const field &f) { thread_id (f, true); },
  memory_read, memory_write, m_fields, M_fields, X_fields, xfer_write,
  search_memory, address_to_semicolon, address,
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz_input in (data, size);
  decoder decode = decoders[in.below (std::size (decoders))];
  // Small buffers find overruns by one; some are as large as the server's.
  uint8_t c = in.byte ();
  size_t capacity = c == 0xff ? PBUFSIZ : c;
  std::string text = in.rest ();
  try
    {
      decode (field { text, capacity });
    }
  catch (const vesk_exception_error &)
    {
    }
  return 0;
}
