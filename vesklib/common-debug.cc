// Prefixed debug lines, printed through the program's debug_vprintf.
#include "vesklib/common-debug.h"

#include "vesklib/errors.h"

// The library has only the va_list printer; this gives it a variadic one.
static void debug_prefix_printf (const char *fmt, ...)
  __attribute__ ((format (printf, 1, 2)));

static void
debug_prefix_printf (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  debug_vprintf (fmt, args);
  va_end (args);
}

void
debug_prefixed_vprintf (const char *module, const char *function,
			const char *fmt, va_list args)
{
  if (function != nullptr)
    debug_prefix_printf ("%*s[%s] %s: ", debug_print_depth * 2, "", module,
			 function);
  else
    debug_prefix_printf ("%*s[%s] ", debug_print_depth * 2, "", module);
  debug_vprintf (fmt, args);
  debug_prefix_printf ("\n");
}

void
debug_prefixed_printf (const char *module, const char *function,
		       const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  debug_prefixed_vprintf (module, function, fmt, args);
  va_end (args);
}
