// Query ("q") and set ("Q") packets: feature negotiation, thread listing,
// monitor commands and the settings the debugger changes.  The letter table
// hands every "q" and "Q" packet to the tables here.  Only the switch to
// no-acknowledgement mode is served so far; every other "q" and "Q" packet
// gets the empty reply, which tells the debugger that it is not supported.

#include "veskstub/common/debug.h"
#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/packets/packet-handlers.h"

namespace
{

using enum packet_match;

// The flag goes on before "OK" is sent, so that the "OK" itself is not
// waited for; the debugger's "+" for it is dropped by the next read.
void
start_noack_mode (packet_context &pkt)
{
  if (server_config ().remote_debug)
    {
      debug_printf ("[noack mode enabled]\n");
      debug_flush_output ();
    }
  get_client_state ().conn.noack_mode = 1;
  reply_ok (pkt);
}

// Each table is checked in order; the first entry that names the packet
// serves it.  No query is served yet.
const std::span<const packet_entry> query_packets {};

const packet_entry set_packets[] = {
  { "QStartNoAckMode", exact, false, nullptr, start_noack_mode },
};

} // namespace

void
handle_query (packet_context &pkt)
{
  serve_packet (query_packets, pkt);
}

void
handle_general_set (packet_context &pkt)
{
  serve_packet (set_packets, pkt);
}
