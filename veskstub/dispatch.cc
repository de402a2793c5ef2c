// The packet dispatcher, reduced to what the session loop needs until the
// packet handlers exist: every packet is read and answered with the empty
// reply, which tells the debugger that the packet is not supported.
#include "veskstub/remote-utils.h"
#include "veskstub/server.h"

int
process_serial_event ()
{
  server_settings &settings = server_config ();
  char *own_buf = get_client_state ().own_buf.get ();

  interrupt_signal_block ();
  settings.response_needed = false;
  if (getpkt (own_buf) <= 0)
    {
      connection_close ();
      return -1;
    }

  settings.response_needed = true;
  own_buf[0] = '\0';
  putpkt (own_buf);
  settings.response_needed = false;
  return settings.exit_requested ? -1 : 0;
}
