// Queries over ranges of the program's memory: a checksum ("qCRC:"), with
// which the debugger compares sections without reading them, a search for
// a byte pattern ("qSearch:memory:"), and the allocation tags of tagged
// memory ("qMemTags:", "QMemTags:").
//
// Every range is checked before memory is touched: it must not wrap past
// the end of the address space, and a checksum or tag request must stay
// within what one packet exchange can sensibly serve.
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/search.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/codecs/packet-fields.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/query-handlers.h"

namespace
{

// ADDR and LEN describe bytes that all have addresses.
bool
range_fits (CORE_ADDR addr, ULONGEST len)
{
  return len == 0 || addr + (len - 1) >= addr;
}

/* "qCRC:" ADDR "," LENGTH.  */

// CRC-32 with the polynomial 04c11db7, most significant bit first, started
// at ffffffff and not inverted at the end; the debugger computes the same
// over the bytes of its own copy.
constexpr std::array<uint32_t, 256> crc32_table = []
  {
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; i++)
      {
	uint32_t c = i << 24;
	for (int bit = 0; bit < 8; bit++)
	  c = (c & 0x80000000) ? (c << 1) ^ 0x04c11db7 : c << 1;
	table[i] = c;
      }
    return table;
  } ();

uint32_t
crc32_update (uint32_t crc, const unsigned char *bytes, size_t len)
{
  for (size_t i = 0; i < len; i++)
    crc = (crc << 8) ^ crc32_table[((crc >> 24) ^ bytes[i]) & 0xff];
  return crc;
}

struct crc_request
{
  CORE_ADDR addr;
  ULONGEST len;
};

// A section the debugger compares is far smaller than 4 GiB; a longer
// range would only keep the server from answering anything else.
constexpr ULONGEST MAX_CRC_LENGTH = UINT32_MAX;

std::optional<crc_request>
parse_crc_request (std::string_view args)
{
  std::vector<std::string_view> fields = split_fields (args, ',');
  if (fields.size () != 2)
    return {};
  std::optional<ULONGEST> addr = parse_hex_field (fields[0]);
  std::optional<ULONGEST> len = parse_hex_field (fields[1], MAX_CRC_LENGTH);
  if (!addr || !len || !range_fits (*addr, *len))
    return {};
  return crc_request { *addr, *len };
}

// The CRC of the range as the debugger sees it (breakpoints hidden); none
// when some byte cannot be read.  Reading in blocks gives the same answer
// as byte by byte: a block fails exactly when one of its bytes does.
std::optional<uint32_t>
memory_crc (const crc_request &req)
{
  std::vector<unsigned char> block (4096);
  uint32_t crc = 0xffffffff;
  for (ULONGEST done = 0; done < req.len;)
    {
      size_t n = std::min<ULONGEST> (block.size (), req.len - done);
      if (read_inferior_memory (req.addr + done, block.data (), (int) n) != 0)
	return {};
      crc = crc32_update (crc, block.data (), n);
      done += n;
    }
  return crc;
}

/* "qSearch:memory:" START ";" LENGTH ";" PATTERN.  */

struct search_request
{
  CORE_ADDR start;
  CORE_ADDR len;
  std::vector<vesk_byte> pattern;
};

search_request
parse_search_request (const packet_context &pkt)
{
  const char *args = pkt.buf + strlen ("qSearch:memory:");
  search_request req;
  try
    {
      decode_search_memory_packet (args, pkt.len - (int) (args - pkt.buf),
				   &req.start, &req.len, &req.pattern);
    }
  catch (const vesk_exception_error &)
    {
      error (_("Error in parsing qSearch:memory packet"));
    }
  if (!range_fits (req.start, req.len))
    error (_("Error in parsing qSearch:memory packet"));
  return req;
}

bool
read_whole (debugger_session &session, CORE_ADDR addr, vesk_byte *buf,
	    size_t len)
{
  return read_memory_for_debugger (session, addr, buf, (unsigned int) len)
	 == (int) len;
}

/* "qMemTags:" ADDR "," LENGTH ":" TYPE and "QMemTags:" ... ":" TAGS.  */

