// What belongs to one debugger: the features it negotiated, the threads it
// selected, the events it asked to hear of and the descriptions it read.
// The session loop makes a session for every debugger that connects and
// binds it to the dispatcher (dispatch.h), which hands it to each handler
// in the packet context; nothing else reaches it.
#ifndef VESKSTUB_PACKETS_DEBUGGER_SESSION_H
#define VESKSTUB_PACKETS_DEBUGGER_SESSION_H

#include <utility>
#include <vector>

#include "vesklib/ptid.h"
#include "veskstub/model/target.h"

struct target_desc;

struct debugger_session
{
  /* Negotiated by this debugger: the next one starts without them.  */

  // "Hc": the thread the single-letter resumes apply to.
  ptid_t cont_thread = null_ptid;
  int multi_process = 0;
  int swbreak_feature = 0;
  int hwbreak_feature = 0;
  int vCont_supported = 0;
  int current_traceframe = -1;
  bool memory_tagging_feature = false;
  // "no-resumed+": an empty wait is reported as "N" rather than as text.
  bool report_no_resumed = false;
  // By process id, the description this debugger last read: a thread's
  // vector length may change after it, and "g" and "G" keep to the layout
  // the debugger knows.
  std::vector<std::pair<int, const target_desc *>> described;

  /* Carried over to the next debugger (for_next_debugger).  */

  // "Hg": the thread of register and memory access.
  ptid_t general_thread = null_ptid;
  // The events it asked to hear of: fork, vfork and exec events are
  // negotiated afresh, thread events and the signal tables carry over.
  // The target holds a copy (event_reporting_changed).
  event_reporting reporting;

  // The session the next debugger starts with.
  debugger_session for_next_debugger () const;
};

// The description the debugger read for process PID; null if none.
const target_desc *described_description (const debugger_session &session,
					  int pid);
void note_described (debugger_session &session, int pid,
		     const target_desc *tdesc);

// Hands the session's event reporting to the target, after every change.
void event_reporting_changed (const debugger_session &session);

#endif
