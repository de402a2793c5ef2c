// The server's debug output stream and the switches that gate it.
#ifndef VESKSTUB_DEBUG_H
#define VESKSTUB_DEBUG_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <sys/types.h>

#include "vesklib/common-types.h"

// The switches that gate debug output: set from the command line, changed
// by monitor commands, read by every layer that prints debug lines.
struct debug_switches
{
  // General debugging ("--debug", "set debug 1").
  int debug = 0;
  // Remote-protocol debugging: packet traffic on the debug stream.
  int remote_debug = 0;
  // Prefix each debug line with a monotonic timestamp.
  bool timestamps = false;
  // Hardware breakpoint and watchpoint debugging ("set debug-hw-points 1").
  bool show_debug_regs = false;
};

debug_switches &debug_config ();

// Parses the "--debug-format=" list and the monitor command
// "set debug-format" into the timestamp switch: TEXT is what the caller
// prints (the error message on failure; for the monitor also the message of
// every word applied).
struct debug_format_result
{
  bool ok;
  std::string text;
};
debug_format_result parse_debug_format_options (const char *arg,
						bool is_monitor);

void debug_printf (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
// Switches the stream to PATH, or back to standard error for null or "".
void set_debug_output_file (const char *path);
void debug_flush_output ();
ssize_t debug_write_raw (const void *buf, size_t size);
void debug_enter_function (const char *name);
void debug_exit_function (const char *name);

#endif
