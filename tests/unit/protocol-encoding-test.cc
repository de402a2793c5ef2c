// Hex, escape, checksum and run-length codecs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "unit/error-text.h"
#include "vesklib/protocol-encoding.h"

namespace {

// Copies the characters of S into a byte vector, for comparison with the vector forms of the
// decoders.
std::vector<vesk_byte>
bytes_of (const std::string &s)
{
  return std::vector<vesk_byte> (s.begin (), s.end ());
}

// Wraps N bytes at P as a string so mismatches print readably; embedded NULs are kept because the
// length is given.
std::string
text_of (const vesk_byte *p, int n)
{
  return std::string (reinterpret_cast<const char *> (p), n);
}

} // namespace

// Covers all 256 byte values. The 22 hex characters must decode to their value in either case, and
// every other byte must raise with its decimal code, so 'g' (103) gives "Invalid hex digit 103".
TEST(HexDigits, EveryCharacterDecodesOrRaises)
{
  for (int c = 0; c < 256; c++)
    {
      int expected = -1;
      if (c >= '0' && c <= '9')
	expected = c - '0';
      else if (c >= 'a' && c <= 'f')
	expected = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
	expected = c - 'A' + 10;
      if (expected >= 0)
	EXPECT_EQ (fromhex (c), expected) << "char " << c;
      else
	EXPECT_EQ (error_of ([&] { fromhex (c); }),
		   "Invalid hex digit " + std::to_string (c));
    }
}

TEST(HexDigits, EncodeNibblesAndBytesLowerCase)
{
  EXPECT_EQ (tohex (0), '0');
  EXPECT_EQ (tohex (9), '9');
  EXPECT_EQ (tohex (10), 'a');
  EXPECT_EQ (tohex (15), 'f');

  // Filling buf with "xyz" shows which bytes each packer wrote. pack_nibble writes only the low
  // nibble of 0x3c, 'c', and returns the next position. pack_hex_byte writes two digits and leaves
  // the third byte 'z', so it adds no NUL.
  char buf[4] = "xyz";
  EXPECT_EQ (pack_nibble (buf, 0x3c), buf + 1);
  EXPECT_EQ (buf[0], 'c');
  EXPECT_EQ (pack_hex_byte (buf, 0xa5), buf + 2);
  EXPECT_EQ (std::string (buf, 3), "a5z");
}

TEST(Hex2Bin, Cases)
{
  struct
  {
    // room counts output bytes, not hex digits: "0102030405" with room 2 yields only two bytes. An
    // odd trailing digit is dropped, so "123" gives one byte.
    const char *name, *hex;
    int room;
    std::string bytes;
  } cases[] = {
    { "empty", "", 10, "" },
    { "odd length stops early", "123", 10, "\x12" },
    { "room limits", "0102030405", 2, "\x01\x02" },
    { "mixed case", "aBcDeF", 10, "\xab\xcd\xef" },
    { "zero bytes", "0000", 10, std::string (2, '\0') },
    { "all values ff", "ff00", 10, std::string ("\xff\0", 2) },
  };
  for (auto &c : cases)
    {
      // out starts zeroed, and hex2bin's return value sets how many of its bytes are compared.
      vesk_byte out[16] = {};
      int n = hex2bin (c.hex, out, c.room);
      EXPECT_EQ (text_of (out, n), c.bytes) << c.name;
    }
}

TEST(Hex2Bin, InvalidDigitRaisesWithItsCode)
{
  vesk_byte out[4];
  // The message carries the offending byte's decimal value, whichever digit of the pair it is; in
  // "00 1" the space (32) stops decoding after one byte.
  EXPECT_EQ (error_of ([&] { hex2bin ("1g", out, 4); }), "Invalid hex digit 103");
  EXPECT_EQ (error_of ([&] { hex2bin ("g1", out, 4); }), "Invalid hex digit 103");
  EXPECT_EQ (error_of ([&] { hex2bin ("00 1", out, 4); }), "Invalid hex digit 32");
}

TEST(Hex2Bin, VectorAndStringForms)
{
  // The vector form drops a trailing odd digit, so "41420" gives two bytes. hex2str takes an
  // optional byte count and keeps embedded NULs.
  EXPECT_EQ (hex2bin ("41420"), bytes_of ("AB"));
  EXPECT_EQ (hex2str ("48692100"), std::string ("Hi!\0", 4));
  EXPECT_EQ (hex2str ("486921", 2), "Hi");
  EXPECT_EQ (hex2str ("4"), "");
}

