// Debug lines tagged with the module and function that print them.  The
// library formats the prefix and hands the text to the program's
// debug_vprintf, so the line lands on the program's debug stream.
#ifndef VESKLIB_COMMON_DEBUG_H
#define VESKLIB_COMMON_DEBUG_H

#include <cstdarg>

// Prints "[MODULE] FUNCTION: " indented by two blanks per debug_print_depth
// ("[MODULE] " when FUNCTION is null), then the message and a newline.
void debug_prefixed_printf (const char *module, const char *function,
			    const char *fmt, ...)
  __attribute__ ((format (printf, 3, 4)));
void debug_prefixed_vprintf (const char *module, const char *function,
			     const char *fmt, va_list args)
  __attribute__ ((format (printf, 3, 0)));

// A prefixed debug line from the calling function, printed only when
// DEBUG_P holds.
#define debug_prefixed_printf_cond(debug_p, module, fmt, ...)		\
  do									\
    {									\
      if (debug_p)							\
	debug_prefixed_printf (module, __func__, fmt, ##__VA_ARGS__);	\
    }									\
  while (0)

#endif
