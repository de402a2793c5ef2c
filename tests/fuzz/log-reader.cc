// Fuzz target: the reader of the session logs veskmimic replays.  The input
// is a whole log; every character must come back decoded (a byte, the end
// of a line or the end of the log), the position must only move forward,
// and a malformed escape may raise an error but nothing worse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "veskmimic/log-reader.h"
#include "vesklib/common-exceptions.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  // The reader echoes what it reads to standard output.
  static FILE *quiet = freopen ("/dev/null", "w", stdout);
  (void) quiet;
  if (size == 0)
    return 0;
  FILE *log = fmemopen (const_cast<uint8_t *> (data), size, "r");
  if (log == nullptr)
    abort ();
  log_reader reader (log);
  long last = 0;
  try
    {
      for (;;)
	{
	  int ch = reader.next ();
	  long offset = reader.offset ();
	  if (ch < LOG_EOL || ch > 255 || offset < last
	      || offset > (long) size)
	    abort ();
	  last = offset;
	  if (ch == LOG_EOF)
	    break;
	}
    }
  catch (const vesk_exception_error &)
    {
    }
  fclose (log);
  return 0;
}