TEST(Bin2Hex, MatchesADigitAtATimeEncodingAtEveryLength)
{
  // Lengths on both sides of the eight-byte steps, from every start.
  std::mt19937 rng (7);
  std::vector<vesk_byte> bytes (48);
  for (vesk_byte &b : bytes)
    b = rng () & 0xff;
  // Every start from 0 to 7 meets every length up to 40 - start, so each alignment sees lengths on
  // both sides of a multiple of eight.
  for (int start = 0; start < 8; start++)
    for (int len = 0; start + len <= 40; len++)
      {
	std::string expected;
	for (int i = start; i < start + len; i++)
	  {
	    expected += "0123456789abcdef"[bytes[i] >> 4];
	    expected += "0123456789abcdef"[bytes[i] & 15];
	  }
	// Two spare bytes follow the 2 * len digits: bin2hex must put a NUL in the first and leave the
	// second as 'x'.
	std::string out (2 * len + 2, 'x');
	ASSERT_EQ (bin2hex (bytes.data () + start, out.data (), len), len);
	EXPECT_EQ (out.substr (0, 2 * len), expected) << start << " " << len;
	EXPECT_EQ (out[2 * len], '\0');
	EXPECT_EQ (out[2 * len + 1], 'x') << "written past the NUL";
      }
}

TEST(Bin2Hex, RoundTripsEveryByteValue)
{
  std::vector<vesk_byte> all (256);
  for (int i = 0; i < 256; i++)
    all[i] = i;
  std::string hex = bin2hex (all.data (), 256);
  ASSERT_EQ (hex.size (), 512u);
  EXPECT_EQ (hex.substr (0, 8), "00010203");
  EXPECT_EQ (hex.substr (504), "fcfdfeff");
  EXPECT_EQ (hex2bin (hex.c_str ()), all);

  // Seven bytes hold exactly six digits plus the NUL, so EXPECT_STREQ also proves the terminator
  // was written.
  char buf[7];
  memset (buf, 'x', sizeof buf);
  vesk_byte three[] = { 0xde, 0xad, 0x01 };
  EXPECT_EQ (bin2hex (three, buf, 3), 3);
  EXPECT_STREQ (buf, "dead01");
}

TEST(UnpackVarlenHex, Cases)
{
  struct
  {
    const char *text;
    ULONGEST value;
    size_t consumed;
  } cases[] = {
    { "1aZ", 0x1a, 2 },
    { "Z", 0, 0 },
    { "", 0, 0 },
    { "FFff,", 0xffff, 4 },
    { "ffffffffffffffff;", ~0ull, 16 },
    // Leading zeros do not count against the 64 bits.
    { "00000000000000000001000,", 0x1000, 23 },
  };
  for (auto &c : cases)
    {
      // v starts at 12345, so the cases without digits show that 0 is still stored and that end
      // equals the input pointer.
      ULONGEST v = 12345;
      const char *end = unpack_varlen_hex (c.text, &v);
      EXPECT_EQ (v, c.value) << c.text;
      EXPECT_EQ (end, c.text + c.consumed) << c.text;
    }
}

// A number beyond 64 bits is refused instead of keeping its last 16
// digits, which would turn 0x10000000000001000 into 0x1000.
TEST(HexNumbers, MoreThan64BitsAreRefused)
{
  // Every text has more than sixteen significant digits. push_hex_digit shifts in one nibble at a
  // time and must raise once bits would be lost, matching unpack_varlen_hex on the whole text.
  for (const char *text : { "10000000000001000", "123456789abcdef01",
			    "0ffffffffffffffff0", "fffffffffffffffff" })
    {
      ULONGEST v = 12345;
      EXPECT_EQ (error_of ([&] { unpack_varlen_hex (text, &v); }),
		 "Hex number too large: more than 64 bits") << text;
      ULONGEST pushed = 0;
      EXPECT_EQ (error_of ([&] {
		   for (const char *p = text; *p != '\0'; p++)
		     pushed = push_hex_digit (pushed, *p);
		 }), "Hex number too large: more than 64 bits") << text;
    }
  // 0x0fffffffffffffff has a clear top nibble, so shifting in one more F fills exactly 64 bits
  // without raising.
  EXPECT_EQ (push_hex_digit (0x0fffffffffffffffull, 'F'), ~0ull);
  EXPECT_EQ (error_of ([] { push_hex_digit (1, 'g'); }),
	     "Invalid hex digit 103");
}

