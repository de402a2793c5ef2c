// veskmimic's printers for the support library: errors are raised and reach
// the outermost handler in main.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/stderr-reports.h"

int debug_print_depth;

void
malloc_failure (long size)
{
  report_out_of_memory ("veskmimic: ", size);
}

void
xmalloc_failed (size_t size)
{
  malloc_failure (size);
}

void
verror (const char *fmt, va_list args)
{
  throw_verror (ERRCODE_GENERIC, fmt, args);
}

void
vwarning (const char *fmt, va_list args)
{
  report_prefixed ("veskmimic: ", fmt, args);
}

void
internal_vwarning (const char *file, int line, const char *fmt, va_list args)
{
  report_internal_problem ("Veskmimic", file, line, fmt, args);
}

void
internal_verror (const char *file, int line, const char *fmt, va_list args)
{
  internal_vwarning (file, line, fmt, args);
  exit (1);
}

void
debug_vprintf (const char *fmt, va_list args)
{
  vfprintf (stderr, fmt, args);
}

void
perror_with_name (const char *string)
{
  error ("%s.", errno_message (string, errno).c_str ());
}
