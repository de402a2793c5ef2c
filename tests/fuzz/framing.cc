// Fuzz target: the framing layer.  The input is the byte stream a debugger
// sends over the connection; every packet getpkt reads is answered with
// putpkt (its body as hex, so that the reply compresses and the debugger's
// acknowledgements, "-" included, drive the resends).  What the server
// writes must stay a well-formed stream of acknowledgements and frames.
//
// Input: one byte of switches (bit 0: no-acknowledgement mode), then the
// stream.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "memory-connection.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/common/run-state.h"
#include "veskstub/protocol/remote-utils.h"

namespace
{

int interrupts;

void
count_interrupt (bool)
{
  interrupts++;
}

void
install_hooks ()
{
  transport_config ().interrupt = count_interrupt;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  memory_connection &conn = memory_connection::instance (install_hooks);
  // After the feed, which may open the connection anew: a new connection
  // starts with acknowledgements.
  conn.feed (data + 1, size - 1);
  set_noack_mode (data[0] & 1);

  char *buf = run_state ().own_buf.get ();
  for (;;)
    {
      int len;
      try
	{
	  len = getpkt (buf);
	}
      catch (const vesk_exception_error &)
	{
	  // A checksum that is not hex raises; the session loop reports it
	  // and reads on, as here.
	  continue;
	}
      if (len < 0)
	break;
      if (len > PBUFSIZ || buf[len] != '\0')
	{
	  fprintf (stderr, "getpkt returned %d bytes, unterminated or past "
		   "the buffer\n", len);
	  abort ();
	}
      std::string reply
	= bin2hex (reinterpret_cast<const vesk_byte *> (buf), len / 2);
      if (putpkt (reply.c_str ()) < 0)
	break;
    }
  check_server_output (conn.output ());
  return 0;
}