// Tagged memory carries one tag per 16-byte granule.
constexpr ULONGEST MEMTAG_GRANULE = 16;

struct memtag_range
{
  CORE_ADDR addr;
  ULONGEST len;
  int type;
};

std::optional<memtag_range>
parse_memtag_range (std::string_view range, std::string_view type)
{
  std::vector<std::string_view> fields = split_fields (range, ',');
  if (fields.size () != 2)
    return {};
  std::optional<ULONGEST> addr = parse_hex_field (fields[0]);
  std::optional<ULONGEST> len = parse_hex_field (fields[1]);
  std::optional<ULONGEST> tag_type = parse_hex_field (type, INT_MAX);
  if (!addr || !len || !tag_type || !range_fits (*addr, *len))
    return {};
  return memtag_range { *addr, *len, (int) *tag_type };
}

ULONGEST
granule_count (const memtag_range &r)
{
  if (r.len == 0)
    return 0;
  CORE_ADDR first = r.addr & ~(MEMTAG_GRANULE - 1);
  CORE_ADDR last = (r.addr + r.len - 1) & ~(MEMTAG_GRANULE - 1);
  return (last - first) / MEMTAG_GRANULE + 1;
}

// "m" and two digits per tag must fit a reply; a longer request is
// refused before the target gathers tags it could not send.
bool
tags_fit_reply (const memtag_range &r)
{
  return granule_count (r) <= (PBUFSIZ - 1) / 2;
}

} // namespace

void
handle_qCRC (packet_context &pkt)
{
  std::optional<crc_request> req
    = parse_crc_request (packet_argument (pkt, "qCRC:"));
  // The target reads the current thread's process.
  std::optional<uint32_t> crc;
  if (req.has_value () && current_thread != nullptr)
    crc = memory_crc (*req);
  if (!crc.has_value ())
    reply_error (pkt);
  else
    sprintf (pkt.buf, "C%lx", (unsigned long) *crc);
}

void
handle_qSearch_memory (packet_context &pkt)
{
  search_request req = parse_search_request (pkt);
  CORE_ADDR found = 0;
  auto read = [&pkt] (CORE_ADDR addr, vesk_byte *buf, size_t len)
    { return read_whole (pkt.session, addr, buf, len); };
  int res = simple_search_memory (read, req.start, req.len,
				  req.pattern.data (), req.pattern.size (),
				  &found);
  if (res > 0)
    sprintf (pkt.buf, "1,%lx", (unsigned long) found);
  else if (res == 0)
    strcpy (pkt.buf, "0");
  else
    strcpy (pkt.buf, "E00");
}

void
handle_qMemTags (packet_context &pkt)
{
  std::vector<std::string_view> fields
    = split_fields (packet_argument (pkt, "qMemTags:"), ':');
  std::optional<memtag_range> r;
  if (fields.size () == 2)
    r = parse_memtag_range (fields[0], fields[1]);
  vesk::byte_vector tags;
  // No tags at all is no answer either: the reply carries at least one.
  if (!r || !tags_fit_reply (*r) || current_thread == nullptr
      || !the_target->fetch_memtags (r->addr, r->len, tags, r->type)
      || tags.empty () || 1 + 2 * tags.size () > PBUFSIZ)
    {
      reply_error (pkt);
      return;
    }
  pkt.buf[0] = 'm';
  bin2hex (tags.data (), pkt.buf + 1, (int) tags.size ());
  pkt.reply_len = 1 + 2 * (int) tags.size ();
}

void
handle_QMemTags (packet_context &pkt)
{
  std::vector<std::string_view> fields
    = split_fields (packet_argument (pkt, "QMemTags:"), ':');
  std::optional<memtag_range> r;
  std::optional<std::vector<vesk_byte>> tags;
  if (fields.size () == 3)
    {
      r = parse_memtag_range (fields[0], fields[1]);
      tags = parse_hex_bytes (fields[2]);
    }
  if (!r || !tags || current_thread == nullptr
      || !the_target->store_memtags (r->addr, r->len, *tags, r->type))
    reply_error (pkt);
  else
    reply_ok (pkt);
}
