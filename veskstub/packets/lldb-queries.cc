// The two LLDB queries that decide how LLDB handles a watchpoint stop:
// "qHostInfo" says that watchpoints trap before the access completes, and
// "qWatchpointSupportInfo:" how many there are.  LLDB steps the thread
// over the access (with the watchpoint removed) only when both answer;
// otherwise it resumes straight into the same trap and never sees the new
// value.
#include <cstdio>
#include <cstring>

#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/query-handlers.h"

// AArch64 hosts only, 64-bit little-endian; the debug architecture reports
// a watchpoint before the access, in 64-bit and 32-bit processes alike.
void
handle_qHostInfo (packet_context &pkt)
{
  strcpy (pkt.buf,
	  "endian:little;ptrsize:8;watchpoint_exceptions_received:before;");
}

void
handle_qWatchpointSupportInfo (packet_context &pkt)
{
  int slots = the_target->hw_watchpoint_slots ();
  if (slots < 0)
    reply_empty (pkt);
  else
    sprintf (pkt.buf, "num:%d;", slots);
}
