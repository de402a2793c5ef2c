// String formatting, allocation helpers, text scanning and alignment.
#ifndef VESKLIB_COMMON_UTILS_H
#define VESKLIB_COMMON_UTILS_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "vesklib/common-types.h"

// Allocation that never returns null: exhaustion ends the program through
// xmalloc_failed.  A request for 0 bytes is served as 1 byte.
void *xmalloc (size_t size);
void *xcalloc (size_t count, size_t size);
void *xrealloc (void *ptr, size_t size);
void *xzalloc (size_t size);
char *xstrdup (const char *text);
void xfree (void *ptr);
// Supplied by the program: reports exhaustion of SIZE bytes and never returns.
[[noreturn]] void xmalloc_failed (size_t size);

// Releases an xmalloc'd pointer when it goes out of scope.
struct xfree_deleter
{
  void operator() (void *p) const { xfree (p); }
};

std::string string_printf (const char *fmt, ...)
  __attribute__ ((format (printf, 1, 2)));
std::string string_vprintf (const char *fmt, va_list args)
  __attribute__ ((format (printf, 1, 0)));
void string_appendf (std::string &str, const char *fmt, ...)
  __attribute__ ((format (printf, 2, 3)));
void string_vappendf (std::string &str, const char *fmt, va_list args)
  __attribute__ ((format (printf, 2, 0)));
// Newly allocated text, freed with xfree.
char *xstrprintf (const char *fmt, ...)
  __attribute__ ((format (printf, 1, 2)));
char *xstrvprintf (const char *fmt, va_list args)
  __attribute__ ((format (printf, 1, 0)));
// Formats into BUF; the text must fit.  Returns its length.
int xsnprintf (char *buf, size_t size, const char *fmt, ...)
  __attribute__ ((format (printf, 3, 4)));
char *savestring (const char *ptr, size_t len);
void free_vector_argv (std::vector<char *> &v);

// Scanning.  White space is space, tab, newline, vertical tab, form feed and
// carriage return; a null text stays null.
const char *skip_spaces (const char *text);
char *skip_spaces (char *text);
const char *skip_to_space (const char *text);
char *skip_to_space (char *text);
// The next word of *ARG, honouring backslashes and single or double quotes
// (which are dropped); *ARG is left at the character that ended the word.
std::string extract_string_maybe_quoted (const char **arg);
// 64-bit unsigned conversion in BASE (0: from the prefix).  Overflow gives
// all ones with errno ERANGE; a base outside 2-36 gives 0 with EINVAL.
ULONGEST strtoulst (const char *text, const char **end_out, int base);

// N must be a non-zero power of two.
ULONGEST align_up (ULONGEST v, int n);
ULONGEST align_down (ULONGEST v, int n);

#endif
