// The packet dispatcher, reduced to what the session loop needs until the
// packet handlers exist: without a packet layer there is nothing to read, so
// the connection is reported gone.
#include "veskstub/remote-utils.h"
#include "veskstub/server.h"

int
process_serial_event ()
{
  server_config ().response_needed = false;
  connection_close ();
  return -1;
}
