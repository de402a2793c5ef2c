// Hex, escape, checksum and run-length codecs of the remote protocol.
//
// Memory transfers push every byte through these loops, so they work from
// tables built at compile time: one lookup per digit or byte, one branch per
// decoded byte pair, and bulk copies for spans that need no escaping.
#include "vesklib/protocol-encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vesklib/errors.h"

namespace {

// Marks a character that is not a hexadecimal digit in HEX_VALUE.
constexpr unsigned short NOT_HEX = 0x100;

constexpr std::array<unsigned short, 256>
make_hex_value_table ()
{
  std::array<unsigned short, 256> t {};
  for (int c = 0; c < 256; c++)
    t[c] = NOT_HEX;
  for (int c = '0'; c <= '9'; c++)
    t[c] = c - '0';
  for (int c = 'a'; c <= 'f'; c++)
    t[c] = c - 'a' + 10;
  for (int c = 'A'; c <= 'F'; c++)
    t[c] = c - 'A' + 10;
  return t;
}

constexpr std::array<unsigned short, 256> HEX_VALUE = make_hex_value_table ();

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The two digits of every byte value, so that encoding is one lookup and a
// two-byte copy per byte.
constexpr std::array<char, 512>
make_hex_pair_table ()
{
  std::array<char, 512> t {};
  for (int b = 0; b < 256; b++)
    {
      t[2 * b] = HEX_DIGITS[b >> 4];
      t[2 * b + 1] = HEX_DIGITS[b & 0xf];
    }
  return t;
}

constexpr std::array<char, 512> HEX_PAIR = make_hex_pair_table ();

constexpr std::array<bool, 256>
make_needs_escape_table ()
{
  std::array<bool, 256> t {};
  t['$'] = t['#'] = t['}'] = t['*'] = true;
  return t;
}

constexpr std::array<bool, 256> NEEDS_ESCAPE = make_needs_escape_table ();

inline unsigned
hex_value (char c)
{
  return HEX_VALUE[static_cast<unsigned char> (c)];
}

// Shifts the digit value D in; a number that would need more than 64 bits
// is refused rather than cut to its last 16 digits, which would make
// "10000000000001000" address 0x1000.
ULONGEST
shift_in_digit (ULONGEST value, unsigned d)
{
  if ((value >> 60) != 0)
    error (_("Hex number too large: more than 64 bits"));
  return (value << 4) | d;
}

// Decode digit pairs from HEX into OUT, at most COUNT of them, one pair at
// a time.  Stops at a NUL in either digit of a pair, raises on any other
// non-digit.
template <typename Out>
int
decode_hex_pairs_bytewise (const char *hex, Out *out, int count)
{
  int i;
  for (i = 0; i < count; i++)
    {
      // The second digit is looked at only once the first is known not to
      // end the text.  fromhex raises for any other non-digit.
      unsigned hi = hex_value (hex[0]);
      if (hi & NOT_HEX)
	{
	  if (hex[0] == '\0')
	    break;
	  hi = fromhex (hex[0]);
	}
      unsigned lo = hex_value (hex[1]);
      if (lo & NOT_HEX)
	{
	  if (hex[1] == '\0')
	    break;
	  lo = fromhex (hex[1]);
	}
      out[i] = static_cast<Out> ((hi << 4) | lo);
      hex += 2;
    }
  return i;
}

// Unaligned little-endian load of eight bytes.
inline uint64_t
load64 (const char *p)
{
  uint64_t v;
  memcpy (&v, p, sizeof v);
  return v;
}

// The byte that every pair of characters stands for, indexed by the first
// character plus 256 times the second; NOT_HEX unless both are digits.
// The mirror of HEX_PAIR: decoding is one lookup per byte.  Filled with
// NOT_HEX first and then only the 22 x 22 digit pairs are worked out:
// clang caps the steps of a constant evaluation (about a million), and
// computing all 65536 entries one by one went over it.
constexpr char ALL_HEX_DIGITS[] = "0123456789abcdefABCDEF";

constexpr std::array<unsigned short, 65536>
make_hex_pair_value_table ()
{
  std::array<unsigned short, 65536> t {};
  t.fill (NOT_HEX);
  for (unsigned char hi : std::string_view (ALL_HEX_DIGITS))
    for (unsigned char lo : std::string_view (ALL_HEX_DIGITS))
      t[hi | lo << 8] = HEX_VALUE[hi] << 4 | HEX_VALUE[lo];
  return t;
}

constexpr std::array<unsigned short, 65536> HEX_PAIR_VALUE
  = make_hex_pair_value_table ();

// Decode digit pairs from HEX into OUT, at most COUNT of them; shared by
// the byte-vector and string decoders.  Same results and errors as the
// byte-wise loop: the pairs known to be there are decoded with one lookup
// each, and the first unusual pair (a non-digit, the end of the text) is
// left to the byte-wise loop, which stops or raises for the same character.
template <typename Out>
int
decode_hex_pairs (const char *hex, Out *out, int count)
{
  if (count <= 0)
    return 0;
  // Only characters before the terminating NUL are loaded in pairs.
  const int whole = strnlen (hex, 2 * static_cast<size_t> (count)) / 2;
  const auto *p = reinterpret_cast<const unsigned char *> (hex);
  static_assert (sizeof (Out) == 1);
  int i = 0;
  // Eight pairs per two 64-bit loads and one store: the loads and stores,
  // not the lookups, are what a pair-at-a-time loop spends its time on.
  // FLAGS collects NOT_HEX from any of the pairs.
  auto pairs = [] (uint64_t w, unsigned &flags)
  {
    unsigned a = HEX_PAIR_VALUE[w & 0xffff];
    unsigned b = HEX_PAIR_VALUE[(w >> 16) & 0xffff];
    unsigned c = HEX_PAIR_VALUE[(w >> 32) & 0xffff];
    unsigned d = HEX_PAIR_VALUE[w >> 48];
    flags |= a | b | c | d;
    // Only used when no NOT_HEX is set, so no value spills into the next.
    return uint64_t (a | b << 8 | c << 16 | d << 24);
  };
  for (; i + 8 <= whole; i += 8)
    {
      unsigned flags = 0;
      uint64_t lo = pairs (load64 (hex + 2 * i), flags);
      uint64_t hi = pairs (load64 (hex + 2 * i + 8), flags);
      if (flags & NOT_HEX)
	break;
      uint64_t bytes = lo | hi << 32;
      memcpy (out + i, &bytes, sizeof bytes);
    }
  for (; i < whole; i++)
    {
      unsigned v = HEX_PAIR_VALUE[p[2 * i] | (p[2 * i + 1] << 8)];
      if (v & NOT_HEX)
	break;
      out[i] = static_cast<Out> (v);
    }
  return i + decode_hex_pairs_bytewise (hex + 2 * i, out + i, count - i);
}

// remote_escape_output for units of one byte: spans of plain bytes are
// found with the table and copied in one piece.
int
escape_bytes (const vesk_byte *in, int count, vesk_byte *out,
	      int *units_written, int out_capacity)
{
  int written = 0;
  int i = 0;
  while (i < count)
    {
      int limit = std::min (count - i, out_capacity - written);
      int plain = 0;
      while (plain < limit && !NEEDS_ESCAPE[in[i + plain]])
	plain++;
      memcpy (out + written, in + i, plain);
      written += plain;
      i += plain;
      if (i == count || plain == limit || written + 2 > out_capacity)
	break;
      out[written++] = REMOTE_ESCAPE_CHAR;
      out[written++] = in[i++] ^ 0x20;
    }
  *units_written = i;
  return written;
}

} // namespace

