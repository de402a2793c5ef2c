// Whole-field decoders of the query and set packets.  A field is accepted
// only when all of it is what its format allows and its value is within
// bounds, so that a handler can refuse a malformed packet before it
// changes anything.
#include <algorithm>
#include <cstring>

#include "vesklib/protocol-encoding.h"
#include "veskstub/packets/query-handlers.h"
#include "veskstub/packets/stop-reply.h"

namespace
{

bool
is_hex_digit (char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
	 || (c >= 'A' && c <= 'F');
}

} // namespace

std::string_view
packet_argument (const packet_context &pkt, const char *prefix)
{
  size_t skip = strlen (prefix);
  return std::string_view (pkt.buf + skip, pkt.len - skip);
}

std::optional<ULONGEST>
parse_hex_field (std::string_view text, ULONGEST max)
{
  if (text.empty ())
    return {};
  ULONGEST value = 0;
  for (char c : text)
    {
      if (!is_hex_digit (c))
	return {};
      ULONGEST digit = fromhex (c);
      // Refused rather than wrapped: a wrapped number would name some
      // other, valid value.
      if (digit > max || value > (max - digit) / 16)
	return {};
      value = value * 16 + digit;
    }
  return value;
}

std::vector<std::string_view>
split_fields (std::string_view text, char sep)
{
  std::vector<std::string_view> fields;
  for (;;)
    {
      size_t end = text.find (sep);
      fields.push_back (text.substr (0, end));
      if (end == std::string_view::npos)
	return fields;
      text.remove_prefix (end + 1);
    }
}

std::optional<std::vector<ULONGEST>>
parse_hex_list (std::string_view text, ULONGEST max)
{
  std::vector<ULONGEST> values;
  if (text.empty ())
    return values;
  if (text.back () == ';')
    text.remove_suffix (1);
  for (std::string_view field : split_fields (text, ';'))
    {
      std::optional<ULONGEST> value = parse_hex_field (field, max);
      if (!value.has_value ())
	return {};
      values.push_back (*value);
    }
  return values;
}

std::optional<std::vector<vesk_byte>>
parse_hex_bytes (std::string_view hex)
{
  if (hex.size () % 2 != 0)
    return {};
  std::vector<vesk_byte> bytes;
  bytes.reserve (hex.size () / 2);
  for (size_t i = 0; i < hex.size (); i += 2)
    {
      if (!is_hex_digit (hex[i]) || !is_hex_digit (hex[i + 1]))
	return {};
      bytes.push_back ((vesk_byte) (fromhex (hex[i]) * 16
				    + fromhex (hex[i + 1])));
    }
  return bytes;
}

std::optional<std::string>
parse_hex_text (std::string_view hex)
{
  std::optional<std::vector<vesk_byte>> bytes = parse_hex_bytes (hex);
  if (!bytes.has_value ()
      || std::find (bytes->begin (), bytes->end (), 0) != bytes->end ())
    return {};
  return std::string (bytes->begin (), bytes->end ());
}

std::optional<ptid_t>
parse_thread_field (std::string_view text)
{
  if (text.empty ())
    return {};
  // The decoder reads a C string; the field is copied so that it ends
  // where the field does.
  std::string field (text);
  const char *end;
  ptid_t ptid = ptid_from_wire (field.c_str (), &end);
  if (end != field.c_str () + field.size ())
    return {};
  return ptid;
}

void
reply_thread_id (packet_context &pkt, const char *lead, ptid_t ptid)
{
  char *p = stpcpy (pkt.buf, lead);
  p = ptid_to_wire (p, ptid, pkt.session.multi_process != 0);
  *p = '\0';
}
