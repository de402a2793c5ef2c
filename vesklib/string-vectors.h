// Splitting delimited lists (directory lists, comma lists) into vectors of
// owning strings.
#ifndef VESKLIB_STRING_VECTORS_H
#define VESKLIB_STRING_VECTORS_H

#include <memory>
#include <vector>

#include "vesklib/common-utils.h"

using unique_xmalloc_str = std::unique_ptr<char, xfree_deleter>;
using char_ptr_vec = std::vector<unique_xmalloc_str>;

// One element per delimited piece; empty input and adjacent delimiters
// give empty elements.
char_ptr_vec delim_string_to_char_ptr_vec (const char *text, char delimiter);
// Directory lists are ":"-separated.
char_ptr_vec dirnames_to_char_ptr_vec (const char *dirnames);
void dirnames_to_char_ptr_vec_append (char_ptr_vec *vecp,
				      const char *dirnames);

#endif
