// The stop-notification queue of non-stop mode and the target-event
// handler that fills it.  The head of the queue is the stop last announced
// or handed out and not yet acknowledged; "vStopped" removes it and hands
// out the next as its reply, so only the first stop of a burst travels as a
// notification.
#include "veskstub/packets/stop-notifications.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "vesklib/errors.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/packet-size.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/start-attach.h"

namespace
{

// Lives for the whole run: events survive a debugger that goes away.
std::deque<vstop_notif> stop_queue;

constexpr const char *NOTIFICATION_NAME = "Stop";
constexpr const char *ACK_NAME = "vStopped";

void
debug_queue_length ()
{
  if (debug_config ().remote_debug)
    {
      debug_printf ("pending events: %s %d\n", NOTIFICATION_NAME,
		    (int) stop_queue.size ());
      debug_flush_output ();
    }
}

// The head's stop reply, or "OK" when nothing waits.
void
write_first_event (packet_context &pkt)
{
  if (stop_queue.empty ())
    {
      reply_ok (pkt);
      return;
    }
  reply_stop (pkt, stop_queue.front ().event);
}

void
announce (debugger_session &session, const stop_event &event)
{
  char buf[PBUFSIZ + 1];
  size_t name_len = strlen (NOTIFICATION_NAME);
  memcpy (buf, NOTIFICATION_NAME, name_len);
  buf[name_len] = ':';
  // A stop reply never fills the buffer: the expedited registers are a few
  // hundred bytes at most.
  packet_context pkt { session, buf + name_len + 1, 0 };
  reply_stop (pkt, event);
  // A notification that cannot be sent is not lost: it stays at the head,
  // where "?" or "vStopped" find it.
  putpkt_notification (buf);
}

bool
debugger_listens_to (const process_info *proc)
{
  return connection_is_up () && (proc == nullptr || proc->debugger_detached == 0);
}

bool
is_process_end (target_waitkind kind)
{
  return kind == TARGET_WAITKIND_EXITED || kind == TARGET_WAITKIND_SIGNALLED;
}

// What the target's bookkeeping needs before the event is reported or
// forwarded.
void
record_event (process_info *proc, ptid_t ptid, const target_waitstatus &status)
{
  target_waitkind kind = status.kind ();
  if (is_process_end (kind))
    {
      // Mourning frees the process's breakpoints with it; the program is
      // gone, so nothing is lifted out of its memory.
      if (proc != nullptr)
	target_mourn_process (ptid);
    }
  else if (kind != TARGET_WAITKIND_THREAD_EXITED)
    if (thread_info *thread = find_thread_ptid (ptid))
      {
	thread->last_resume_kind = resume_stop;
	thread->last_status = status;
      }
}

// No debugger hears of the event: the program goes on as if nobody
// watched, and once nothing is left to run the server has no work.
void
forward_event (ptid_t ptid, const target_waitstatus &status)
{
  if (get_first_thread () == nullptr)
    {
      fflush (stdout);
      fflush (stderr);
      exit (0);
    }
  target_waitkind kind = status.kind ();
  if (is_process_end (kind) || kind == TARGET_WAITKIND_THREAD_EXITED)
    return;
  if (debug_config ().debug)
    {
      debug_printf ("VESK not connected; forwarding event %d for [%s]\n",
		    (int) kind, target_pid_to_str (ptid));
      debug_flush_output ();
    }
  vesk_signal sig = kind == TARGET_WAITKIND_STOPPED ? status.sig ()
						    : VESK_SIGNAL_0;
  target_continue (ptid, sig);
}

void
deliver_event (debugger_session &session, ptid_t ptid,
	       target_waitstatus &status)
{
  target_waitkind kind = status.kind ();
  if (kind == TARGET_WAITKIND_IGNORE)
    return;
  if (kind == TARGET_WAITKIND_NO_RESUMED)
    {
      if (connection_is_up () && session.report_no_resumed)
	push_stop_notification (session,
				take_stop (session, null_ptid, status));
      return;
    }

  process_info *proc = find_process_pid (ptid.pid ());
  bool forwarding = !debugger_listens_to (proc);
  record_event (proc, ptid, status);
  if (forwarding)
    forward_event (ptid, status);
  else
    push_stop_notification (session, take_stop (session, ptid, status));
}

// A thread that "?" reports: every thread when the target cannot tell
// which are stopped, else the stopped ones.  A thread whose stop already
// waits in the queue is reported through that entry, once.
void
queue_stop_reply (debugger_session &session, thread_info *thread)
{
  if (in_queued_stop_replies (thread->id))
    return;
  if (the_target->supports_thread_stopped ())
    {
      if (!the_target->thread_stopped (thread))
	return;
      if (debug_config ().debug)
	{
	  debug_printf ("Reporting thread %s as already stopped with %s\n",
			target_pid_to_str (thread->id),
			target_waitstatus_to_string (thread->last_status).c_str ());
	  debug_flush_output ();
	}
      if (thread->last_status.kind () == TARGET_WAITKIND_IGNORE)
	internal_error (__FILE__, __LINE__, _("%s: Assertion `%s' failed."),
			"void queue_stop_reply_callback(thread_info *)",
			"thread->last_status.kind != TARGET_WAITKIND_IGNORE");
    }
  target_waitstatus status = thread->last_status;
  enqueue_stop_notification (take_stop (session, thread->id, status));
}

} // namespace

