// Thread listing: the current thread ("qC") and the thread list, which the
// debugger reads as comma-separated ids, as many per reply as fit
// ("qfThreadInfo", then "qsThreadInfo" until the reply is "l").
//
// Threads come and go between those packets, so the listing keeps no
// pointer into the thread table: it remembers the ids it has reported and
// each "qsThreadInfo" reports the threads, in list order, that it has not
// reported yet.  A thread that died meanwhile is simply not there, and one
// created meanwhile is reported at its turn.
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "veskstub/common/packet-size.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/packets/query-handlers.h"
#include "veskstub/packets/stop-reply.h"

namespace
{

struct ptid_order
{
  bool operator() (ptid_t a, ptid_t b) const
  {
    return std::make_tuple (a.pid (), a.lwp (), a.tid ())
	   < std::make_tuple (b.pid (), b.lwp (), b.tid ());
  }
};

class thread_listing
{
public:
  // Starts over: the next thread reported is the first one.
  void restart ()
  {
    m_active = true;
    m_reported.clear ();
  }

  // Offers TAKE the threads not reported yet, in list order, until it
  // refuses one; those it took count as reported.  When it takes none the
  // list is at its end, which also ends the listing.  False then.
  template <typename Take>
  bool take_next (Take take)
  {
    if (!m_active)
      return false;
    bool took = false;
    find_thread ([&] (thread_info *t)
      {
	if (m_reported.contains (t->id))
	  return false;
	if (!take (t->id))
	  return true;
	m_reported.insert (t->id);
	took = true;
	return false;
      });
    if (!took)
      {
	m_active = false;
	m_reported.clear ();
      }
    return took;
  }

private:
  // Before the first "qfThreadInfo" and after the end there is nothing to
  // continue.
  bool m_active = false;
  std::set<ptid_t, ptid_order> m_reported;
};

thread_listing &
the_thread_listing ()
{
  static thread_listing listing;
  return listing;
}

// The longest thread list one reply carries.
constexpr size_t MAX_THREAD_LIST_REPLY = PBUFSIZ - 1;

void
reply_next_threads (packet_context &pkt)
{
  bool multi = pkt.session.multi_process != 0;
  std::string reply = "m";
  bool listed = the_thread_listing ().take_next ([&] (ptid_t id)
    {
      char text[64];
      size_t len = ptid_to_wire (text, id, multi) - text;
      size_t comma = reply.size () > 1 ? 1 : 0;
      if (reply.size () + comma + len > MAX_THREAD_LIST_REPLY)
	return false;
      if (comma != 0)
	reply += ',';
      reply.append (text, len);
      return true;
    });
  strcpy (pkt.buf, listed ? reply.c_str () : "l");
}

} // namespace

// "Any thread" and "all threads" name no thread the debugger could select;
// the first thread stands for them.
void
handle_qC (packet_context &pkt)
{
  ptid_t general = pkt.session.general_thread;
  if (general == null_ptid || general == minus_one_ptid)
    {
      general = get_first_thread ()->id;
      the_thread_listing ().restart ();
    }
  reply_thread_id (pkt, "QC", general);
}

void
handle_qfThreadInfo (packet_context &pkt)
{
  the_thread_listing ().restart ();
  reply_next_threads (pkt);
}

void
handle_qsThreadInfo (packet_context &pkt)
{
  reply_next_threads (pkt);
}
