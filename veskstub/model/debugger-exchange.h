// Exchanges in which the server asks the debugger something in the middle
// of handling a packet: a symbol's address ("qSymbol:"), the relocation of
// an instruction into a jump pad ("qRelocInsn:") and console output ("O").
// The thread-library support and the agent look-up ask for symbols; the
// jump-pad builder relocates instructions.
//
// They talk through a debugger_channel, which the front end installs over
// the packet layer (putpkt/getpkt) and its "v" packet dispatcher.
#ifndef VESKSTUB_DEBUGGER_EXCHANGE_H
#define VESKSTUB_DEBUGGER_EXCHANGE_H

#include "vesklib/common-types.h"

class inferior_memory;

class debugger_channel
{
public:
  virtual ~debugger_channel () = default;
  // As putpkt / putpkt_counted / getpkt: 1 or the body length on success,
  // -1 on a transport failure.
  virtual int putpkt (const char *body) = 0;
  virtual int putpkt_counted (const char *body, int count) = 0;
  virtual int getpkt (char *buf) = 0;
  // The connection's reply buffer (PBUFSIZ + 1 bytes); the exchanges leave
  // the last packet received in it.
  virtual char *reply_buffer () = 0;
  // Serves a "v" packet in place; returns its explicit reply length, or -1
  // when the reply is NUL-terminated text.
  virtual int handle_v_packet (char *packet, int packet_len) = 0;
  // Memory as the debugger sees it, for the "m", "M" and "X" requests the
  // debugger makes while it looks a symbol up.
  virtual inferior_memory &memory () = 0;
};

void set_debugger_channel (debugger_channel *channel);

// 1 found (*ADDRP set, cached in the current process), 0 unknown or not
// allowed to ask, -1 protocol failure.
int look_up_symbol_via_debugger (const char *name, CORE_ADDR *addrp,
				 int may_ask_debugger);
// 0 and *TO advanced by the relocated length, or -1.
int relocate_via_debugger (CORE_ADDR *to, CORE_ADDR oldloc);
void send_console_output (const char *msg);
// For support-library code: 0 when found, 1 otherwise; OBJFILE must be null.
int find_minimal_symbol_address (const char *name, CORE_ADDR *addr,
				 void *objfile);

#endif
