// The server's printers for the support library: errors become exceptions,
// warnings and internal errors go to standard error, allocation failure ends
// the program.  Also the hooks the event loop expects from its program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/event-loop.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/stderr-reports.h"

void
malloc_failure (long size)
{
  report_out_of_memory ("veskstub: ", size);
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
  report_prefixed ("veskstub: ", fmt, args);
}

void
internal_vwarning (const char *file, int line, const char *fmt, va_list args)
{
  report_internal_problem ("Veskstub", file, line, fmt, args);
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

// The server has no asynchronous signal or event handlers of the loop's
// kind: its SIGCHLD and SIGIO handlers work through descriptors.
int
invoke_async_signal_handlers ()
{
  return 0;
}

int
check_async_event_handlers ()
{
  return 0;
}

void
flush_streams ()
{
  fflush (stdout);
  fflush (stderr);
}
