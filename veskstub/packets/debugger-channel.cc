// The channel through which the server asks the debugger for symbols and
// instruction relocations: the debugger's own connection and packet layer,
// with this dispatcher serving the "v" packets it sends meanwhile.
#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/dispatch.h"

namespace
{

class remote_debugger_channel : public debugger_channel
{
public:
  int putpkt (const char *body) override { return ::putpkt (body); }
  int putpkt_counted (const char *body, int count) override
  {
    return ::putpkt_counted (body, count);
  }
  int getpkt (char *buf) override { return ::getpkt (buf); }
  char *reply_buffer () override { return get_client_state ().own_buf.get (); }
  int handle_v_packet (char *packet, int packet_len) override
  {
    return handle_v_requests (packet, packet_len);
  }
};

} // namespace

void
install_remote_debugger_channel ()
{
  static remote_debugger_channel channel;
  set_debugger_channel (&channel);
}
