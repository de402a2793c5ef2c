// Splitting printf formats into classified pieces, and the errors for
// formats the agent's printf cannot use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vesklib/common-exceptions.h"
#include "vesklib/format-pieces.h"

namespace {

// Mirrors the compared fields of format_piece; star_count defaults to 0, so most table entries
// leave it out.
struct expected_piece
{
  std::string text;
  argclass cls;
  int star_count = 0;
};

struct split_case
{
  const char *name;
  const char *format;
  bool extended;
  std::vector<expected_piece> pieces;
};

// format_pieces advances the caller's pointer, so a local copy is passed; each text is copied into
// a std::string so that the results outlive fp.
std::vector<expected_piece>
split (const char *format, bool extended)
{
  const char *p = format;
  format_pieces fp (&p, extended);
  std::vector<expected_piece> got;
  for (const format_piece &piece : fp)
    got.push_back ({ piece.text, piece.arg_class, piece.star_count });
  return got;
}

// Lets gtest print a readable piece on a mismatch, with the class shown as its number.
void
PrintTo (const expected_piece &p, std::ostream *os)
{
  *os << "{\"" << p.text << "\", " << int (p.cls) << ", " << p.star_count
      << "}";
}

bool
operator== (const expected_piece &a, const expected_piece &b)
{
  return a.text == b.text && a.cls == b.cls && a.star_count == b.star_count;
}

// "%%" stays in literal text as written. Length modifiers choose the class (l long, ll long long,
// z size_t, L long double, H, D and DD the decimal floats), while c and h give int. %ls drops the
// l and keeps the wide-string class, and %lc becomes %s with the wide-char class. Only extended
// syntax counts '*' in star_count and keeps "%ps" whole; otherwise the s is literal text. Escapes
// become control bytes, \e being 0x1b, and in extended mode backslashes and quotes stay as text.
const split_case split_cases[] = {
  { "Empty", "", false, {} },
  { "PlainText", "abc", false, { { "abc", arg_literal } } },
  { "PercentPairStaysLiteral", "100%%", false, { { "100%%", arg_literal } } },
  { "OnlyPercentPair", "%%", false, { { "%%", arg_literal } } },
  { "MixedWithNewline", "x=%d, y=%s\n", false,
    { { "x=", arg_literal }, { "%d", arg_int }, { ", y=", arg_literal },
      { "%s", arg_string }, { "\n", arg_literal } } },
  { "LongLong", "%lld", false, { { "%lld", arg_long_long } } },
  { "Long", "%lx", false, { { "%lx", arg_long } } },
  { "SizeT", "%zu", false, { { "%zu", arg_size_t } } },
  { "I64KeptAsWritten", "%I64d", false, { { "%I64d", arg_long_long } } },
  { "LongDouble", "%Lf", false, { { "%Lf", arg_long_double } } },
  { "Double", "%g", false, { { "%g", arg_double } } },
  { "Dec32", "%He", false, { { "%He", arg_dec32float } } },
  { "Dec64", "%Df", false, { { "%Df", arg_dec64float } } },
  { "Dec128", "%DDf", false, { { "%DDf", arg_dec128float } } },
  { "Pointer", "%p", false, { { "%p", arg_ptr } } },
  { "PlainChar", "%c", false, { { "%c", arg_int } } },
  { "ShortInt", "%hd", false, { { "%hd", arg_int } } },
  { "PrecisionOnString", "%5.2s", false, { { "%5.2s", arg_string } } },
  { "FlagsAndWidth", "%-08x|", false,
    { { "%-08x", arg_int }, { "|", arg_literal } } },
  { "WideStringLosesL", "%-5ls", false, { { "%-5s", arg_wide_string } } },
  { "WideCharBecomesString", "%lc", false, { { "%s", arg_wide_char } } },
  { "PercentPairAroundSpec", "a%%b%dc%%", false,
    { { "a%%b", arg_literal }, { "%d", arg_int }, { "c%%", arg_literal } } },
  { "ExtendedStarWidth", "%*d", true, { { "%*d", arg_int, 1 } } },
  { "ExtendedStarWidthAndPrecision", "%*.*f", true,
    { { "%*.*f", arg_double, 2 } } },
  { "ExtendedDigitsStillWork", "%5.3d", true, { { "%5.3d", arg_int } } },
  { "ExtendedStarOnWideString", "%*ls", true,
    { { "%*s", arg_wide_string, 1 } } },
  { "ExtendedPointerFlavour", "%ps!", true,
    { { "%ps", arg_ptr }, { "!", arg_literal } } },
  { "PointerFlavourOnlyExtended", "%ps", false,
    { { "%p", arg_ptr }, { "s", arg_literal } } },
  { "ExtendedTakesQuotesAsText", "a\"b\\n", true,
    { { "a\"b\\n", arg_literal } } },
  { "EscapesProcessed", "\\a\\b\\e\\f\\n\\r\\t\\v\\\\\\\"", false,
    { { "\a\b\x1b\f\n\r\t\v\\\"", arg_literal } } },
};

void
PrintTo (const split_case &c, std::ostream *os)
{
  *os << c.name;
}

class FormatPiecesSplit : public testing::TestWithParam<split_case>
{};

TEST_P (FormatPiecesSplit, Pieces)
{
  const split_case &c = GetParam ();
  EXPECT_EQ (split (c.format, c.extended), c.pieces);
}

// Each test is named after its case, so case names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P (
  Cases, FormatPiecesSplit, testing::ValuesIn (split_cases),
  [] (const testing::TestParamInfo<split_case> &info) {
    return std::string (info.param.name);
  });

