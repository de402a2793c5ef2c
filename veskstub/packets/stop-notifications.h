// Stop events in non-stop mode: the queue of stops the debugger has not
// acknowledged yet, the "%Stop" notification that announces the first of
// them, "vStopped", which fetches the rest one by one, and the answer to
// "?".  The target's event source calls handle_target_event whenever an
// event may be waiting; the Linux target's resume asks
// in_queued_stop_replies so that it leaves unreported stops alone.
#ifndef VESKSTUB_STOP_NOTIFICATIONS_H
#define VESKSTUB_STOP_NOTIFICATIONS_H

#include <cstddef>

#include "vesklib/ptid.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/packets/stop-reply.h"

struct debugger_session;
struct packet_context;

// One queued stop, taken (registers read) when the target reported it.
struct vstop_notif
{
  stop_event event;
};

// Appends EVENT; when the queue was empty, announces it to SESSION's
// debugger with a "%Stop" notification.
void push_stop_notification (debugger_session &session, stop_event event);
// Appends EVENT without announcing it.
void enqueue_stop_notification (stop_event event);
// Serves "vStopped" in PKT; false when the packet is something else.
bool handle_vStopped (packet_context &pkt);
// The reply to "?" in non-stop mode: queues every stopped thread's stop
// and answers with the first queued stop, or "OK".
void handle_status_non_stop (packet_context &pkt);
// Drops the queued stops of threads FILTER matches, except the head: it
// was sent already and the debugger's "vStopped" will acknowledge it.
void discard_stop_notifications (ptid_t filter);
// Whether a queued stop concerns PTID (or a fork child it names).
bool in_queued_stop_replies (ptid_t ptid);
// Queued stops, the unacknowledged head included.
size_t stop_notifications_queued ();

// Collects one event from the target without blocking and delivers it:
// queued and announced while SESSION's debugger listens, otherwise the
// program is simply continued.
void handle_target_event (debugger_session &session);

// The queue's clean-up as the process table's observer: a departing
// thread's queued stops go with it.  Its owner (the server, or a test)
// keeps it registered with TABLE while it lives.
class stop_notification_cleanup final : public process_table_observer
{
public:
  explicit stop_notification_cleanup (process_table &table);
  ~stop_notification_cleanup ();
  stop_notification_cleanup (const stop_notification_cleanup &) = delete;
  stop_notification_cleanup &operator= (const stop_notification_cleanup &)
    = delete;

  void thread_removing (thread_info *thread) override;

private:
  process_table &m_table;
};

#endif
