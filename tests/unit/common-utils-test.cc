// Text scanning, number conversion and alignment helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "vesklib/common-utils.h"

// skip_spaces passes all six C whitespace characters to reach "word" at offset 6. skip_to_space
// stops at the space after it (offset 10), or at the terminator when there is none. A null pointer
// comes back as null, and a non-const buffer works too.
TEST(Scanning, SkipSpacesAndToSpace)
{
  const char *text = " \t\n\v\f\rword rest";
  EXPECT_EQ (skip_spaces (text), text + 6);
  EXPECT_EQ (skip_to_space (text + 6), text + 10);
  const char *end = "end";
  EXPECT_EQ (skip_to_space (end), end + 3);
  EXPECT_EQ (skip_spaces ((const char *) nullptr), nullptr);
  EXPECT_EQ (skip_to_space ((const char *) nullptr), nullptr);
  char buf[] = "  x";
  EXPECT_EQ (skip_spaces (buf), buf + 2);
}

// stop is where the cursor is left. In the first case, quoted pieces and the backslash-escaped
// space join into one word ending at offset 13, the space before "e". An unterminated quote takes
// the rest of the text. A quote of the other kind is literal, and a backslash escapes a quote
// inside quotes.
TEST(Scanning, ExtractStringMaybeQuoted)
{
  struct
  {
    const char *text, *word;
    size_t stop;
  } cases[] = {
    { "  'a b'\"c\"\\ d e", "a bc d", 13 },
    { "plain next", "plain", 5 },
    { "", "", 0 },
    { "  ", "", 2 },
    { "'unterminated quote", "unterminated quote", 19 },
    { "\"it's\" x", "it's", 6 },
    { "'a\\'b' c", "a'b", 6 },
  };
  for (auto &c : cases)
    {
      const char *arg = c.text;
      EXPECT_EQ (extract_string_maybe_quoted (&arg), c.word) << c.text;
      EXPECT_EQ (arg, c.text + c.stop) << c.text;
    }
}

// Base 0 reads 0x as hex and a leading 0 as octal. Leading spaces and a sign count toward stop: "
// +ff g" stops at 5. A minus negates, so "-1" gives all ones. "zz" in base 36 is 35*36+35 = 1295.
// On overflow the value saturates at ~0, ERANGE is set and end points at the digit that
// overflowed. Base 1 gives 0 and EINVAL, leaving end at the start.
TEST(Strtoulst, Cases)
{
  struct
  {
    const char *text;
    int base;
    ULONGEST value;
    size_t stop;
    int err;
  } cases[] = {
    { "0x10", 0, 16, 4, 0 },
    { "-1", 10, ~0ull, 2, 0 },
    { "777", 0, 777, 3, 0 },
    { "0777", 0, 0777, 4, 0 },
    { "  +ff g", 16, 0xff, 5, 0 },
    { "0X1A", 16, 0x1a, 4, 0 },
    { "zz", 36, 35 * 36 + 35, 2, 0 },
    { "18446744073709551615", 10, ~0ull, 20, 0 },
    // Seventeen digits of f overflow; the scan stops at the overflowing one.
    { "fffffffffffffffff", 16, ~0ull, 16, ERANGE },
    { "-18446744073709551616", 10, ~0ull, 20, ERANGE },
    { "12", 1, 0, 0, EINVAL },
  };
  for (auto &c : cases)
    {
      const char *end = c.text;
      errno = 0;
      EXPECT_EQ (strtoulst (c.text, &end, c.base), c.value) << c.text;
      EXPECT_EQ (end, c.text + c.stop) << c.text;
      EXPECT_EQ (errno, c.err) << c.text;
    }
}

// Both round to a multiple of a power of two; 0 stays 0, and align_down (~0, 4096) clears the low
// 12 bits.
TEST(Align, UpAndDown)
{
  EXPECT_EQ (align_up (0, 8), 0u);
  EXPECT_EQ (align_up (1, 8), 8u);
  EXPECT_EQ (align_up (16, 16), 16u);
  EXPECT_EQ (align_down (17, 16), 16u);
  EXPECT_EQ (align_down (~0ull, 4096), ~0ull - 4095);
}

// A zero or non-power-of-two alignment fails the assertion on n; the process must exit with status
// 1 and print that message.
TEST(AlignDeath, RejectsNonPowerOfTwo)
{
  EXPECT_EXIT (align_up (1, 3), testing::ExitedWithCode (1),
	       "ULONGEST align_up\\(ULONGEST, int\\): Assertion `n && \\(n & \\(n-1\\)\\) == 0' failed.");
  EXPECT_EXIT (align_down (1, 0), testing::ExitedWithCode (1),
	       "align_down");
}
