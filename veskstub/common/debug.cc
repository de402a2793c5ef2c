// The debug stream: standard error unless a file was named, with optional
// monotonic timestamps at the start of each line.
#include "veskstub/common/debug.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/string-vectors.h"

int debug_print_depth;

// Only a stream other than standard error is ever closed.
static FILE *debug_output_file = stderr;
// True when the last format printed ended with a newline; the timestamp is printed only in that
// state.
static bool debug_at_line_start = true;

debug_switches &
debug_config ()
{
  static debug_switches switches;
  return switches;
}

void
set_debug_output_file (const char *path)
{
  if (debug_output_file != stderr)
    fclose (debug_output_file);
  // Reset before the new file is opened, so a failed open leaves standard error in use and its
  // message goes there.
  debug_output_file = stderr;
  if (path == nullptr || *path == '\0')
    return;

  // The "e" mode flag, a glibc extension, opens the file close-on-exec.
  FILE *f = fopen (path, "we");
  if (f == nullptr)
    {
      debug_printf ("Cannot open %s for writing. %s. Switching to stderr.\n",
		    path, safe_strerror (errno));
      return;
    }
  debug_output_file = f;
}

void
debug_vprintf (const char *fmt, va_list args)
{
  // An empty format prints nothing, so it gets no timestamp either (it would
  // leave a second stamp at the start of the next line).
  if (debug_config ().timestamps && debug_at_line_start && *fmt != '\0')
    {
      timespec ts;
      clock_gettime (CLOCK_MONOTONIC, &ts);
      // Seconds and microseconds: tv_sec 12 and tv_nsec 3456789 print "12.003456 ".
      fprintf (debug_output_file, "%ld.%06ld ", (long) ts.tv_sec,
	       (long) ts.tv_nsec / 1000);
    }
  vfprintf (debug_output_file, fmt, args);
  if (*fmt != '\0')
    {
      size_t len = __builtin_strlen (fmt);
      // Decided from the format's last character, not from the formatted text.
      debug_at_line_start = fmt[len - 1] == '\n';
    }
}

void
debug_printf (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  debug_vprintf (fmt, args);
  va_end (args);
}

void
debug_flush_output ()
{
  fflush (debug_output_file);
}

ssize_t
debug_write_raw (const void *buf, size_t size)
{
  // Goes straight to the descriptor, outside stdio's buffer for the same stream.
  return write (fileno (debug_output_file), buf, size);
}

void
debug_enter_function (const char *name)
{
  if (name != nullptr)
    debug_printf (">>>> entering %s\n", name);
}

void
debug_exit_function (const char *name)
{
  if (name != nullptr)
    debug_printf ("<<<< exiting %s\n", name);
}

debug_format_result
parse_debug_format_options (const char *arg, bool is_monitor)
{
  struct format_word
  {
    const char *word;
    bool timestamps;
    const char *monitor_message;
  };
  static const format_word words[] = {
    { "all", true, "All extra debug format options enabled.\n" },
    { "none", false, "All extra debug format options disabled.\n" },
    { "timestamp", true, "Timestamps will be added to debug output.\n" },
  };

  debug_format_result result { true, "" };
  // Cleared first, so the whole list is applied from scratch, and the last word wins:
  // "timestamp,none" ends with timestamps off.
  debug_config ().timestamps = false;
  while (isspace ((unsigned char) *arg))
    arg++;

  for (const auto &piece : delim_string_to_char_ptr_vec (arg, ','))
    {
      const char *word = piece.get ();
      // Skips the empty pieces that a list such as "all,,none" produces.
      if (*word == '\0')
	continue;
      const format_word *known = nullptr;
      for (const format_word &w : words)
	if (strcmp (w.word, word) == 0)
	  known = &w;
      if (known == nullptr)
	{
	  result.ok = false;
	  result.text += string_printf ("Unknown debug-format argument: \"%s\"\n",
					word);
	  // Parsing stops at the first unknown word, and words before it stay applied:
	  // "timestamp,bogus" leaves timestamps on while reporting failure.
	  return result;
	}
      debug_config ().timestamps = known->timestamps;
      if (is_monitor)
	result.text += known->monitor_message;
    }
  return result;
}
