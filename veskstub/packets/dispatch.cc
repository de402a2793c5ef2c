// The packet dispatcher: one packet read, handed to its handler through the
// letter table (and from there the "q", "Q" and "v" tables), answered.  The
// connection's handler calls process_serial_event whenever input is
// available.  The table lookup, the reply helpers and the taking of stop
// events that every family shares live here too.

#include "veskstub/packets/dispatch.h"

#include <cstdio>
#include <cstring>

#include "veskstub/common/debug.h"
#include "veskstub/common/options.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/packets/stop-reply.h"
#include "veskstub/protocol/interrupt.h"

namespace
{

using enum packet_match;

// Turns on extended mode for the rest of the run: the server then outlives
// its programs and accepts "R", "vRun" and more than one process.
void
handle_extended_mode (packet_context &pkt)
{
  run_state ().extended_protocol = true;
  reply_ok (pkt);
}

// Single-letter packets, and the families that "q", "Q" and "v" lead to.
const packet_entry letter_packets[] = {
  { "!", prefix, false, nullptr, handle_extended_mode },
  { "?", prefix, false, nullptr, handle_status },
  { "c", prefix, true, nullptr, handle_resume },
  { "C", prefix, true, nullptr, handle_resume },
  { "s", prefix, true, nullptr, handle_resume },
  { "S", prefix, true, nullptr, handle_resume },
  { "D", prefix, false, nullptr, handle_detach },
  { "g", prefix, true, nullptr, handle_read_registers },
  { "G", prefix, true, nullptr, handle_write_registers },
  { "p", prefix, true, nullptr, handle_read_register },
  { "P", prefix, true, nullptr, handle_write_register },
  { "H", prefix, true, nullptr, handle_set_thread },
  { "k", prefix, false, nullptr, handle_kill },
  { "m", prefix, true, nullptr, handle_read_memory },
  { "x", prefix, true, nullptr, handle_read_memory_binary },
  { "M", prefix, true, nullptr, handle_write_memory },
  { "X", prefix, true, nullptr, handle_write_memory },
  { "q", prefix, false, nullptr, handle_query },
  { "Q", prefix, false, nullptr, handle_general_set },
  { "R", prefix, false, nullptr, handle_restart },
  { "T", prefix, true, nullptr, handle_thread_alive },
  { "v", prefix, false, nullptr, handle_v_packet },
  { "Z", prefix, false, nullptr, handle_insert_point },
  { "z", prefix, false, nullptr, handle_remove_point },
};

bool
names_packet (const packet_entry &entry, const packet_context &pkt)
{
  size_t name_len = strlen (entry.name);
  if (entry.match == exact ? (size_t) pkt.len != name_len
			   : (size_t) pkt.len < name_len)
    return false;
  return memcmp (pkt.buf, entry.name, name_len) == 0;
}

stop_reply_context
session_stop_reply_context (debugger_session &session)
{
  const disabled_packets &disabled = command_line ().disabled;
  stop_reply_context ctx;
  ctx.multi_process = session.multi_process != 0;
  ctx.report_fork_events = session.reporting.fork_events;
  ctx.report_vfork_events = session.reporting.vfork_events;
  ctx.report_exec_events = session.reporting.exec_events;
  ctx.report_thread_events = session.reporting.thread_events;
  ctx.swbreak_feature = session.swbreak_feature != 0;
  ctx.hwbreak_feature = session.hwbreak_feature != 0;
  ctx.disable_T = disabled.T;
  ctx.disable_Tthread = disabled.Tthread;
  ctx.non_stop = run_state ().non_stop;
  ctx.debug = debug_config ().debug != 0;
  ctx.general_thread = &session.general_thread;
  return ctx;
}

// An interrupt byte that stands in place of an acknowledgement stops
// something only while a thread exists.
void
interrupt_target (bool while_sending)
{
  if (the_target == nullptr || (while_sending && current_thread == nullptr))
    return;
  the_target->request_interrupt ();
}

// Stop events wait until the new debugger has chosen all-stop or non-stop
// mode and asked for the threads' status.
void
hold_target_events ()
{
  if (the_target != nullptr)
    the_target->async (false);
}

} // namespace

