// veskmimic's names for the printers of the support library
// (vesklib/program-printers.cc): errors are raised and reach the outermost
// handler in main.  Also its debug output.
#include <cstdarg>
#include <cstdio>

#include "vesklib/errors.h"
#include "vesklib/program-printers.h"

int debug_print_depth;

const program_printer_names vesk_printer_names = { "veskmimic: ",
						    "Veskmimic" };

void
debug_vprintf (const char *fmt, va_list args)
{
  vfprintf (stderr, fmt, args);
}