int
fromhex (int c)
{
  unsigned v = c >= 0 && c < 256 ? HEX_VALUE[c] : NOT_HEX;
  if (v & NOT_HEX)
    error (_("Invalid hex digit %d"), c);
  return v;
}

int
tohex (int nibble)
{
  return HEX_DIGITS[nibble & 0xf];
}

char *
pack_nibble (char *buf, int nibble)
{
  *buf++ = HEX_DIGITS[nibble & 0xf];
  return buf;
}

char *
pack_hex_byte (char *buf, int byte)
{
  const char *pair = &HEX_PAIR[2 * (byte & 0xff)];
  buf[0] = pair[0];
  buf[1] = pair[1];
  return buf + 2;
}

int
hex2bin (const char *hex, vesk_byte *bin, int count)
{
  return decode_hex_pairs (hex, bin, count);
}

std::vector<vesk_byte>
hex2bin (const char *hex)
{
  std::vector<vesk_byte> bin (strlen (hex) / 2);
  hex2bin (hex, bin.data (), bin.size ());
  return bin;
}

int
bin2hex (const vesk_byte *bin, char *hex, int count)
{
  int i = 0;
  // Eight bytes per load and two stores, as the decoder does.
  for (; i + 8 <= count; i += 8)
    {
      uint64_t w = load64 (reinterpret_cast<const char *> (bin + i));
      uint64_t digits[2] = { 0, 0 };
      for (int k = 0; k < 8; k++)
	{
	  uint16_t pair;
	  memcpy (&pair, &HEX_PAIR[2 * ((w >> (8 * k)) & 0xff)], 2);
	  digits[k / 4] |= uint64_t (pair) << (16 * (k % 4));
	}
      memcpy (hex + 2 * i, digits, sizeof digits);
    }
  for (; i < count; i++)
    memcpy (hex + 2 * i, &HEX_PAIR[2 * bin[i]], 2);
  hex[2 * (count > 0 ? count : 0)] = '\0';
  return count;
}

std::string
bin2hex (const vesk_byte *bin, int count)
{
  std::string hex (2 * (count > 0 ? count : 0), '\0');
  // std::string keeps room for the NUL that bin2hex writes after the digits.
  bin2hex (bin, hex.data (), count);
  return hex;
}

std::string
hex2str (const char *hex, int count)
{
  std::string str (count > 0 ? count : 0, '\0');
  str.resize (decode_hex_pairs (hex, str.data (), count));
  return str;
}

std::string
hex2str (const char *hex)
{
  return hex2str (hex, strlen (hex));
}

