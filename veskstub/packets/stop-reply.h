// Thread ids on the wire and the stop reply that tells the debugger why the
// program stopped.  The packet dispatcher and the stop-notification queue
// call these; framing is the packet layer's.
#ifndef VESKSTUB_STOP_REPLY_H
#define VESKSTUB_STOP_REPLY_H

#include "vesklib/ptid.h"
#include "veskstub/common/waitstatus.h"

// What the encoder needs from the connection's negotiated state and the
// server's switches; the front end fills it from its protocol state.
struct stop_reply_context
{
  bool multi_process = false;
  bool report_fork_events = false;
  bool report_vfork_events = false;
  bool report_exec_events = false;
  bool report_thread_events = false;
  bool swbreak_feature = false;
  bool hwbreak_feature = false;
  // The "T" and "Tthread" switches of --disable-packet.
  bool disable_T = false;
  bool disable_Tthread = false;
  bool non_stop = false;
  // General debugging.
  bool debug = false;
  // In all-stop mode the reporting thread becomes the general thread.
  ptid_t *general_thread = nullptr;
};

// Writes PTID as "p<pid>.<lwp>" (multi-process) or "<lwp>", in hex;
// returns the position after the text (not NUL-terminated).
char *ptid_to_wire (char *buf, ptid_t ptid, bool multi_process);
// Reads a thread id in either form, stopping at the first character that
// cannot continue it (stored in *OBUF when given).  Without "p" the process
// is the first one; when there is none, raises an error.
ptid_t ptid_from_wire (const char *buf, const char **obuf = nullptr);

// Writes the stop reply for PTID and STATUS into BUF, which holds at least
// PBUFSIZ bytes.  An exec status gives up its path name.
void prepare_resume_reply (char *buf, ptid_t ptid, target_waitstatus &status,
			   const stop_reply_context &ctx);

#endif
