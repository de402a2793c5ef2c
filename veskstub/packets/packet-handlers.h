// What the packet handlers share: the packet being served, the tables that
// map packet names to handlers (the letter table in dispatch.cc, the "v"
// table in v-packets.cc, the "q" and "Q" tables in query-packets.cc), the
// reply helpers, and the handlers themselves.  Private to the dispatcher's
// files.
#ifndef VESKSTUB_PACKET_HANDLERS_H
#define VESKSTUB_PACKET_HANDLERS_H

#include <span>

#include "vesklib/common-types.h"
#include "vesklib/ptid.h"
#include "veskstub/common/waitstatus.h"
#include "veskstub/packets/debugger-session.h"
#include "veskstub/packets/stop-reply.h"

struct thread_resume;

// One received packet.  It is decoded in place and the reply overwrites it.
struct packet_context
{
  // The session of the debugger that sent it.
  debugger_session &session;
  char *buf;
  // Bytes received (the body may hold NUL bytes, e.g. "X" data).
  int len;
  // Set when the reply may hold NUL bytes: it is then sent counted.
  int reply_len = -1;
  // Cleared by the handlers that must not answer ("k", "R").
  bool reply_due = true;
};

using packet_handler = void (*) (packet_context &pkt);

/* Packet tables.  */

enum class packet_match
{
  // The packet begins with the name: every letter, "vCont;", "vAttach;".
  prefix,
  // The packet is the name and nothing more: "vCtrlC", "QStartNoAckMode".
  exact,
};

struct packet_entry
{
  const char *name;
  packet_match match;
  // Answered "E01" while no thread exists at all.
  bool needs_thread;
  // When set and true, the packet is switched off ("--disable-packet") and
  // served as if the table had no entry for it.
  bool (*switched_off) ();
  packet_handler handler;
};

// The first entry of TABLE that names PKT's packet and is not switched off;
// null when there is none.
const packet_entry *find_packet_entry (std::span<const packet_entry> table,
				       const packet_context &pkt);
// Serves PKT with its entry in TABLE; a packet without one gets the empty
// reply (not supported).
void serve_packet (std::span<const packet_entry> table, packet_context &pkt);

// "--disable-packet=vCont" switches off every vCont packet and "vCtrlC".
bool vcont_switched_off ();

/* Replies.  */

void reply_ok (packet_context &pkt);
// The generic failure, "E01".
void reply_error (packet_context &pkt);
// A failure with a message: "E." and TEXT.
void reply_error_text (packet_context &pkt, const char *text);
// The packet is not supported.
void reply_empty (packet_context &pkt);
void no_reply (packet_context &pkt);

/* Stop events.  */

// Takes the stop that STATUS describes for PTID, with the features
// SESSION negotiated; see take_stop_event.  STATUS gives up what the event
// takes over (an exec path name).
stop_event take_stop (debugger_session &session, ptid_t ptid,
		      target_waitstatus &status);
// The reply for EVENT, with the features the packet's session negotiated.
// Encoding changes nothing: the same event always gives the same reply.
void reply_stop (packet_context &pkt, const stop_event &event);

// Any thread exists.
bool have_threads ();
// Tells the stop-notification queue that the events of PID are moot.
void discard_queued_stop_replies (ptid_t ptid);

/* Handlers by family.  */

// Execution control (resume.cc).
// Resumes what ACTIONS ask for and, in all-stop mode, waits for the program
// to stop; the reply is the stop reply, "OK" in non-stop mode, or an error.
void resume_threads (packet_context &pkt, std::span<thread_resume> actions);
void handle_status (packet_context &pkt);
void handle_resume (packet_context &pkt);
void handle_vCont (packet_context &pkt);
void handle_vCont_query (packet_context &pkt);
void handle_vCtrlC (packet_context &pkt);

// Threads (thread-packets.cc).
void handle_set_thread (packet_context &pkt);
void handle_thread_alive (packet_context &pkt);

// Registers and memory (data-packets.cc).
// Reads memory as "m" does for SESSION's debugger: from the selected trace
// frame, else through the general thread.  Returns the bytes read (a trace
// frame may hold fewer than LEN), or -1.
int read_memory_for_debugger (debugger_session &session, CORE_ADDR addr,
			      unsigned char *buf, unsigned int len);
void handle_read_registers (packet_context &pkt);
void handle_write_registers (packet_context &pkt);
// "p N" and "P N=HEX": one register, at the size the thread has now.
void handle_read_register (packet_context &pkt);
void handle_write_register (packet_context &pkt);
void handle_read_memory (packet_context &pkt);
// "x ADDR,LEN": LLDB's read, the bytes escaped as "X" carries them.
void handle_read_memory_binary (packet_context &pkt);
// "M" (hex data) and "X" (binary data).
void handle_write_memory (packet_context &pkt);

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

// Queries and settings (query-packets.cc).
void handle_query (packet_context &pkt);
void handle_general_set (packet_context &pkt);

// "v" packets (v-packets.cc).
void handle_v_packet (packet_context &pkt);

#endif