struct error_case
{
  const char *name;
  const char *format;
  bool extended;
  const char *message;
};

const error_case error_cases[] = {
  { "ZeroFlagOnString", "%05s", false,
    "Inappropriate modifiers to format specifier 's' in printf" },
  { "PlusOnChar", "%+c", false,
    "Inappropriate modifiers to format specifier 'c' in printf" },
  { "HashOnUnsigned", "%#u", false,
    "Inappropriate modifiers to format specifier 'u' in printf" },
  { "SpaceOnHex", "% x", false,
    "Inappropriate modifiers to format specifier 'x' in printf" },
  { "LongPointer", "%lp", false,
    "Inappropriate modifiers to format specifier 'p' in printf" },
  { "LongDoubleInt", "%Ld", false,
    "Inappropriate modifiers to format specifier 'd' in printf" },
  { "PrecisionOnChar", "%.2c", false,
    "Inappropriate modifiers to format specifier 'c' in printf" },
  { "LongLongString", "%lls", false,
    "Inappropriate modifiers to format specifier 's' in printf" },
  { "LongFloat", "%lf", false,
    "Inappropriate modifiers to format specifier 'f' in printf" },
  { "StarWithoutExtension", "%*d", false,
    "`*' not supported for precision or width in printf" },
  { "StarAfterPrecisionWithoutExtension", "%.*d", false,
    "`*' not supported for precision or width in printf" },
  { "CountConversion", "%n", false,
    "Format specifier `n' not supported in printf" },
  { "TrailingPercent", "abc%", false,
    "Incomplete format specifier at end of format string" },
  { "TrailingFlag", "%-", false,
    "Incomplete format specifier at end of format string" },
  { "TrailingLength", "%ll", true,
    "Incomplete format specifier at end of format string" },
  { "UnknownConversion", "%y", false,
    "Unrecognized format specifier 'y' in printf" },
  { "IWithout64", "%Id", false,
    "Unrecognized format specifier 'I' in printf" },
  { "UnknownEscape", "a\\qb", false,
    "Unrecognized escape character \\q in format string." },
};

void
PrintTo (const error_case &c, std::ostream *os)
{
  *os << c.name;
}

class FormatPiecesError : public testing::TestWithParam<error_case>
{};

TEST_P (FormatPiecesError, Raises)
{
  const error_case &c = GetParam ();
  const char *p = c.format;
  try
    {
      format_pieces fp (&p, c.extended);
      // Reached only if the constructor returns instead of throwing.
      FAIL () << "accepted " << c.format;
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P (
  Cases, FormatPiecesError, testing::ValuesIn (error_cases),
  [] (const testing::TestParamInfo<error_case> &info) {
    return std::string (info.param.name);
  });

// Without extended syntax, parsing stops at the first unescaped double quote and leaves p on it;
// the escaped quotes before it become plain quote characters in the pieces.
TEST (FormatPieces, StopsAtUnescapedQuoteAndLeavesPointerOnIt)
{
  const char *input = "say \\\"%d\\\" now\",rest";
  const char *p = input;
  format_pieces fp (&p, false);
  EXPECT_EQ (p, input + strlen ("say \\\"%d\\\" now"));
  EXPECT_EQ (*p, '"');
  std::vector<expected_piece> want = {
    { "say \"", arg_literal }, { "%d", arg_int }, { "\" now", arg_literal },
  };
  std::vector<expected_piece> got;
  for (const format_piece &piece : fp)
    got.push_back ({ piece.text, piece.arg_class, piece.star_count });
  EXPECT_EQ (got, want);
}

// With extended syntax the quote is ordinary text, so parsing runs to the terminator and the
// second piece starts with the quote.
TEST (FormatPieces, ExtendedSyntaxConsumesWholeString)
{
  const char *input = "%d\"tail";
  const char *p = input;
  format_pieces fp (&p, true);
  EXPECT_EQ (p, input + strlen (input));
  ASSERT_EQ (fp.size (), 2u);
  EXPECT_STREQ (fp[1].text, "\"tail");
}

TEST (FormatPieces, BackslashAtEndOfTextIsRefusedWithoutReadingFurther)
{
  // The byte after the backslash is the terminator; the parser must stop
  // there rather than step over it.
  char buf[] = { 'a', '\\', '\0', 'Z', '"', '\0' };
  const char *p = buf;
  EXPECT_THROW (format_pieces (&p, false), vesk_exception_error);
}

// The piece texts point into storage that the move hands over, so b's first text keeps the address
// taken from a; "v=%d;" splits into "v=", "%d" and ";".
TEST (FormatPieces, MovedObjectKeepsPieceTexts)
{
  const char *p = "v=%d;";
  format_pieces a (&p);
  const char *first = a[0].text;
  format_pieces b (std::move (a));
  ASSERT_EQ (b.size (), 3u);
  EXPECT_EQ (b[0].text, first);
  EXPECT_STREQ (b[1].text, "%d");
}

} // namespace
