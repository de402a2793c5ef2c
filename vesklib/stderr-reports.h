// The standard-error texts that every program's printers share; each
// program (server, replay tool, in-process agent) passes its own name.
#ifndef VESKLIB_STDERR_REPORTS_H
#define VESKLIB_STDERR_REPORTS_H

#include <cstdarg>

// PREFIX, the formatted text and a newline.
void report_prefixed (const char *prefix, const char *fmt, va_list args)
  __attribute__ ((format (printf, 2, 0)));

// "FILE:LINE: A problem internal to WHO has been detected.", then the
// formatted text on its own line.
void report_internal_problem (const char *who, const char *file, int line,
			      const char *fmt, va_list args)
  __attribute__ ((format (printf, 4, 0)));

// "PREFIXran out of memory while trying to allocate SIZE bytes", exit 1.
[[noreturn]] void report_out_of_memory (const char *prefix, long size);

#endif
