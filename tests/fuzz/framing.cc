// Fuzz target: the framing layer.  The input is the byte stream a debugger
// sends, read by a framer in memory; every packet getpkt reads is answered
// with putpkt (its body as hex, so that the reply compresses and the
// debugger's acknowledgements, "-" included, drive the resends).  What the
// server writes must stay a well-formed stream of acknowledgements and
// frames.
//
// Input: one byte of switches (bit 0: no-acknowledgement mode), then the
// stream.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "memory-connection.h"
#include "memory-stream.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/protocol/framer.h"

namespace
{

// Interrupt bytes are counted.
class fuzz_events : public interrupt_listener
{
public:
  void interrupt (bool) override { interrupts++; }

  int interrupts = 0;
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  fuzz_events events;
  memory_stream stream;
  stream.reset (data + 1, size - 1);
  framer link (stream, stream, events);
  link.set_noack_mode (data[0] & 1);

  static char buf[PBUFSIZ + 1];
  for (;;)
    {
      int len;
      try
	{
	  len = link.getpkt (buf);
	}
      catch (const vesk_exception_error &)
	{
	  // Should the framing raise, the session loop would report it and
	  // read on, as here.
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
      if (link.putpkt (reply.c_str ()) < 0)
	break;
    }
  check_server_output (stream.output);
  return 0;
}
