// Thread selection ("H") and the thread-alive check ("T").
#include <optional>

#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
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
select_general (ptid_t ptid)
{
  protocol_state &cs = get_client_state ();
  if (ptid == null_ptid)
    {
      thread_info *thread = find_thread_ptid (cs.general_thread);
      if (thread == nullptr)
	thread = get_first_thread ();
      ptid = thread->id;
    }
  cs.general_thread = ptid;
  switch_to_thread (the_target, ptid);
}

} // namespace

void
handle_set_thread (packet_context &pkt)
{
  char op = pkt.buf[1];
  if (op != 'g' && op != 'c' && op != 's')
    {
      reply_empty (pkt);
      return;
    }

  std::optional<ptid_t> ptid = resolve_thread_selection (ptid_from_wire (pkt.buf + 2));
  if (!ptid.has_value ())
    {
      reply_error (pkt);
      return;
    }

  if (op == 'g')
    select_general (*ptid);
  else if (op == 'c')
    get_client_state ().conn.cont_thread = *ptid;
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
