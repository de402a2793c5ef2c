// The channel through which the server asks the debugger for symbols and
// instruction relocations: the debugger's own connection and packet layer,
// with this dispatcher serving the "v" packets it sends meanwhile.
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/dispatch.h"

namespace
{

class remote_debugger_channel : public debugger_channel
{
public:
  explicit remote_debugger_channel (debugger_session &session)
    : m_session (session)
  {
  }

  int putpkt (const char *body) override { return ::putpkt (body); }
  int putpkt_counted (const char *body, int count) override
  {
    return ::putpkt_counted (body, count);
  }
  int getpkt (char *buf) override { return ::getpkt (buf); }
  char *reply_buffer () override { return run_state ().own_buf.get (); }
  int handle_v_packet (char *packet, int packet_len) override
  {
    return handle_v_requests (m_session, packet, packet_len);
  }
  inferior_memory &memory () override { return debugger_memory (); }

private:
  debugger_session &m_session;
};

} // namespace

std::unique_ptr<debugger_channel>
make_remote_debugger_channel (debugger_session &session)
{
  return std::make_unique<remote_debugger_channel> (session);
}
