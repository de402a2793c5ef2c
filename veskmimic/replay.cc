/*
 * Drives a replay from a recorded log. replay_log reads the first character of each record and
 * dispatches: "w" bytes are compared one at a time against what the debugger sends, "r" bytes are
 * written to it, and "c" lines are skipped. Any mismatch or failed read or write prints to stderr
 * and exits with status 1.
 */
#include "veskmimic/replay.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

[[noreturn]] static void
sync_error (const log_reader &log, const char *desc, int expect, int got)
{
  fprintf (stderr, "\n%s\n", desc);
  // The offset is just past the last log character read, which is the one that failed to match.
  fprintf (stderr, "At logfile offset %ld, expected '0x%x' got '0x%x'\n",
	   log.offset (), expect, got);
  fflush (stderr);
  exit (1);
}

[[noreturn]] static void
connection_error (const char *desc)
{
  fprintf (stderr, "\n%s\n", desc);
  fflush (stderr);
  exit (1);
}

static void
expect_blank (log_reader &log, const char *desc)
{
  int ch = log.next ();
  if (ch != ' ')
    sync_error (log, desc, ' ', ch);
}

// A "w" record: the debugger must send exactly these bytes.
static void
expect_from_debugger (log_reader &log, int in_fd)
{
  expect_blank (log, "Sync error during vesk read of leading blank");
  // The record ends at the end of its line; one byte is read per log character, so a mismatch
  // stops at the first wrong byte.
  for (int ch = log.next (); ch != LOG_EOL && ch != LOG_EOF; ch = log.next ())
    {
      unsigned char got;
      if (read (in_fd, &got, 1) != 1)
	connection_error ("Error during read from vesk");
      if (got != ch)
	sync_error (log, "Sync error during read of vesk packet from log", ch,
		    got);
    }
}

// An "r" record: send these bytes to the debugger.
static void
send_to_debugger (log_reader &log, int out_fd)
{
  expect_blank (log, "Sync error skipping blank during write to vesk");
  for (int ch = log.next (); ch != LOG_EOL && ch != LOG_EOF; ch = log.next ())
    {
      // Only decoded values 0 to 255 reach this point, because the loop stops at LOG_EOL and
      // LOG_EOF.
      unsigned char byte = ch;
      if (write (out_fd, &byte, 1) != 1)
	connection_error ("Error during write to vesk");
    }
}

static void
skip_line (log_reader &log)
{
  int ch;
  do
    ch = log.next ();
  while (ch != LOG_EOL && ch != LOG_EOF);
}

void
replay_log (log_reader &log, int in_fd, int out_fd)
{
  for (int ch = log.next (); ch != LOG_EOF; ch = log.next ())
    switch (ch)
      {
      case 'w':
	expect_from_debugger (log, in_fd);
	break;
      case 'r':
	send_to_debugger (log, out_fd);
	break;
      case 'c':
	skip_line (log);
	break;
      default:
	// Records may start anywhere at the top level; the rest is noise.
	break;
      }
}
