// Thread ids on the wire and the stop reply that tells the debugger why the
// program stopped.  A stop is taken once from the target into a stop_event
// value; the reply is encoded from that value alone, so an event can wait
// in a queue and be encoded later, or twice, with the same result.  The
// packet dispatcher and the stop-notification queue call these; framing is
// the packet layer's.
#ifndef VESKSTUB_STOP_REPLY_H
#define VESKSTUB_STOP_REPLY_H

#include <optional>
#include <string>
#include <vector>

#include "vesklib/common-types.h"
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
  // Taking a stop in all-stop mode makes the reporting thread the general
  // thread, when the reply names it.
  ptid_t *general_thread = nullptr;
};

// One expedited register: its number and its contents as hex text in the
// target's byte order.
struct expedited_register
{
  int regno;
  std::string hex;

  bool operator== (const expedited_register &) const = default;
};

// The stopped thread as a "T" reply shows it, read when the stop is taken.
struct stopped_thread_state
{
  // Set when a watchpoint triggered: the data address it reports.
  std::optional<CORE_ADDR> watch_address;
  bool sw_breakpoint = false;
  bool hw_breakpoint = false;
  // In the order of the target description's expedited list.
  std::vector<expedited_register> registers;
  // The process's library list changed since the last report.
  bool libraries_changed = false;
  // The thread has not moved since starting or attaching stopped it.
  bool first_stop = false;

  bool operator== (const stopped_thread_state &) const = default;
};

// One stop of a thread or process, as the debugger will hear of it.
struct stop_event
{
  ptid_t ptid;
  target_waitstatus status;
  // For a full "T" reply whose thread still existed; absent otherwise.
  std::optional<stopped_thread_state> thread;
  // The core the thread last ran on, for a "T" reply that names its
  // thread; -1 when unknown.
  int core = -1;

  bool operator== (const stop_event &) const = default;
};

// Writes PTID as "p<pid>.<lwp>" (multi-process) or "<lwp>", in hex;
// returns the position after the text (not NUL-terminated).
char *ptid_to_wire (char *buf, ptid_t ptid, bool multi_process);
// Reads a thread id in either form, stopping at the first character that
// cannot continue it (stored in *OBUF when given).  Without "p" the process
// is the first one; when there is none, raises an error.  A number that
// does not fit its field (32 bits for the process, 64 for the thread) makes
// the id malformed: "invalid remote ptid: %s\n" is raised.
ptid_t ptid_from_wire (const char *buf, const char **obuf = nullptr);

// Takes the stop that STATUS describes for PTID: reads from the target what
// the reply will carry (stop reason, expedited registers, core), and does
// what reporting the stop entails: the process's libraries-changed flag is
// cleared once the event carries it, the exec path name moves from STATUS
// into the event when the reply reports it, and in all-stop mode the
// reporting thread becomes *CTX.general_thread when the reply names it.
stop_event take_stop_event (ptid_t ptid, target_waitstatus &status,
			    const stop_reply_context &ctx);

// Writes the stop reply for EVENT into BUF, which holds at least PBUFSIZ
// bytes.  Reads nothing from the target and changes no state.  Raises
// "unhandled waitkind" for kinds that cannot be reported.
void prepare_resume_reply (char *buf, const stop_event &event,
			   const stop_reply_context &ctx);

#endif
