// The printers of each program (see program-printers.h).  Not part of the
// support library's own builds: every program compiles this file itself.
#include "vesklib/program-printers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/stderr-reports.h"
#ifndef IN_PROCESS_AGENT
#include "vesklib/common-exceptions.h"
#endif

void
malloc_failure (long size)
{
  report_out_of_memory (vesk_printer_names.prefix, size);
}

#ifndef IN_PROCESS_AGENT
// The agent has its own (alloc-agent.cc).
void
xmalloc_failed (size_t size)
{
  malloc_failure (size);
}
#endif

void
verror (const char *fmt, va_list args)
{
#ifdef IN_PROCESS_AGENT
  fflush (stdout);
  vfprintf (stderr, fmt, args);
  fprintf (stderr, "\n");
  exit (1);
#else
  throw_verror (ERRCODE_GENERIC, fmt, args);
#endif
}

void
vwarning (const char *fmt, va_list args)
{
  report_prefixed (vesk_printer_names.prefix, fmt, args);
}

void
internal_vwarning (const char *file, int line, const char *fmt, va_list args)
{
  report_internal_problem (vesk_printer_names.who, file, line, fmt, args);
}

void
internal_verror (const char *file, int line, const char *fmt, va_list args)
{
  internal_vwarning (file, line, fmt, args);
  exit (1);
}

void
perror_with_name (const char *string)
{
  error ("%s.", errno_message (string, errno).c_str ());
}
