// veskmimic's printers for the support library: errors are raised and reach
// the outermost handler in main.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"

int debug_print_depth;

void
malloc_failure (long size)
{
  fprintf (stderr, "veskmimic: ran out of memory while trying to allocate %lu bytes\n",
	   (unsigned long) size);
  exit (1);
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
  fprintf (stderr, "veskmimic: ");
  vfprintf (stderr, fmt, args);
  fprintf (stderr, "\n");
}

void
internal_vwarning (const char *file, int line, const char *fmt, va_list args)
{
  fprintf (stderr, "%s:%d: A problem internal to Veskmimic has been detected.\n",
	   file, line);
  vfprintf (stderr, fmt, args);
  fprintf (stderr, "\n");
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
  const char *err = safe_strerror (errno);
  error ("%s: %s.", string, *err != '\0' ? err : "unknown error");
}
