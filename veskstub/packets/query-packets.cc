// Query and set packets.  Only the switch to no-acknowledgement mode is
// served so far; every other "q" and "Q" packet gets the empty reply, which
// tells the debugger that it is not supported.

#include "veskstub/packets/query-packets.h"

#include <cstring>

#include "veskstub/common/debug.h"
#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/protocol/remote-utils.h"

namespace
{

// The flag goes on before "OK" is sent, so that the "OK" itself is not
// waited for; the debugger's "+" for it is dropped by the next read.
void
start_noack_mode (char *own_buf)
{
  if (server_config ().remote_debug)
    {
      debug_printf ("[noack mode enabled]\n");
      debug_flush_output ();
    }
  get_client_state ().conn.noack_mode = 1;
  strcpy (own_buf, "OK");
}

struct set_packet
{
  const char *name;
  void (*handler) (char *own_buf);
};

const set_packet set_packets[] = {
  { "QStartNoAckMode", start_noack_mode },
};

} // namespace

void
handle_query (char *own_buf, int, int *)
{
  own_buf[0] = '\0';
}

void
handle_general_set (char *own_buf)
{
  for (const set_packet &packet : set_packets)
    if (strcmp (own_buf, packet.name) == 0)
      {
	packet.handler (own_buf);
	return;
      }
  own_buf[0] = '\0';
}
