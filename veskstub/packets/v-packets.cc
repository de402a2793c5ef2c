// The "v" packets: one table from name to handler, then host file I/O and
// the stop-notification acknowledgement, which recognise their own.
#include <cstring>

#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/hostio.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/stop-notifications.h"

namespace
{

struct v_packet
{
  const char *name;
  // The whole packet must equal NAME; otherwise NAME is a prefix.
  bool exact;
  // Switched off with the vCont packets ("--disable-packet=vCont").
  bool vcont_family;
  packet_handler handler;
};

const v_packet v_packets[] = {
  { "vCtrlC", true, true, handle_vCtrlC },
  { "vCont;", false, true, handle_vCont },
  { "vCont?", false, true, handle_vCont_query },
  { "vAttach;", false, false, handle_vAttach },
  { "vRun;", false, false, handle_vRun },
  { "vKill;", false, false, handle_vKill },
};

bool
matches (const v_packet &entry, const char *packet)
{
  if (entry.vcont_family && server_config ().disabled.vCont)
    return false;
  return entry.exact ? strcmp (packet, entry.name) == 0
		     : strncmp (packet, entry.name, strlen (entry.name)) == 0;
}

} // namespace

void
handle_v_packet (packet_context &pkt)
{
  for (const v_packet &entry : v_packets)
    if (matches (entry, pkt.buf))
      {
	entry.handler (pkt);
	return;
      }
  if (strncmp (pkt.buf, "vFile:", 6) == 0
      && handle_vFile (pkt.buf, pkt.len, &pkt.reply_len))
    return;
  if (handle_vStopped (pkt.buf, pkt.len))
    return;
  reply_empty (pkt);
}

int
handle_v_requests (char *packet, int packet_len)
{
  packet_context pkt { packet, packet_len };
  handle_v_packet (pkt);
  return pkt.reply_len;
}