TEST(EscapeOutput, Cases)
{
  struct
  {
    // Each of '$', '#', '}' and '*' becomes '}' followed by the byte XOR 0x20, so '$' (0x24)
    // becomes "}\x04" and '}' becomes "}]". capacity counts output bytes, and units counts whole
    // input units taken. A unit is never split, so "ab$c" in units of 2 stops after "ab": "$c"
    // needs three bytes and only two remain.
    const char *name;
    std::string in;
    int unit_bytes, capacity;
    std::string out;
    int units;
  } cases[] = {
    { "plain", "abc", 1, 10, "abc", 3 },
    { "all four specials", "$#}*", 1, 10, "}\x04}\x03}]}\x0a", 4 },
    { "NUL stays plain", std::string ("a\0b", 3), 1, 10,
      std::string ("a\0b", 3), 3 },
    { "escape does not fit", "a$", 1, 2, "a", 1 },
    { "units of 2, room for 3", "abcd", 2, 3, "ab", 1 },
    { "unit with escape not split", "ab$c", 2, 4, "ab", 1 },
    { "exact fit", "a}", 1, 3, "a}]", 2 },
    { "no room", "a", 1, 0, "", 0 },
  };
  for (auto &c : cases)
    {
      std::vector<vesk_byte> in = bytes_of (c.in);
      vesk_byte out[32];
      int units = -1;
      int n = remote_escape_output (in.data (), in.size () / c.unit_bytes,
				    c.unit_bytes, out, &units, c.capacity);
      EXPECT_EQ (text_of (out, n), c.out) << c.name;
      EXPECT_EQ (units, c.units) << c.name;
    }
}

TEST(UnescapeInput, Cases)
{
  struct
  {
    // capacity bounds the decoded bytes, so "ab}]" fits in exactly three.
    const char *name;
    std::string in;
    int capacity;
    std::string out;
  } cases[] = {
    { "escaped brace", "}]", 10, "}" },
    { "mixed", "a}\x04" "b}\x0a", 10, "a$b*" },
    { "exact fit", "ab}]", 3, "ab}" },
    { "empty", "", 0, "" },
  };
  for (auto &c : cases)
    {
      std::vector<vesk_byte> in = bytes_of (c.in);
      vesk_byte out[32];
      int n = remote_unescape_input (in.data (), in.size (), out, c.capacity);
      EXPECT_EQ (text_of (out, n), c.out) << c.name;
    }
}

TEST(UnescapeInput, Errors)
{
  struct
  {
    // Room is checked before an escape pair is read, so when output is already full an escape byte
    // raises "too much data" even if its partner is missing.
    const char *name;
    std::string in;
    int capacity;
    const char *message;
  } cases[] = {
    { "unmatched escape", "a}", 10, "Unmatched escape character in target response." },
    { "plain overflow", "abcd", 3, "Received too much data from the target." },
    // The escape byte itself needs room for one more output byte.
    { "escape byte at full buffer", "ab}]", 2, "Received too much data from the target." },
    { "full buffer wins over unmatched", "ab}", 2, "Received too much data from the target." },
  };
  for (auto &c : cases)
    {
      std::vector<vesk_byte> in = bytes_of (c.in);
      vesk_byte out[32];
      EXPECT_EQ (error_of ([&] {
		   remote_unescape_input (in.data (), in.size (), out, c.capacity);
		 }), c.message) << c.name;
    }
}

TEST(EscapeRoundTrip, EveryByteValueSurvives)
{
  // i * 7 is cut to a byte. Since 7 is odd, each run of 256 entries holds every byte value once,
  // so each of the four escaped bytes appears three times and the output grows by 4 * 3 = 12.
  std::vector<vesk_byte> all (256 * 3);
  for (size_t i = 0; i < all.size (); i++)
    all[i] = i * 7;
  // Twice the input size holds the output even if every byte were escaped.
  std::vector<vesk_byte> escaped (all.size () * 2);
  int units;
  int n = remote_escape_output (all.data (), all.size (), 1, escaped.data (),
				&units, escaped.size ());
  EXPECT_EQ (units, (int) all.size ());
  EXPECT_EQ (n, (int) all.size () + 4 * 3);
  std::vector<vesk_byte> back (all.size ());
  EXPECT_EQ (remote_unescape_input (escaped.data (), n, back.data (), back.size ()),
	     (int) all.size ());
  EXPECT_EQ (back, all);
}

