// Thread selection ("H") and the thread-alive check ("T").
#include <optional>

#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/stop-reply.h"

namespace
{

bool
is_process_only (ptid_t ptid)
{
  return ptid.pid () != 0 && ptid.pid () != -1 && ptid.lwp () == 0
	 && ptid.tid () == 0;
}

// The thread an "H" packet names: null for "any"; a whole process stands
// for any of its threads.  None when nothing matches.
std::optional<ptid_t>
resolve_thread_selection (ptid_t ptid)
{
  if (ptid == null_ptid || ptid == minus_one_ptid)
    return null_ptid;
  if (is_process_only (ptid))
    {
      thread_info *thread = find_any_thread_of_pid (ptid.pid ());
      if (thread == nullptr)
	return {};
      return thread->id;
    }
  if (find_thread_ptid (ptid) == nullptr)
    return {};
  return ptid;
}

// "Hg": the thread of register and memory access.  "Any" keeps the current
// choice while that thread lives.
void
select_general (debugger_session &session, ptid_t ptid)
{
  if (ptid == null_ptid)
    {
      thread_info *thread = find_thread_ptid (session.general_thread);
      if (thread == nullptr)
	thread = get_first_thread ();
      ptid = thread->id;
    }
  session.general_thread = ptid;
  switch_to_thread (the_target, ptid);
}

// "H" OP THREAD: which selection, and the thread id as sent.
struct set_thread_request
{
  char op;
  ptid_t ptid;
};

// None when OP is not one the server keeps ("g", "c", "s"): the packet is
// then not supported.  A malformed thread id raises.
std::optional<set_thread_request>
parse_set_thread (const char *packet)
{
  char op = packet[1];
  if (op != 'g' && op != 'c' && op != 's')
    return {};
  return set_thread_request { op, ptid_from_wire (packet + 2) };
}

} // namespace

void
handle_set_thread (packet_context &pkt)
{
  std::optional<set_thread_request> req = parse_set_thread (pkt.buf);
  if (!req.has_value ())
    {
      reply_empty (pkt);
      return;
    }

  std::optional<ptid_t> ptid = resolve_thread_selection (req->ptid);
  if (!ptid.has_value ())
    {
      reply_error (pkt);
      return;
    }

  if (req->op == 'g')
    select_general (pkt.session, *ptid);
  else if (req->op == 'c')
    pkt.session.cont_thread = *ptid;
  // "Hs" names the thread of a step without resuming it; nothing to keep.
  reply_ok (pkt);
}

void
handle_thread_alive (packet_context &pkt)
{
  ptid_t ptid = ptid_from_wire (pkt.buf + 1);
  if (find_thread_ptid (ptid) != nullptr && the_target->thread_alive (ptid))
    reply_ok (pkt);
  else
    reply_error (pkt);
}
