/*
 * Formats the shared standard-error reports: a prefixed line, a header naming the file, line and
 * program followed by the message, and the out-of-memory notice, which ends the process with
 * status 1.
 */
#include "vesklib/stderr-reports.h"

#include <cstdio>
#include <cstdlib>

void
report_prefixed (const char *prefix, const char *fmt, va_list args)
{
  fputs (prefix, stderr);
  vfprintf (stderr, fmt, args);
  fputc ('\n', stderr);
}

void
report_internal_problem (const char *who, const char *file, int line,
			 const char *fmt, va_list args)
{
  fprintf (stderr, "%s:%d: A problem internal to %s has been detected.\n",
	   file, line, who);
  vfprintf (stderr, fmt, args);
  fputc ('\n', stderr);
}

void
report_out_of_memory (const char *prefix, long size)
{
  fprintf (stderr, "%sran out of memory while trying to allocate %lu bytes\n",
	   prefix, (unsigned long) size);
  exit (1);
}