session_binding::session_binding (packet_dispatcher &dispatcher,
				  debugger_session &session)
  : m_dispatcher (dispatcher),
    m_channel (make_remote_debugger_channel (session))
{
  m_dispatcher.m_session = &session;
  set_debugger_channel (m_channel.get ());
  event_reporting_changed (session);
}

session_binding::~session_binding ()
{
  m_dispatcher.m_session = nullptr;
  set_debugger_channel (nullptr);
}

void
packet_dispatcher::serve_packet ()
{
  if (m_session == nullptr || process_serial_event (*m_session) < 0)
    request_event_loop_stop ();
  else
    reselect_general_thread (*m_session);
}

void
packet_dispatcher::interrupt (bool while_sending)
{
  interrupt_target (while_sending);
}

void
packet_dispatcher::accepted ()
{
  hold_target_events ();
}

/* Tables.  */

const packet_entry *
find_packet_entry (std::span<const packet_entry> table,
		   const packet_context &pkt)
{
  for (const packet_entry &entry : table)
    if (names_packet (entry, pkt)
	&& (entry.switched_off == nullptr || !entry.switched_off ()))
      return &entry;
  return nullptr;
}

void
serve_packet (std::span<const packet_entry> table, packet_context &pkt)
{
  const packet_entry *entry = find_packet_entry (table, pkt);
  if (entry == nullptr)
    reply_empty (pkt);
  else if (entry->needs_thread && !have_threads ())
    reply_error (pkt);
  else
    entry->handler (pkt);
}

bool
vcont_switched_off ()
{
  return command_line ().disabled.vCont;
}

/* Replies.  */

void
reply_ok (packet_context &pkt)
{
  strcpy (pkt.buf, "OK");
}

void
reply_error (packet_context &pkt)
{
  strcpy (pkt.buf, "E01");
}

void
reply_error_text (packet_context &pkt, const char *text)
{
  // The texts are the handlers' own, far shorter than the reply buffer.
  snprintf (pkt.buf, PBUFSIZ, "E.%s", text);
}

void
reply_empty (packet_context &pkt)
{
  pkt.buf[0] = '\0';
}

void
no_reply (packet_context &pkt)
{
  pkt.reply_due = false;
}

/* Stop events.  */

stop_event
take_stop (debugger_session &session, ptid_t ptid, target_waitstatus &status)
{
  return take_stop_event (ptid, status, session_stop_reply_context (session));
}

void
reply_stop (packet_context &pkt, const stop_event &event)
{
  prepare_resume_reply (pkt.buf, event,
			session_stop_reply_context (pkt.session));
}

bool
have_threads ()
{
  return get_first_thread () != nullptr;
}

void
discard_queued_stop_replies (ptid_t ptid)
{
  discard_stop_notifications (ptid);
}

void
reselect_general_thread (const debugger_session &session)
{
  switch_to_thread (find_thread_ptid (session.general_thread));
}

int
process_serial_event (debugger_session &session)
{
  server_state &state = run_state ();
  char *own_buf = state.own_buf.get ();

  interrupt_signal_block ();
  state.response_needed = false;
  int len = getpkt (own_buf);
  if (len <= 0)
    {
      connection_close ();
      return -1;
    }

  state.response_needed = true;
  packet_context pkt { session, own_buf, len };
  serve_packet (letter_packets, pkt);

  if (pkt.reply_due)
    {
      if (pkt.reply_len != -1)
	putpkt_counted (pkt.buf, pkt.reply_len);
      else
	putpkt (pkt.buf);
    }
  state.response_needed = false;
  return state.exit_requested ? -1 : 0;
}