TEST(Checksum, SumModulo256)
{
  EXPECT_EQ (remote_checksum ("", 0), 0);
  // 'O' is 0x4f and 'K' is 0x4b, summing to 0x9a. The 1003 bytes of 0xff sum to 255765, which is
  // 21 (0x15) modulo 256.
  EXPECT_EQ (remote_checksum ("OK", 2), 0x9a);
  // Long enough to use every lane and the tail, and to wrap many times.
  std::string s (1003, '\xff');
  EXPECT_EQ (remote_checksum (s.data (), s.size ()), (unsigned char) (1003 * 0xff));
}

TEST(Compress, Cases)
{
  struct
  {
    // A run of N equal bytes, with N at least 4, is sent as the byte, '*' and the character N +
    // 28, so four zeros give "0* " (' ' is 32). Counts of 7 and 8 would give '#' and '$', the
    // frame markers, so those runs are cut to six. One run covers at most 97 bytes (count '}',
    // 125), and 98 leaves one byte over. "E" plus ten zeros gives '&', 38 = 10 + 28.
    const char *name;
    std::string body, wire;
  } cases[] = {
    { "short runs stay", "aaabbc", "aaabbc" },
    { "four zeros", "0000", "0* " },
    { "seven as six plus one", "xxxxxxx", "x*\"x" },
    { "eight as six plus two", "xxxxxxxx", "x*\"xx" },
    { "nine", "xxxxxxxxx", "x*%" },
    { "ninety-seven", std::string (97, 'z'), "z*}" },
    { "ninety-eight splits", std::string (98, 'z'), "z*}z" },
    { "run after text", "E0000000000", "E0*&" },
    { "empty", "", "" },
    { "no run from an escaped byte", "a}\n\n\n\n\nb", "a}\n\n* b" },
    { "escape mark then plain run", "}]0000", "}]0* " },
  };
  for (auto &c : cases)
    {
      // The output buffer is only as long as the body, so every case expects output no longer than
      // its input.
      std::string out (c.body.size (), '?');
      size_t n = remote_compress (c.body.data (), c.body.size (), out.data ());
      EXPECT_EQ (out.substr (0, n), c.wire) << c.name;
    }
}

namespace {

// The compression rule written out plainly, one position at a time.
std::string
reference_compress (const std::string &body)
{
  std::string wire;
  for (size_t i = 0; i < body.size ();)
    {
      // The window caps a run at 97 bytes, which keeps the count character at most '}'.
      size_t window = std::min<size_t> (body.size () - i, 97);
      size_t n = 1;
      while (n < window && body[i + n] == body[i])
	n++;
      wire += body[i];
      // A byte right after '}' is the second half of an escape, so it is written alone; in
      // "}\n\n\n\n\n" the run starts one byte later.
      if (n < 4 || (i > 0 && body[i - 1] == '}'))
	{
	  i++;
	  continue;
	}
      if (n == 7 || n == 8)
	n = 6;
      wire += '*';
      wire += char (n + 28);
      i += n;
    }
  return wire;
}

// Unit-by-unit escaping as the protocol describes it.
std::string
reference_escape (const std::string &in, int capacity, int *units)
{
  std::string out;
  size_t i;
  for (i = 0; i < in.size (); i++)
    {
      char c = in[i];
      bool esc = c == '$' || c == '#' || c == '}' || c == '*';
      // esc adds 1 when the byte must be escaped. The loop stops at the first byte whose output
      // does not fit, and units is the number taken before it.
      if ((int) out.size () + 1 + esc > capacity)
	break;
      if (esc)
	{
	  out += '}';
	  c ^= 0x20;
	}
      out += c;
    }
  *units = i;
  return out;
}

} // namespace

TEST(Compress, MatchesTheRuleOnRandomBodies)
{
  std::mt19937 rng (7);
  for (int round = 0; round < 300; round++)
    {
      // Runs of random length from a small alphabet, so that every run
      // length and every position relative to the word scan shows up.
      std::string body;
      // Lengths are below 400. About a quarter of the pieces run up to 120 bytes, so runs longer
      // than 97 occur; the rest are 1 to 6 bytes long.
      size_t len = rng () % 400;
      while (body.size () < len)
	body.append (1 + rng () % (rng () % 4 == 0 ? 120 : 6), "0$#a}"[rng () % 5]);
      std::string out (body.size (), '?');
      size_t n = remote_compress (body.data (), body.size (), out.data ());
      ASSERT_EQ (out.substr (0, n), reference_compress (body)) << "round " << round;
    }
}