void
push_stop_notification (debugger_session &session, stop_event event)
{
  bool was_empty = stop_queue.empty ();
  stop_queue.push_back ({ std::move (event) });
  debug_queue_length ();
  if (was_empty)
    announce (session, stop_queue.front ().event);
}

void
enqueue_stop_notification (stop_event event)
{
  stop_queue.push_back ({ std::move (event) });
  debug_queue_length ();
}

bool
handle_vStopped (packet_context &pkt)
{
  if ((size_t) pkt.len != strlen (ACK_NAME)
      || memcmp (pkt.buf, ACK_NAME, pkt.len) != 0)
    return false;
  if (!stop_queue.empty ())
    {
      stop_queue.pop_front ();
      if (debug_config ().remote_debug)
	{
	  debug_printf ("%s: acking %d\n", ACK_NAME, (int) stop_queue.size ());
	  debug_flush_output ();
	}
    }
  write_first_event (pkt);
  return true;
}

void
handle_status_non_stop (packet_context &pkt)
{
  if (the_target != nullptr)
    for_each_thread ([&pkt] (thread_info *thread)
		     { queue_stop_reply (pkt.session, thread); });
  write_first_event (pkt);
}

void
discard_stop_notifications (ptid_t filter)
{
  if (stop_queue.empty ())
    return;
  auto first = std::next (stop_queue.begin ());
  stop_queue.erase (std::remove_if (first, stop_queue.end (),
				    [filter] (const vstop_notif &notif)
				    { return notif.event.ptid.matches (filter); }),
		    stop_queue.end ());
}

bool
in_queued_stop_replies (ptid_t ptid)
{
  return std::any_of (stop_queue.begin (), stop_queue.end (),
		      [ptid] (const vstop_notif &notif)
    {
      const target_waitstatus &status = notif.event.status;
      bool fork = status.kind () == TARGET_WAITKIND_FORKED
		  || status.kind () == TARGET_WAITKIND_VFORKED;
      return notif.event.ptid.matches (ptid)
	     || (fork && status.child_ptid ().matches (ptid));
    });
}

size_t
stop_notifications_queued ()
{
  return stop_queue.size ();
}

void
handle_target_event (debugger_session &session)
{
  if (debug_config ().debug)
    {
      debug_printf ("handling possible target event\n");
      debug_flush_output ();
    }
  server_state &state = run_state ();
  state.last_ptid = wait_for_target_event (minus_one_ptid, &state.last_status,
					   TARGET_WNOHANG, announce_exits ());
  deliver_event (session, state.last_ptid, state.last_status);
  reselect_general_thread (session);
}

stop_notification_cleanup::stop_notification_cleanup (process_table &table)
  : m_table (table)
{
  m_table.add_observer (*this);
}

stop_notification_cleanup::~stop_notification_cleanup ()
{
  m_table.remove_observer (*this);
}

void
stop_notification_cleanup::thread_removing (thread_info *thread)
{
  discard_stop_notifications (thread->id);
}
