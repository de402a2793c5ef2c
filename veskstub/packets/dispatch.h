// Entry points of the packet dispatcher: the connection's packet handler,
// the "v" packets, which the symbol look-up exchange also serves while it
// waits for the debugger's answer, and the channel that lets those
// exchanges talk through the real packet layer.  Each takes the session of
// the debugger being served; the session loop binds them to it.
#ifndef VESKSTUB_DISPATCH_H
#define VESKSTUB_DISPATCH_H

#include <functional>
#include <memory>

#include "veskstub/protocol/debugger-connection.h"

struct debugger_session;
class debugger_channel;

// What the debugger connection calls: the dispatcher for each packet, with
// the session bound to it (the general thread is current again after it,
// and the session loop's stop flag rises when process_serial_event ends
// the serving, or when no session is bound), and the target for interrupt
// bytes and new debuggers.  The server owns one; the session binding
// points it at each debugger's session in turn.
class packet_dispatcher final : public connection_events
{
public:
  void serve_packet () override;
  void interrupt (bool while_sending) override;
  void accepted () override;

private:
  friend class session_binding;
  debugger_session *m_session = nullptr;
};

// Binds one debugger's session to the server while it is served: DISPATCHER
// dispatches the connection's packets with it, the exchanges with the
// debugger serve its "v" packets and the target learns what it asked to
// hear of.  The session loop binds a session of its own to every debugger
// in turn (and reports the target's events to the bound session).
class session_binding
{
public:
  session_binding (packet_dispatcher &dispatcher, debugger_session &session);
  ~session_binding ();
  session_binding (const session_binding &) = delete;
  session_binding &operator= (const session_binding &) = delete;

private:
  packet_dispatcher &m_dispatcher;
  std::unique_ptr<debugger_channel> m_channel;
};

// The connection's handler while SESSION's debugger is served: reads one
// packet, dispatches it with the session and sends the reply.  Returns 0
// to keep serving, -1 when the connection is gone or an exit was requested.
int process_serial_event (debugger_session &session);

// After each packet the session's general thread is current again (none
// when it no longer exists): no handler leaves another thread selected
// behind the debugger's back.
void reselect_general_thread (const debugger_session &session);

// Serves the "v" packet in PACKET (PACKET_LEN bytes) for SESSION's debugger
// and writes the reply over it.  Returns the reply's explicit length, or -1
// when the reply is NUL-terminated text.
int handle_v_requests (debugger_session &session, char *packet,
		       int packet_len);

// The channel through which the symbol look-up and relocation exchanges
// talk to SESSION's debugger: getpkt/putpkt on its connection, and this
// dispatcher for the "v" packets it sends meanwhile.
std::unique_ptr<debugger_channel>
make_remote_debugger_channel (debugger_session &session);

#endif
