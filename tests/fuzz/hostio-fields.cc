// Fuzz target: the field decoders of the host I/O ("vFile:") packets.  The
// input is the fields of one packet, read in the order its handler reads
// them; the text sits in a buffer of exactly its length, with no NUL after
// it, since the decoders must stop at the packet's received end.  Besides
// memory errors, the checks: the cursor never leaves the packet nor moves
// back; a number is a non-negative int and what its digits say; a name is
// within bounds, holds no NUL and is what its digit pairs say; unescaped
// data is never longer than its text; open flags and modes are accepted
// exactly when they hold only the bits the protocol defines.
//
// Input: one byte choosing the packet, then the fields' text.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz-input.h"
#include "veskstub/codecs/hostio-fields.h"

namespace
{

using namespace hostio;

// Each packet's fields, one letter each: 'n' a name, 'i' a number, 'd'
// escaped data to the end, 'f' and 'm' numbers that are open flags and a
// mode; 'N' a name that is the packet's only field.
const char *const packets[] = {
  "nfm", // open
  "iii", // pread
  "iid", // pwrite
  "i",	 // fstat, close, setfs
  "N",	 // unlink, readlink
};

[[noreturn]] void
fail (const char *what)
{
  fprintf (stderr, "hostio-fields: %s\n", what);
  abort ();
}

void
check (bool ok, const char *what)
{
  if (!ok)
    fail (what);
}

std::string
lower (std::string s)
{
  for (char &c : s)
    c = (char) tolower ((unsigned char) c);
  return s;
}

void
check_number (const char *start, const field_cursor &c, int value)
{
  std::string digits (start, c.pos);
  check (value >= 0, "negative number");
  check (digits.size () <= 8, "more than eight digits");
  for (char d : digits)
    check (isxdigit ((unsigned char) d), "a number holds a non-digit");
  unsigned long expected = digits.empty () ? 0 : strtoul (digits.c_str (), nullptr, 16);
  check (expected == (unsigned long) value, "number is not its digits");
  check (c.at_field_end (), "number ends inside its field");
}

void
check_name (const char *start, const field_cursor &c,
	    const char (&name)[HOSTIO_NAME_MAX + 1])
{
  size_t len = strnlen (name, HOSTIO_NAME_MAX + 1);
  check (len <= HOSTIO_NAME_MAX, "name too long or not terminated");
  std::string pairs;
  for (size_t i = 0; i < len; i++)
    {
      char pair[3];
      snprintf (pair, sizeof pair, "%02x", (unsigned char) name[i]);
      pairs += pair;
    }
  check (lower (std::string (start, c.pos)) == pairs,
	 "name is not its digit pairs");
  check (c.at_field_end (), "name ends inside its field");
}

void
check_open_flags (int flags)
{
  constexpr int defined = 0x1 | 0x2 | 0x8 | 0x200 | 0x400 | 0x800 | 0x40000000;
  constexpr int host_bits = O_WRONLY | O_RDWR | O_APPEND | O_CREAT | O_TRUNC
			    | O_EXCL;
  std::optional<int> host = fileio_to_host_openflags (flags);
  check (host.has_value () == ((flags & ~defined) == 0),
	 "open flags accepted with an undefined bit, or refused without");
  check (!host || (*host & ~host_bits) == 0, "open flags beyond the six");
}

void
check_mode (int mode)
{
  std::optional<mode_t> host = fileio_to_host_mode (mode);
  check (host.has_value () == ((mode & ~0140777) == 0),
	 "mode accepted with an undefined bit, or refused without");
  check (!host || *host == (mode_t) mode, "mode changed");
}

// One field of kind KIND at C; false when it is malformed.
bool
read_field (char kind, field_cursor &c, const char *packet_end)
{
  const char *start = c.pos;
  switch (kind)
    {
    case 'n':
    case 'N':
      {
	char name[HOSTIO_NAME_MAX + 1];
	bool ok = kind == 'n' ? read_name (c, name) : read_name_only (c, name);
	if (ok)
	  check_name (start, c, name);
	check (!ok || kind == 'n' || c.pos == packet_end,
	       "name-only packet accepted before its end");
	return ok;
      }
    case 'd':
      {
	std::optional<std::vector<vesk_byte>> data = read_data (c);
	if (!data)
	  return false;
	std::string text (start, packet_end);
	check (data->size () <= text.size (), "data longer than its text");
	check (text.find ('}') != std::string::npos
		 || std::string (data->begin (), data->end ()) == text,
	       "data without escapes changed");
	check (c.pos == packet_end, "data does not run to the end");
	return true;
      }
    default:
      {
	std::optional<int> value = read_int (c);
	if (!value)
	  return false;
	check_number (start, c, *value);
	if (kind == 'f')
	  check_open_flags (*value);
	else if (kind == 'm')
	  check_mode (*value);
	return true;
      }
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz_input in (data, size);
  const char *fields = packets[in.below (std::size (packets))];
  std::string rest = in.rest ();
  // Exactly the packet's bytes: a read past its end is a memory error.
  auto text = std::make_unique<char[]> (rest.size ());
  memcpy (text.get (), rest.data (), rest.size ());
  const char *end = text.get () + rest.size ();
  field_cursor c { text.get (), end };
  for (const char *kind = fields; *kind != '\0'; kind++)
    {
      const char *before = c.pos;
      if (kind != fields && !c.separator ())
	break;
      bool ok = read_field (*kind, c, end);
      check (c.pos >= before && c.pos <= end, "cursor left the packet");
      if (!ok)
	break;
    }
  return 0;
}
