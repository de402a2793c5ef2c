// Splitting of delimited strings and directory lists.
#include "vesklib/string-vectors.h"

#include <cstring>

namespace {

void
append_pieces (char_ptr_vec *vecp, const char *text, char delimiter)
{
  // Every delimiter ends one piece and starts another, so "a::b" gives "a", "" and "b", a trailing
  // delimiter gives a trailing empty piece, and empty text gives one empty piece.
  for (;;)
    {
      const char *end = strchr (text, delimiter);
      size_t len = end != nullptr ? size_t (end - text) : strlen (text);
      vecp->emplace_back (savestring (text, len));
      if (end == nullptr)
	return;
      text = end + 1;
    }
}

} // namespace

char_ptr_vec
delim_string_to_char_ptr_vec (const char *text, char delimiter)
{
  char_ptr_vec result;
  append_pieces (&result, text, delimiter);
  return result;
}

void
dirnames_to_char_ptr_vec_append (char_ptr_vec *vecp, const char *dirnames)
{
  // Appends after whatever VECP already holds.
  append_pieces (vecp, dirnames, ':');
}

char_ptr_vec
dirnames_to_char_ptr_vec (const char *dirnames)
{
  return delim_string_to_char_ptr_vec (dirnames, ':');
}
