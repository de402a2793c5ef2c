// The packet dispatcher: one packet read, handed to the handler of its first
// character, answered.  The connection's handler calls process_serial_event
// whenever input is available.

#include "veskstub/packets/dispatch.h"

#include <cstring>

#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/query-packets.h"
#include "veskstub/packets/stop-reply.h"
#include "veskstub/protocol/remote-utils.h"

namespace
{

// Turns on extended mode for the rest of the run: the server then outlives
// its programs and accepts "R", "vRun" and more than one process.
void
handle_extended_mode (packet_context &pkt)
{
  server_config ().extended_protocol = true;
  reply_ok (pkt);
}

void
handle_query_packet (packet_context &pkt)
{
  handle_query (pkt.buf, pkt.len, &pkt.reply_len);
}

void
handle_set_packet (packet_context &pkt)
{
  handle_general_set (pkt.buf);
}

struct packet_entry
{
  char letter;
  // Answered "E01" while no thread exists at all.
  bool needs_thread;
  packet_handler handler;
};

// "p" and "P" (single registers) are deliberately absent: the debugger then
// uses "g" and "G".
const packet_entry packet_table[] = {
  { '!', false, handle_extended_mode },
  { '?', false, handle_status_packet },
  { 'c', true, handle_continue },
  { 'C', true, handle_continue_signal },
  { 's', true, handle_step },
  { 'S', true, handle_step_signal },
  { 'D', false, handle_detach },
  { 'g', true, handle_read_registers },
  { 'G', true, handle_write_registers },
  { 'H', true, handle_set_thread },
  { 'k', false, handle_kill },
  { 'm', true, handle_read_memory },
  { 'M', true, handle_write_memory },
  { 'X', true, handle_write_memory_binary },
  { 'q', false, handle_query_packet },
  { 'Q', false, handle_set_packet },
  { 'R', false, handle_restart },
  { 'T', true, handle_thread_alive },
  { 'v', false, handle_v_packet },
  { 'Z', false, handle_insert_point },
  { 'z', false, handle_remove_point },
};

void
dispatch_packet (packet_context &pkt)
{
  for (const packet_entry &entry : packet_table)
    if (entry.letter == pkt.buf[0])
      {
	if (entry.needs_thread && !have_threads ())
	  reply_error (pkt);
	else
	  entry.handler (pkt);
	return;
      }
  reply_empty (pkt);
}

// A packet handler never leaves a different thread selected behind the
// debugger's back: after each packet the general thread is current again
// (none when it no longer exists).
void
reselect_general_thread ()
{
  current_thread = find_thread_ptid (get_client_state ().general_thread);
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

void
install_transport_hooks ()
{
  transport_settings &hooks = transport_config ();
  hooks.serial_event = process_serial_event;
  hooks.after_serial_event = reselect_general_thread;
  hooks.interrupt = interrupt_target;
  hooks.accepted = hold_target_events;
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
reply_empty (packet_context &pkt)
{
  pkt.buf[0] = '\0';
}

void
no_reply (packet_context &pkt)
{
  pkt.reply_due = false;
}

void
write_stop_reply (char *buf, ptid_t ptid, target_waitstatus &status)
{
  protocol_state &cs = get_client_state ();
  const server_settings &settings = server_config ();
  stop_reply_context ctx;
  ctx.multi_process = cs.conn.multi_process != 0;
  ctx.report_fork_events = cs.conn.report_fork_events != 0;
  ctx.report_vfork_events = cs.conn.report_vfork_events != 0;
  ctx.report_exec_events = cs.conn.report_exec_events != 0;
  ctx.report_thread_events = cs.report_thread_events != 0;
  ctx.swbreak_feature = cs.conn.swbreak_feature != 0;
  ctx.hwbreak_feature = cs.conn.hwbreak_feature != 0;
  ctx.disable_T = settings.disabled.T;
  ctx.disable_Tthread = settings.disabled.Tthread;
  ctx.non_stop = settings.non_stop;
  ctx.debug = server_config ().debug != 0;
  ctx.general_thread = &cs.general_thread;
  prepare_resume_reply (buf, ptid, status, ctx);
}

bool
have_threads ()
{
  return get_first_thread () != nullptr;
}

void
discard_queued_stop_replies (ptid_t ptid)
{
  if (auto discard = the_inferior_cleanup_hooks ().discard_queued_stop_replies)
    discard (ptid);
}

int
process_serial_event ()
{
  server_settings &settings = server_config ();
  char *own_buf = get_client_state ().own_buf.get ();

  interrupt_signal_block ();
  settings.response_needed = false;
  int len = getpkt (own_buf);
  if (len <= 0)
    {
      connection_close ();
      return -1;
    }

  settings.response_needed = true;
  packet_context pkt { own_buf, len };
  dispatch_packet (pkt);

  if (pkt.reply_due)
    {
      if (pkt.reply_len != -1)
	putpkt_counted (pkt.buf, pkt.reply_len);
      else
	putpkt (pkt.buf);
    }
  settings.response_needed = false;
  return settings.exit_requested ? -1 : 0;
}
