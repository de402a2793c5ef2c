// Number printing and its ring of result buffers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vesklib/print-utils.h"

// phex prints SIZE bytes as fixed-width hex, and phex_nz drops leading zeros, printing "0" for
// zero. Size 2 keeps the low 16 bits, so 0x123456 becomes "3456". A size such as 3, which has no
// width of its own, falls back to sixteen digits.
TEST(PrintUtils, Hex)
{
  struct
  {
    ULONGEST value;
    int size;
    const char *fixed, *nz;
  } cases[] = {
    { 0, 8, "0000000000000000", "0" },
    { 0x1234, 2, "1234", "1234" },
    { 0x123456, 2, "3456", "3456" },
    // Size 4 does not cut a wider value.
    { 0x123456789ull, 4, "123456789", "123456789" },
    { 1, 3, "0000000000000001", "1" },
    { 0x100000000ull, 8, "0000000100000000", "100000000" },
    { 0xab, 4, "000000ab", "ab" },
  };
  for (auto &c : cases)
    {
      EXPECT_STREQ (phex (c.value, c.size), c.fixed) << c.value << "/" << c.size;
      EXPECT_STREQ (phex_nz (c.value, c.size), c.nz) << c.value << "/" << c.size;
    }
}

TEST(PrintUtils, Decimal)
{
  EXPECT_STREQ (pulongest (0), "0");
  EXPECT_STREQ (pulongest (1000000000), "1000000000");
  // ~0ull is 2^64 - 1, the largest value. INT64_MIN checks the most negative value, whose
  // magnitude has no positive int64 counterpart.
  EXPECT_STREQ (pulongest (~0ull), "18446744073709551615");
  EXPECT_STREQ (plongest (-5), "-5");
  EXPECT_STREQ (plongest (INT64_MIN), "-9223372036854775808");
  EXPECT_STREQ (plongest (1234567890123ll), "1234567890123");
}

TEST(PrintUtils, Addresses)
{
  EXPECT_STREQ (hex_string (0x1f), "0x1f");
  // -1 converts to all 64 bits set. hex_string_custom pads to the given digit count but never
  // truncates, so 0x12345 keeps all five digits at width 2.
  EXPECT_STREQ (hex_string (-1), "0xffffffffffffffff");
  EXPECT_STREQ (hex_string_custom (0x12, 4), "0x0012");
  EXPECT_STREQ (hex_string_custom (0x12345, 2), "0x12345");
  // Width 47 is still accepted; width 48 must end the program, in the death test below.
  EXPECT_STREQ (hex_string_custom (1, 47), ("0x" + std::string (46, '0') + "1").c_str ());
  EXPECT_STREQ (core_addr_to_string (0x400000), "0x0000000000400000");
  EXPECT_STREQ (core_addr_to_string_nz (0x400000), "0x400000");
  EXPECT_STREQ (host_address_to_string_1 ((const void *) 0x1000), "0x1000");
  EXPECT_STREQ (paddress (0xffff0000dead), "ffff0000dead");
}

TEST(PrintUtils, IntString)
{
  // Each row gives the value, radix, whether it is printed as signed, minimum width and whether
  // the radix prefix is added. In radix 8 the prefix is a leading 0 and padding uses spaces ("
  // 0"), while radixes 10 and 16 pad with zeros. An unsigned -7 reads as 2^64 - 7 =
  // 18446744073709551609.
  struct
  {
    LONGEST val;
    int radix, signed_value, width, with_prefix;
    const char *text;
  } cases[] = {
    { 8, 8, 0, 0, 0, "10" },
    { 8, 8, 0, 0, 1, "010" },
    { 0, 8, 0, 0, 0, "0" },
    { 0, 8, 0, 3, 0, "  0" },
    { 1ll << 30, 8, 0, 0, 1, "010000000000" },
    { -1, 8, 0, 0, 1, "01777777777777777777777" },
    { -7, 10, 1, 0, 0, "-7" },
    { -7, 10, 0, 0, 0, "18446744073709551609" },
    { 42, 10, 0, 5, 0, "00042" },
    { 255, 16, 0, 0, 1, "0xff" },
    { 255, 16, 0, 4, 0, "00ff" },
  };
  for (auto &c : cases)
    EXPECT_STREQ (int_string (c.val, c.radix, c.signed_value, c.width,
			      c.with_prefix), c.text)
      << c.val << " radix " << c.radix << " width " << c.width;
}

TEST(PrintUtils, SixteenResultsStayValidTogether)
{
  // The results point into a ring of PRINT_CELLS buffers. Consecutive calls must each get their
  // own cell, and the call after a full ring must return the first cell's pointer again,
  // overwriting that earlier result.
  const char *results[PRINT_CELLS];
  for (int i = 0; i < PRINT_CELLS; i++)
    results[i] = pulongest (i * 11);
  std::set<const char *> distinct (results, results + PRINT_CELLS);
  EXPECT_EQ (distinct.size (), (size_t) PRINT_CELLS);
  for (int i = 0; i < PRINT_CELLS; i++)
    EXPECT_EQ (results[i], std::to_string (i * 11));
  // The seventeenth result reuses the first cell.
  EXPECT_EQ (pulongest (7), results[0]);
}

TEST(PrintUtilsDeath, InternalErrors)
{
  // EXPECT_EXIT runs each call in a child process, which must exit with status 1 and print the
  // given text; radix 2 is expected to be rejected this way.
  EXPECT_EXIT (hex_string_custom (1, 48), testing::ExitedWithCode (1),
	       "hex_string_custom: insufficient space to store result");
  EXPECT_EXIT (int_string (1, 2, 0, 0, 0), testing::ExitedWithCode (1),
	       "failed internal consistency check");
}
