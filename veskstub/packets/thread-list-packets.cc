// Thread listing: the current thread ("qC") and the thread list, which the
// debugger reads one thread per packet ("qfThreadInfo", then
// "qsThreadInfo" until the reply is "l").
//
// Threads come and go between those packets, so the listing keeps no
// pointer into the thread table: it remembers the ids it has reported and
// each "qsThreadInfo" reports the first thread, in list order, that it has
// not reported yet.  A thread that died meanwhile is simply not there, and
// one created meanwhile is reported at its turn.
#include <cstring>
#include <set>
#include <tuple>

#include "veskstub/model/inferiors.h"
#include "veskstub/packets/query-handlers.h"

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

  // The next thread not reported yet, now counted as reported; null at the
  // end of the list, which also ends the listing.
  thread_info *next ()
  {
    if (!m_active)
      return nullptr;
    thread_info *thread = find_thread ([this] (thread_info *t)
				       { return !m_reported.contains (t->id); });
    if (thread == nullptr)
      {
	m_active = false;
	m_reported.clear ();
	return nullptr;
      }
    m_reported.insert (thread->id);
    return thread;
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

void
reply_next_thread (packet_context &pkt)
{
  if (thread_info *thread = the_thread_listing ().next ())
    reply_thread_id (pkt, "m", thread->id);
  else
    strcpy (pkt.buf, "l");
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
  reply_next_thread (pkt);
}

void
handle_qsThreadInfo (packet_context &pkt)
{
  reply_next_thread (pkt);
}