TEST(EscapeOutput, MatchesTheRuleOnRandomDataAndCapacities)
{
  std::mt19937 rng (11);
  for (int round = 0; round < 300; round++)
    {
      // Inputs of up to 63 bytes meet capacities from 0 to 99, so both full fits and early stops
      // occur; 128 output bytes hold even 63 escaped bytes.
      std::string in (rng () % 64, '\0');
      for (char &c : in)
	c = "a$#}*\0x"[rng () % 7];
      int capacity = rng () % 100;
      int ref_units;
      std::string expected = reference_escape (in, capacity, &ref_units);
      std::vector<vesk_byte> out (128);
      int units = -1;
      int n = remote_escape_output (reinterpret_cast<const vesk_byte *> (in.data ()),
				    in.size (), 1, out.data (), &units, capacity);
      ASSERT_EQ (text_of (out.data (), n), expected) << "round " << round;
      ASSERT_EQ (units, ref_units) << "round " << round;
    }
}

namespace {

// The decoding rule, one pair at a time: the bytes decoded before the text
// ends or a non-digit stops it, and the message for that non-digit.
struct decoded
{
  std::string bytes;
  // error has a marker default, so results with and without an error both compare through the
  // defaulted ==.
  std::string error = "<no error>";
  bool operator== (const decoded &) const = default;
};

int
reference_digit (char c)
{
  const char *digits = "0123456789abcdef";
  // The NUL check comes first because strchr finds the terminator for '\0', which would read as
  // digit 16.
  const char *at = c ? strchr (digits, tolower ((unsigned char) c)) : nullptr;
  return at ? at - digits : -1;
}

decoded
reference_hex2bin (const std::string &hex, int count)
{
  decoded d;
  // A pair is read only while fewer than count bytes are decoded. The end of the text or a NUL in
  // either position stops quietly; otherwise a bad digit is reported with its byte value. So a
  // lone trailing "1" yields nothing, while "1g" raises.
  for (size_t i = 0; (int) d.bytes.size () < count; i += 2)
    {
      int hi = i < hex.size () ? reference_digit (hex[i]) : -1;
      if (i >= hex.size () || hex[i] == '\0')
	break;
      if (hi < 0)
	return { d.bytes, "Invalid hex digit " + std::to_string ((unsigned char) hex[i]) };
      int lo = i + 1 < hex.size () ? reference_digit (hex[i + 1]) : -1;
      if (i + 1 >= hex.size () || hex[i + 1] == '\0')
	break;
      if (lo < 0)
	return { d.bytes, "Invalid hex digit " + std::to_string ((unsigned char) hex[i + 1]) };
      d.bytes += (char) (hi * 16 + lo);
    }
  return d;
}

} // namespace

TEST(Hex2Bin, MatchesTheRuleOnRandomText)
{
  std::mt19937 rng (13);
  const std::string digits = "0123456789abcdefABCDEF";
  // Near misses of the digit ranges, bytes that fold onto digits when bit
  // 5 is set, and bytes with the high bit.
  const std::string others = std::string ("/:@G`g \x10\x19\x80\xb0\xe1\0", 14);
  for (int round = 0; round < 3000; round++)
    {
      std::string hex (rng () % 80, '0');
      for (char &c : hex)
	c = digits[rng () % digits.size ()];
      // Most texts are all digits, so that the long stretches run too.
      if (!hex.empty () && rng () % 2 == 0)
	hex[rng () % hex.size ()] = others[rng () % others.size ()];
      int count = rng () % 48;
      // One slot past count is prefilled with 0xee and checked after the call, so a write beyond
      // count bytes is caught.
      std::vector<vesk_byte> out (count + 1, 0xee);
      decoded got;
      got.error = error_of ([&] {
	got.bytes = text_of (out.data (), hex2bin (hex.c_str (), out.data (), count));
      });
      decoded expected = reference_hex2bin (hex, count);
      if (!expected.error.empty ())
	// Bytes before the bad digit are written before the raise.
	got.bytes = text_of (out.data (), expected.bytes.size ());
      ASSERT_EQ (got, expected) << "round " << round << " text " << hex
				<< " count " << count;
      ASSERT_EQ (out[count], 0xee) << "round " << round;
    }
}
