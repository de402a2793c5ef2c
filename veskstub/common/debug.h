// The server's debug output stream and the switches that gate it.
#ifndef VESKSTUB_DEBUG_H
#define VESKSTUB_DEBUG_H

#include <cstdarg>
#include <cstddef>
#include <sys/types.h>

#include "vesklib/common-types.h"

void debug_printf (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
// Switches the stream to PATH, or back to standard error for null or "".
void set_debug_output_file (const char *path);
void debug_flush_output ();
ssize_t debug_write_raw (const void *buf, size_t size);
void debug_enter_function (const char *name);
void debug_exit_function (const char *name);

#endif
