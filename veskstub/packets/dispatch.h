// Entry points of the packet dispatcher: the connection's packet handler,
// the "v" packets, which the symbol look-up exchange also serves while it
// waits for the debugger's answer, and the channel that lets those
// exchanges talk through the real packet layer.
#ifndef VESKSTUB_DISPATCH_H
#define VESKSTUB_DISPATCH_H

#include "veskstub/protocol/debugger-connection.h"

// The connection's handler: reads one packet, dispatches it and sends the
// reply.  Returns 0 to keep serving, -1 when the connection is gone or an
// exit was requested.
int process_serial_event ();

// What the debugger connection calls: the dispatcher for each packet (the
// general thread is current again after it, and the session loop's stop
// flag rises when process_serial_event ends the serving), the target for
// interrupt bytes and new debuggers, the protocol state for the
// acknowledgement mode.
class packet_dispatcher final : public connection_events
{
public:
  void serve_packet () override;
  void interrupt (bool while_sending) override;
  void accepted () override;
  bool no_ack_mode () override;
};

// Serves the "v" packet in PACKET (PACKET_LEN bytes) and writes the reply
// over it.  Returns the reply's explicit length, or -1 when the reply is
// NUL-terminated text.
int handle_v_requests (char *packet, int packet_len);

// Makes the symbol look-up and relocation exchanges use getpkt/putpkt on
// the debugger's connection and this dispatcher's "v" packets.
void install_remote_debugger_channel ();

#endif
