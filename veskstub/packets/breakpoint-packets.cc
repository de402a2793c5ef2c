// "Z" and "z": the debugger's breakpoints and watchpoints, with the
// condition and command options of "Z" handed to the breakpoint manager.
#include <cstdio>
#include <cstring>

#include "vesklib/protocol-encoding.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/debug.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/tracing/breakpoint-bytecode.h"

namespace
{

struct point_request
{
  char type;
  CORE_ADDR addr;
  int kind;
  // What follows the kind: the options of "Z".
  const char *rest;
};

// "Ztype,addr,kind": the address runs from the fourth character to the
// first non-hex one, the kind follows the character after it.
bool
parse_point_request (const packet_context &pkt, point_request &req)
{
  if (pkt.len < 3)
    return false;
  req.type = pkt.buf[1];
  ULONGEST addr, kind;
  const char *p = unpack_varlen_hex (pkt.buf + 3, &addr);
  if (*p != '\0')
    p++;
  req.rest = unpack_varlen_hex (p, &kind);
  req.addr = addr;
  req.kind = (int) kind;
  return true;
}

void
reply_point_result (packet_context &pkt, int result)
{
  if (result == 0)
    reply_ok (pkt);
  else if (result == 1)
    reply_empty (pkt);
  else
    reply_error (pkt);
}

const char *
skip_to_semicolon (const char *p)
{
  while (*p != '\0' && *p != ';')
    p++;
  return p;
}

void
debug_line (const char *fmt, const char *text)
{
  if (debug_config ().debug)
    debug_printf (fmt, text);
}

// One option at P; returns where the next one may start, or null when
// its bytecode does not parse or would not run.
const char *
attach_one_option (breakpoint *bp, const char *p)
{
  if (*p == 'X')
    {
      debug_line ("%s", "Found breakpoint condition.\n");
      if (!attach_breakpoint_condition (bp, &p))
	return nullptr;
      return skip_to_semicolon (p);
    }
  if (strncmp (p, "cmds:", 5) == 0)
    {
      p += 5;
      debug_line ("Found breakpoint commands %s.\n", p);
      int persist = *p == '1';
      // The persist flag and the "," after it.
      for (int i = 0; i < 2 && *p != '\0'; i++)
	p++;
      if (!attach_breakpoint_commands (bp, &p, persist))
	return nullptr;
      return skip_to_semicolon (p);
    }
  fprintf (stderr, "Unknown token %c, ignoring.\n", *p);
  return skip_to_semicolon (p);
}

// ";X...;cmds:...": conditions and commands, each introduced by ";".
// False when one of them is unusable.
bool
attach_options (breakpoint *bp, const char *p)
{
  if (*p != ';')
    return true;
  p++;
  while (*p != '\0')
    {
      if (*p == ';')
	p++;
      if (*p == '\0')
	break;
      p = attach_one_option (bp, p);
      if (p == nullptr)
	return false;
    }
  return true;
}

} // namespace

void
handle_insert_point (packet_context &pkt)
{
  point_request req;
  if (!parse_point_request (pkt, req))
    {
      reply_error (pkt);
      return;
    }
  int err = 0;
  breakpoint *bp = add_client_breakpoint (pkt.session.general_thread, req.type,
					  req.addr, req.kind, &err);
  if (bp != nullptr)
    {
      // A repeated "Z" is how the debugger replaces the lists.
      err = 0;
      clear_client_breakpoint_lists (bp);
      // A condition or command the server cannot run would leave a
      // breakpoint that stops where the debugger asked it not to, or
      // whose commands never run: it is taken out again and refused.
      if (!attach_options (bp, req.rest))
	{
	  remove_client_breakpoint (pkt.session.general_thread, req.type,
				    req.addr, req.kind);
	  err = -1;
	}
    }
  reply_point_result (pkt, err);
}

void
handle_remove_point (packet_context &pkt)
{
  point_request req;
  if (!parse_point_request (pkt, req))
    {
      reply_error (pkt);
      return;
    }
  reply_point_result (pkt, remove_client_breakpoint (pkt.session.general_thread,
						     req.type, req.addr,
						     req.kind));
}
