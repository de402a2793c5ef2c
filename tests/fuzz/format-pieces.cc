// Fuzz target: the printf format parser, which splits the formats of the
// bytecode's printf (sent by the debugger) into literal runs and single
// conversions.  Every piece must lie in the parser's own storage and the
// position left for a quoted format must stay inside the text.
//
// Input: one byte (bit 0: the extended syntax), then the format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesklib/common-exceptions.h"
#include "vesklib/format-pieces.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  bool extended = data[0] & 1;
  std::string text (reinterpret_cast<const char *> (data) + 1, size - 1);
  const char *arg = text.c_str ();
  try
    {
      format_pieces pieces (&arg, extended);
      if (arg < text.c_str () || arg > text.c_str () + strlen (text.c_str ()))
	abort ();
      size_t total = 0;
      for (const format_piece &piece : pieces)
	{
	  if (piece.text == nullptr || piece.star_count < 0
	      || piece.star_count > 2 || piece.arg_class < arg_literal
	      || piece.arg_class > arg_dec128float)
	    abort ();
	  // Reading the whole text lets AddressSanitizer check its bounds.
	  total += strlen (piece.text);
	}
      if (total > 2 * text.size () + pieces.size ())
	abort ();
    }
  catch (const vesk_exception_error &)
    {
    }
  return 0;
}
