// The variadic entry points; each forwards to the program's printer.
#include "vesklib/errors.h"

void
error (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  // verror is declared noreturn, so control never comes back here.
  verror (fmt, args);
}

void
warning (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  // warning returns, so the argument list is closed here.
  vwarning (fmt, args);
  va_end (args);
}

void
internal_error (const char *file, int line, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  // internal_verror never returns either.
  internal_verror (file, line, fmt, args);
}

void
internal_warning (const char *file, int line, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  internal_vwarning (file, line, fmt, args);
  va_end (args);
}
