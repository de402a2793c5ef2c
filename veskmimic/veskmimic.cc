// veskmimic: stands in for the server and replays a recorded session log to
// one connecting debugger, checking that the debugger sends what the log
// says and answering with what the log recorded.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vesk-config.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "veskmimic/connection.h"
#include "veskmimic/log-reader.h"
#include "veskmimic/replay.h"

static const char usage_line[] = "Usage:\tveskmimic LOGFILE HOST:PORT\n";

static void
print_version ()
{
  printf ("OSKEL veskmimic %s%s\n", "(VESK) ", VESK_VERSION);
  printf ("This is free software: you are free to change and redistribute it.\n"
	  "There is NO WARRANTY, to the extent permitted by law.\n");
  printf ("This veskmimic was configured as \"%s\"\n", VESK_HOST_TRIPLE);
}

static void
print_help ()
{
  fputs (usage_line, stdout);
  printf ("Report bugs to \"%s\".\n", VESK_BUG_REPORT_ADDRESS);
}

static int
run (int argc, char **argv)
{
  // --version and --help count only as the first argument, and they are checked before the
  // argument count, so either works without a log file or an address.
  if (argc >= 2 && strcmp (argv[1], "--version") == 0)
    {
      print_version ();
      return 0;
    }
  if (argc >= 2 && strcmp (argv[1], "--help") == 0)
    {
      print_help ();
      return 0;
    }
  // With fewer than two operands, the usage line goes to stderr and the exit status is 1; any
  // operands after the second are ignored.
  if (argc < 3)
    {
      fputs (usage_line, stderr);
      return 1;
    }

  // The log is opened before the connection is set up, so a bad path is reported before any
  // connection is attempted.
  vesk_file_up log = vesk_fopen_cloexec (argv[1], "r");
  if (log == nullptr)
    perror_with_name (argv[1]);

  mimic_connection conn = open_mimic_connection (argv[2]);
  log_reader reader (log.get ());
  replay_log (reader, conn.in_fd, conn.out_fd);
  // The connection is closed only when replay_log returns normally; an exception skips straight to
  // main's handler.
  close_mimic_connection (conn);
  return 0;
}

int
main (int argc, char **argv)
{
  try
    {
      return run (argc, argv);
    }
  catch (const vesk_exception &ex)
    {
      // Output already written to stdout is flushed first, so it comes out before the error
      // message on stderr. Exceptions of other types are not caught here.
      fflush (stdout);
      fprintf (stderr, "%s\n", ex.what ());
      return 1;
    }
}
