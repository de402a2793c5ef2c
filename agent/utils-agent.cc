// The in-process agent's printers for the support library.  The agent runs
// inside the debugged program, where nothing would catch an exception, so an
// error prints its message and ends the program instead of raising.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/stderr-reports.h"

#ifndef IN_PROCESS_AGENT
#error "utils-agent.cc is built for the in-process agent only"
#endif

void
malloc_failure (long size)
{
  report_out_of_memory ("ipa: ", size);
}

void
verror (const char *fmt, va_list args)
{
  fflush (stdout);
  vfprintf (stderr, fmt, args);
  fprintf (stderr, "\n");
  exit (1);
}

void
vwarning (const char *fmt, va_list args)
{
  report_prefixed ("ipa: ", fmt, args);
}

void
internal_vwarning (const char *file, int line, const char *fmt, va_list args)
{
  report_internal_problem ("Veskstub in-process agent", file, line, fmt, args);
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
