// The server's names for the printers of the support library
// (vesklib/program-printers.cc): errors become exceptions, warnings and
// internal errors go to standard error, allocation failure ends the
// program.  Also the hooks the event loop expects from its program.
#include <cstdio>

#include "vesklib/event-loop.h"
#include "vesklib/program-printers.h"

const program_printer_names vesk_printer_names = { "veskstub: ",
						    "Veskstub" };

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
