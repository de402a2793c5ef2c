// What the packet handlers share: the packet being served, the reply
// helpers, and the handlers themselves, which the dispatch tables in
// dispatch.cc and v-packets.cc name.  Private to the dispatcher's files.
#ifndef VESKSTUB_PACKET_HANDLERS_H
#define VESKSTUB_PACKET_HANDLERS_H

#include "vesklib/ptid.h"
#include "veskstub/common/waitstatus.h"

// One received packet.  It is decoded in place and the reply overwrites it.
struct packet_context
{
  char *buf;
  // Bytes received (the body may hold NUL bytes, e.g. "X" data).
  int len;
  // Set when the reply may hold NUL bytes: it is then sent counted.
  int reply_len = -1;
  // Cleared by the handlers that must not answer ("k", "R").
  bool reply_due = true;
};

using packet_handler = void (*) (packet_context &pkt);

/* Replies.  */

void reply_ok (packet_context &pkt);
// The generic failure, "E01".
void reply_error (packet_context &pkt);
// The packet is not supported.
void reply_empty (packet_context &pkt);
void no_reply (packet_context &pkt);
// The stop reply for PTID and STATUS, with the connection's negotiated
// features.  An exec status gives up its path name.
void write_stop_reply (char *buf, ptid_t ptid, target_waitstatus &status);

// Any thread exists.
bool have_threads ();
// Tells the stop-notification queue that the events of PID are moot.
void discard_queued_stop_replies (ptid_t ptid);

/* Handlers by family.  */

// Execution control (resume.cc).
void handle_status (char *own_buf);
void handle_status_packet (packet_context &pkt);
void handle_continue (packet_context &pkt);
void handle_continue_signal (packet_context &pkt);
void handle_step (packet_context &pkt);
void handle_step_signal (packet_context &pkt);
void handle_vCont (packet_context &pkt);
void handle_vCont_query (packet_context &pkt);
void handle_vCtrlC (packet_context &pkt);

// Threads (thread-packets.cc).
void handle_set_thread (packet_context &pkt);
void handle_thread_alive (packet_context &pkt);

// Registers and memory (data-packets.cc).
void handle_read_registers (packet_context &pkt);
void handle_write_registers (packet_context &pkt);
void handle_read_memory (packet_context &pkt);
void handle_write_memory (packet_context &pkt);
void handle_write_memory_binary (packet_context &pkt);

// Processes (process-packets.cc).
void handle_detach (packet_context &pkt);
void handle_kill (packet_context &pkt);
void handle_restart (packet_context &pkt);
void handle_vAttach (packet_context &pkt);
void handle_vRun (packet_context &pkt);
void handle_vKill (packet_context &pkt);

// Breakpoints (breakpoint-packets.cc).
void handle_insert_point (packet_context &pkt);
void handle_remove_point (packet_context &pkt);

// "v" packets (v-packets.cc).
void handle_v_packet (packet_context &pkt);

#endif
