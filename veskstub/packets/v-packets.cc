// The "v" packets: resuming and interrupting, host file I/O, starting,
// attaching and killing, and the stop-notification acknowledgement.
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/hostio.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/stop-notifications.h"

namespace
{

using enum packet_match;

void
handle_stop_acknowledgement (packet_context &pkt)
{
  if (!handle_vStopped (pkt))
    reply_empty (pkt);
}

// A resume needs something to resume: without a thread there is no process
// the target could wait for.
const packet_entry v_packets[] = {
  { "vCtrlC", exact, false, vcont_switched_off, handle_vCtrlC },
  { "vCont;", prefix, true, vcont_switched_off, handle_vCont },
  { "vCont?", prefix, false, vcont_switched_off, handle_vCont_query },
  { "vFile:open:", prefix, false, nullptr, handle_vFile_open },
  { "vFile:pread:", prefix, false, nullptr, handle_vFile_pread },
  { "vFile:pwrite:", prefix, false, nullptr, handle_vFile_pwrite },
  { "vFile:fstat:", prefix, false, nullptr, handle_vFile_fstat },
  { "vFile:close:", prefix, false, nullptr, handle_vFile_close },
  { "vFile:unlink:", prefix, false, nullptr, handle_vFile_unlink },
  { "vFile:readlink:", prefix, false, nullptr, handle_vFile_readlink },
  { "vFile:setfs:", prefix, false, nullptr, handle_vFile_setfs },
  { "vAttach;", prefix, false, nullptr, handle_vAttach },
  { "vRun;", prefix, false, nullptr, handle_vRun },
  { "vKill;", prefix, false, nullptr, handle_vKill },
  { "vStopped", exact, false, nullptr, handle_stop_acknowledgement },
};

} // namespace

void
handle_v_packet (packet_context &pkt)
{
  serve_packet (v_packets, pkt);
}

int
handle_v_requests (debugger_session &session, char *packet, int packet_len)
{
  packet_context pkt { session, packet, packet_len };
  handle_v_packet (pkt);
  return pkt.reply_len;
}
