// Reporting errors, warnings and internal errors.
//
// The library never prints by itself: the program that links it supplies the
// printers declared at the end of this header (the server throws from
// verror, the in-process agent prints and exits).
#ifndef VESKLIB_ERRORS_H
#define VESKLIB_ERRORS_H

#include <cstdarg>

#include "vesklib/gettext.h"

[[noreturn]] void error (const char *fmt, ...)
  __attribute__ ((format (printf, 1, 2)));
void warning (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
[[noreturn]] void internal_error (const char *file, int line,
				  const char *fmt, ...)
  __attribute__ ((format (printf, 3, 4)));
void internal_warning (const char *file, int line, const char *fmt, ...)
  __attribute__ ((format (printf, 3, 4)));

// A failed check: reports the enclosing function's signature and the
// condition text, then ends the program.
#define vesk_assert(expr)						\
  ((void) ((expr) ? 0 :							\
	   (internal_error (__FILE__, __LINE__,				\
			    _("%s: Assertion `%s' failed."),		\
			    __PRETTY_FUNCTION__, #expr), 0)))

// Code that must not be reached.
#define vesk_assert_not_reached(message)				\
  internal_error (__FILE__, __LINE__, "%s: %s", __PRETTY_FUNCTION__,	\
		  message)

// The same two checks for reports that quote a fixed function signature
// rather than the compiler's spelling of it.
#define vesk_assert_in(function_text, expr)				\
  ((void) ((expr) ? 0 :							\
	   (internal_error (__FILE__, __LINE__,				\
			    _("%s: Assertion `%s' failed."),		\
			    function_text, #expr), 0)))
#define vesk_assert_not_reached_in(function_text, message)		\
  internal_error (__FILE__, __LINE__, "%s: %s", function_text, message)

// Supplied by the program that links the library.
[[noreturn]] void verror (const char *fmt, va_list args)
  __attribute__ ((format (printf, 1, 0)));
void vwarning (const char *fmt, va_list args)
  __attribute__ ((format (printf, 1, 0)));
[[noreturn]] void internal_verror (const char *file, int line,
				   const char *fmt, va_list args)
  __attribute__ ((format (printf, 3, 0)));
void internal_vwarning (const char *file, int line, const char *fmt,
			va_list args)
  __attribute__ ((format (printf, 3, 0)));
[[noreturn]] void malloc_failure (long size);
// Raises an error: STRING, ": ", the text of the current errno, ".".
[[noreturn]] void perror_with_name (const char *string);
void debug_vprintf (const char *fmt, va_list args)
  __attribute__ ((format (printf, 1, 0)));
extern int debug_print_depth;

#endif