ULONGEST
push_hex_digit (ULONGEST value, int c)
{
  return shift_in_digit (value, fromhex (c));
}

const char *
unpack_varlen_hex (const char *buf, ULONGEST *result)
{
  ULONGEST value = 0;
  for (unsigned d; !((d = hex_value (*buf)) & NOT_HEX); buf++)
    value = shift_in_digit (value, d);
  *result = value;
  return buf;
}

int
remote_escape_output (const vesk_byte *in, int unit_count, int unit_bytes,
		      vesk_byte *out, int *units_written, int out_capacity)
{
  if (unit_bytes == 1)
    return escape_bytes (in, unit_count, out, units_written, out_capacity);

  int written = 0;
  int unit;
  for (unit = 0; unit < unit_count; unit++)
    {
      const vesk_byte *u = in + unit * unit_bytes;
      int escapes = 0;
      for (int i = 0; i < unit_bytes; i++)
	escapes += NEEDS_ESCAPE[u[i]];
      if (written + unit_bytes + escapes > out_capacity)
	break;
      for (int i = 0; i < unit_bytes; i++)
	{
	  vesk_byte b = u[i];
	  if (NEEDS_ESCAPE[b])
	    {
	      out[written++] = REMOTE_ESCAPE_CHAR;
	      b ^= 0x20;
	    }
	  out[written++] = b;
	}
    }
  *units_written = unit;
  return written;
}

int
remote_unescape_input (const vesk_byte *in, int length, vesk_byte *out,
		       int out_capacity)
{
  const vesk_byte *end = in + length;
  int written = 0;
  while (in < end)
    {
      // Plain bytes up to the next escape go out in one copy.
      auto *esc = static_cast<const vesk_byte *>
	(memchr (in, REMOTE_ESCAPE_CHAR, end - in));
      size_t plain = (esc != nullptr ? esc : end) - in;
      // Every input byte, the escape byte included, needs room for one more
      // output byte at the time it is read.
      size_t checked = plain + (esc != nullptr ? 1 : 0);
      if (static_cast<size_t> (out_capacity - written) < checked)
	error (_("Received too much data from the target."));
      memcpy (out + written, in, plain);
      written += plain;
      if (esc == nullptr)
	break;
      if (esc + 1 == end)
	error (_("Unmatched escape character in target response."));
      out[written++] = esc[1] ^ 0x20;
      in = esc + 2;
    }
  return written;
}

unsigned char
remote_checksum (const char *data, size_t len)
{
  // Eight lanes of byte sums let the compiler vectorise; the sum modulo 256
  // does not care about carries between them.
  unsigned char lanes[8] = {};
  size_t i = 0;
  for (; i + 8 <= len; i += 8)
    for (int l = 0; l < 8; l++)
      lanes[l] += static_cast<unsigned char> (data[i + l]);
  unsigned char sum = 0;
  for (unsigned char l : lanes)
    sum += l;
  for (; i < len; i++)
    sum += static_cast<unsigned char> (data[i]);
  return sum;
}

namespace {

// Offset of the first run of four equal bytes in BODY[0, LEN), or LEN.
// Eight positions at a time: the XOR of the text with itself shifted by
// one byte has a zero byte wherever two neighbours are equal, and three
// zero bytes in a row mark four equal bytes.
size_t
find_run_of_four (const char *body, size_t len)
{
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  size_t j = 0;
  for (; j + 9 <= len; j += 6)
    {
      uint64_t d = load64 (body + j) ^ load64 (body + j + 1);
      // 0x80 in exactly the bytes of D that are zero.
      uint64_t zero = ~(((d & low7) + low7) | d | low7);
      uint64_t run = zero & (zero >> 8) & (zero >> 16);
      if (run != 0)
	return j + __builtin_ctzll (run) / 8;
    }
  for (; j + 4 <= len; j++)
    if (body[j] == body[j + 1] && body[j] == body[j + 2]
	&& body[j] == body[j + 3])
      return j;
  return len;
}

} // namespace

size_t
remote_compress (const char *body, size_t len, char *out)
{
  size_t o = 0;
  size_t i = 0;
  while (i < len)
    {
      // Everything before the next run of four goes out unchanged.
      size_t plain = find_run_of_four (body + i, len - i);
      memcpy (out + o, body + i, plain);
      o += plain;
      i += plain;
      if (i == len)
	break;

      // The byte after an escape mark is an escaped byte: some peers
      // unescape before they expand runs, and would repeat the unescaped
      // byte, so a run never starts there.
      if (i > 0 && body[i - 1] == '}')
	{
	  out[o++] = body[i++];
	  continue;
	}
      char b = body[i];
      size_t window = len - i < REMOTE_RLE_MAX_RUN ? len - i
						   : REMOTE_RLE_MAX_RUN;
      size_t n = 4;
      while (n < window && body[i + n] == b)
	n++;
      // Counts 7 and 8 would give "#" and "$" as count characters.
      if (n == 7 || n == 8)
	n = 6;
      out[o++] = b;
      out[o++] = '*';
      out[o++] = static_cast<char> (n + 28);
      i += n;
    }
  return o;
}
